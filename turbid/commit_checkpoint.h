// The one-shot failure a test arms on a scene's Turbid commits: the next
// checkpoint of exactly that name disarms it and throws.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace orvik::turbid {

class TurbidCommitCheckpoints {
public:
    // prefix starts the message of an injected failure ("Injected Embree
    // Turbid commit failure: ").
    explicit TurbidCommitCheckpoints(std::string prefix) : prefix_(std::move(prefix)) {}

    // Replaces any armed stage; an empty text arms nothing.
    void arm(std::string stage) { armed_ = std::move(stage); }
    // Throws std::runtime_error prefix + stage when stage is the armed text,
    // which is cleared first; otherwise does nothing.
    void check(std::string_view stage);

private:
    std::string prefix_;
    std::string armed_;
};

}  // namespace orvik::turbid
