/*
 * Keeps the installed finder in one atomic pointer and asks it anew on each lookup, caching no
 * result.
 */
#include "core/runtime/interrupt_seam.h"

namespace orvik {

namespace {

std::atomic<InterruptSeamFinder> seam_finder{nullptr};

}  // namespace

void set_interrupt_seam_finder(InterruptSeamFinder finder) { seam_finder.store(finder); }

InterruptSeam* find_interrupt_seam() {
    const InterruptSeamFinder finder = seam_finder.load();
    return finder != nullptr ? finder() : nullptr;
}

}  // namespace orvik
