// The program files of the Simulator: one per module in the program
// directory, OptiX-IR or else PTX, compiled with the options every module
// shares.
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/runtime/simulator.h"
#include "core/regular_file.h"

namespace orvik::optix {

std::string Simulator::artifact_path(const std::string& name, bool ptx) const {
    return program_dir_ + "/" + name + (ptx ? ".ptx" : ".optixir");
}

// Tries the OptiX-IR file first and falls back to PTX whenever that read fails. The exception
// names only the PTX path, even though both were tried.
std::string Simulator::load_program_source(const std::string& name) const {
    std::string bytes;
    if (read_regular_file(artifact_path(name, false), bytes)) return bytes;
    const std::string ptx = artifact_path(name, true);
    if (!read_regular_file(ptx, bytes)) throw std::runtime_error("Cannot open PTX file: " + ptx);
    return bytes;
}

// Needs pipeline_compile_options_ to be filled in, so the shared programs' setup must have begun
// before the first call.
OptixModule Simulator::create_module(const std::string& source, const std::string& name) {
    OptixModuleCompileOptions options{};
    options.maxRegisterCount = 0;
    options.optLevel = OPTIX_COMPILE_OPTIMIZATION_DEFAULT;
    options.debugLevel = OPTIX_COMPILE_DEBUG_LEVEL_NONE;
    // Zeroed so that strnlen finds an end even when the compiler writes no log.
    char log[4096] = {};
    size_t log_size = sizeof log;
    OptixModule module = nullptr;
    const OptixResult result =
        compile_module_with_tasks(context_->context(), &options, &pipeline_compile_options_, source.data(),
                                  source.size(), log, &log_size, &module, compile_platform_);
    if (result != OPTIX_SUCCESS) {
        // The compiler's log goes to standard error, as the exception carries only the module
        // name.
        std::cerr << "[Module " << name << "] " << std::string(log, strnlen(log, sizeof log)) << std::endl;
        throw std::runtime_error("Module create failed: " + name);
    }
    return module;
}

}  // namespace orvik::optix
