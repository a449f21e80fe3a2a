// A std::allocator that leaves the elements it makes without a value
// uninitialised, for large results that the workers filling them write
// first: zeroed beforehand they would be paged in on one thread.
#pragma once

#include <memory>
#include <utility>

namespace orvik {

template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

}  // namespace orvik
