/*
 * Lets a pair of installed hooks bracket each long wait.
 */
#include "core/runtime/blocking_wait.h"

#include <atomic>

namespace orvik {

namespace {

std::atomic<BlockingWaitBegin> wait_begin{nullptr};
std::atomic<BlockingWaitEnd> wait_end{nullptr};

}  // namespace

void set_blocking_wait_hooks(BlockingWaitBegin begin, BlockingWaitEnd end) {
    // End is stored before begin and loaded after it, so a wait that sees a newly installed begin
    // finds its end too.
    wait_end.store(end);
    wait_begin.store(begin);
}

BlockingWait::BlockingWait() {
    const BlockingWaitBegin begin = wait_begin.load();
    end_ = wait_end.load();
    if (begin != nullptr && end_ != nullptr) token_ = begin();
}

BlockingWait::~BlockingWait() noexcept(false) {
    if (end_ != nullptr) end_(token_);
}

}  // namespace orvik
