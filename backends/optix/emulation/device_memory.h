// The emulated device's memory as the OptiX emulator sees it: device
// addresses are host addresses, valid only inside a live allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvik::emulation {

// Whether [address, address + bytes) lies inside one live allocation.
bool device_range_valid(std::uintptr_t address, size_t bytes);

// Allocates bytes of emulated device memory, uncounted; null when the
// device is out of memory.
void* device_allocate(size_t bytes);
// Releases the allocation that starts at address, uncounted; false when no
// live allocation starts there (a double free or a stray pointer).
bool device_release(void* address);

// Called with the start of every allocation cudaFree releases, so that
// objects living in device memory (acceleration structures) go with it.
using FreeListener = void (*)(std::uintptr_t address);
void set_free_listener(FreeListener listener);

}  // namespace orvik::emulation
