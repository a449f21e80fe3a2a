// Helpers of the tests that require results not to depend on the thread
// count of the host team: deterministic inputs, byte comparison and paired
// runs.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvik::test {

// Deterministic spread of n values in [lo, hi) from a linear congruential
// stream (seeds give independent-looking arrays).
inline std::vector<float> spread(std::size_t n, float lo, float hi, std::uint32_t seed) {
    std::vector<float> v(n);
    std::uint32_t s = seed;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = lo + (hi - lo) * static_cast<float>(s >> 8) / 16777216.0f;
    }
    return v;
}

template <class T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Sets the team size of the loops without a thread count of their own
// (OMP_NUM_THREADS, read by orvik::default_thread_count) while it lives.
class DefaultThreadCount {
public:
    explicit DefaultThreadCount(unsigned threads) {
        if (const char* old = std::getenv(kName)) previous_ = old;
        setenv(kName, std::to_string(threads).c_str(), 1);
    }
    ~DefaultThreadCount() {
        if (previous_) {
            setenv(kName, previous_->c_str(), 1);
        } else {
            unsetenv(kName);
        }
    }
    DefaultThreadCount(const DefaultThreadCount&) = delete;
    DefaultThreadCount& operator=(const DefaultThreadCount&) = delete;

private:
    static constexpr const char* kName = "OMP_NUM_THREADS";
    std::optional<std::string> previous_;
};

// Runs `run` at 1 and at 8 threads and returns both results.
template <class Run>
auto at_one_and_eight_threads(Run run) {
    auto one = [&] {
        const DefaultThreadCount threads(1);
        return run();
    }();
    const DefaultThreadCount threads(8);
    return std::pair{std::move(one), run()};
}

}  // namespace orvik::test
