// Host-compiled OptiX program sets of the emulation build. A set is what an
// emulated module file names: its entry functions by their OptiX entry
// names, the launch-parameter variable its programs read, and the SHA-256
// identity of its sources, which the module file must repeat.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace orvik::emulation {

struct ProgramEntry {
    std::string name;  // "__raygen__...", "__miss__...", "__closesthit__...", "__anyhit__..."
    void (*function)();
};

struct ProgramSet {
    std::string name;
    std::string identity;  // lowercase hex SHA-256
    std::vector<ProgramEntry> entries;
    std::string params_name;  // the launch-parameter variable, as pipelines name it
    // The calling thread's copy of the variable: each launch fills the copy
    // of every thread that runs its programs, as each device launch has its
    // own block, so that launches from two threads do not share one.
    void* (*params)() = nullptr;
    size_t params_bytes = 0;
};

// Adds a set; a second set of the same name replaces the first.
void register_program_set(ProgramSet set);
// The set of that name, or null.
const ProgramSet* find_program_set(const std::string& name);

// Registers a set during static initialisation of its translation unit.
struct ProgramSetRegistrar {
    explicit ProgramSetRegistrar(ProgramSet set) { register_program_set(std::move(set)); }
};

// The text of the module file that names a set (what the build writes into
// <programs>/<module>.optixir).
std::string program_module_text(const std::string& set_name, const std::string& identity);

}  // namespace orvik::emulation
