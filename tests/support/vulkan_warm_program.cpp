// Compiles programs on device 0 through the module's own pipeline code, so
// that the driver's on-disk shader cache holds them before the tests run them
// (tools/warm_vulkan_programs.py keeps one such process per core busy).
//
// usage: orvik_vulkan_warm_program --identity
//            prints the driver's identity (the pipeline cache file name:
//            vendor, device and cache UUID)
//        orvik_vulkan_warm_program --serve
//            reads one program a line from standard input, tab-separated:
//            FILE ENTRY BINDINGS RAY_QUERY [SPECIALIZATION], compiles it at
//            ENTRY with bindings 0..BINDINGS-1 (binding 0 an acceleration
//            structure when RAY_QUERY is 1), as the module does, and answers
//            one line: "ok SECONDS" or "error SECONDS MESSAGE", SECONDS the
//            process's processor time for it. One device serves every
//            program: its start is a fixed cost that a process per program
//            paid again for each.
#include <sys/resource.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/runtime/pipeline_cache.h"

namespace {

using namespace orvik::vulkan;

// The largest push block of any program; the range does not change the
// compiled code.
constexpr uint32_t kPushBytes = 128;

int usage() {
    std::cerr << "usage: orvik_vulkan_warm_program --identity\n"
                 "       orvik_vulkan_warm_program --serve\n";
    return 2;
}

// The process's processor time so far (every thread's: lavapipe compiles on
// threads of its own).
double processor_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Compiles one program (fields: FILE ENTRY BINDINGS RAY_QUERY [SPECIALIZATION]).
void compile_program(VulkanContext& context, const std::vector<std::string>& fields) {
    if (fields.size() != 4 && fields.size() != 5) {
        throw std::invalid_argument("expected FILE ENTRY BINDINGS RAY_QUERY [SPECIALIZATION], tab-separated");
    }
    const uint32_t bindings = static_cast<uint32_t>(std::stoul(fields[2]));
    const bool ray_query = fields[3] == "1";
    std::optional<uint32_t> specialization;
    if (fields.size() == 5) specialization = static_cast<uint32_t>(std::stoul(fields[4]));
    PipelineFamily family;
    try {
        const PipelineLayoutShape shape{bindings, ray_query, kPushBytes};
        create_family_layouts(context, family, "warm", shape);
        family.pipelines.push_back(
            create_compute_pipeline(context, fields[0].c_str(), shape, fields[1].c_str(), "warm", specialization));
        // lavapipe turns the program into machine code (and caches it) at
        // its first dispatch, not when the pipeline is made; an empty grid
        // runs no invocation, so no descriptor needs a buffer.
        CallDescriptorSet set(context, family, bindings - (ray_query ? 1 : 0), ray_query, "warm");
        context.immediate_submit([&](VkCommandBuffer commands) {
            vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, family.pipelines[0]);
            vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, family.pipeline_layout, 0, 1, &set.set, 0,
                                    nullptr);
            vkCmdDispatch(commands, 0, 0, 0);
        });
    } catch (...) {
        family.destroy(context.device());
        throw;
    }
    family.destroy(context.device());
}

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    return fields;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return usage();
    const std::string mode = argv[1];
    if (mode != "--identity" && mode != "--serve") return usage();
    try {
        VulkanContext context(0, "");
        if (mode == "--identity") {
            std::cout << pipeline_cache_file_name(context.physical_device) << "\n";
            return 0;
        }
        for (std::string line; std::getline(std::cin, line);) {
            const double before = processor_seconds();
            std::string error;
            try {
                compile_program(context, split_tabs(line));
            } catch (const std::exception& e) {
                error = e.what();
            }
            const double seconds = processor_seconds() - before;
            for (char& c : error) {
                if (c == '\n') c = ' ';
            }
            if (error.empty()) {
                std::cout << "ok " << seconds << std::endl;
            } else {
                std::cout << "error " << seconds << " " << error << std::endl;
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "orvik_vulkan_warm_program: " << e.what() << "\n";
        return 1;
    }
}
