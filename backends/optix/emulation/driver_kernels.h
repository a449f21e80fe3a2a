// The kernels the emulated driver can run: the module's own driver-loaded
// kernels, compiled by the host compiler and registered under their PTX entry
// names. An emulated module load accepts PTX text; a function lookup finds an
// entry of that text in this registry.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

namespace orvik::emulation {

// A kernel called with the launch's parameter array (one address per parameter).
using DriverKernel = void (*)(void** params);

// Registers kernel under entry; a second registration of an entry replaces it.
void register_driver_kernel(const std::string& entry, DriverKernel kernel);
// The kernel registered under entry, or null.
DriverKernel find_driver_kernel(const std::string& entry);

namespace detail {
template <typename... Params, std::size_t... I>
void call_with_params(void (*kernel)(Params...), void** params, std::index_sequence<I...>) {
    kernel(*static_cast<std::remove_cvref_t<Params>*>(params[I])...);
}
}  // namespace detail

// The DriverKernel of a kernel function: unpacks the parameter array by the
// kernel's own parameter types.
template <auto Kernel>
void driver_entry(void** params) {
    [&]<typename... Params>(void (*kernel)(Params...)) {
        detail::call_with_params(kernel, params, std::index_sequence_for<Params...>{});
    }(Kernel);
}

// Registers Kernel under entry at static initialisation.
struct DriverKernelRegistrar {
    DriverKernelRegistrar(const char* entry, DriverKernel kernel) { register_driver_kernel(entry, kernel); }
};

}  // namespace orvik::emulation
