/*
 * Fires an armed one-shot failure, disarming it before the throw so that a repeated check passes.
 */
#include "turbid/commit_checkpoint.h"

#include <stdexcept>

namespace orvik::turbid {

void TurbidCommitCheckpoints::check(std::string_view stage) {
    if (armed_.empty() || armed_ != stage) return;
    armed_.clear();
    throw std::runtime_error(prefix_ + std::string(stage));
}

}  // namespace orvik::turbid
