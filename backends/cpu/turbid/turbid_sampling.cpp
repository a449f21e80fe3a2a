/*
 * Generates turbid sampling candidates on the CPU's worker threads. run_turbid_sampling gives the
 * shared executor generate_turbid_candidates as its callback, which flattens an owner's plan into
 * one stream that the chunks share and read only.
 */
#include "backends/cpu/turbid/turbid_sampling.h"

#include "backends/cpu/runtime/run_frame.h"

namespace orvik::embree {

// The triangles are borrowed, not copied: the owner's plan must outlive the stream and keep its
// triangle array in place.
TurbidCandidateStream turbid_candidate_stream(const turbid::TurbidSamplingOwnerPlan& owner) {
    const turbid::TurbidComponent& c = owner.component;
    TurbidCandidateStream stream{};
    stream.triangles = owner.boundary.triangles.data();
    stream.triangle_count = owner.boundary.triangles.size();
    stream.closed_orientation = c.closed_orientation;
    for (int k = 0; k < 3; ++k) {
        stream.bounds_min[k] = c.bounds_min[k];
        stream.bounds_max[k] = c.bounds_max[k];
    }
    stream.leaf_angle_distribution = c.leaf_angle_distribution;
    stream.stream_key = owner.stream_key;
    return stream;
}

void generate_turbid_candidates(const turbid::TurbidSamplingOwnerPlan& owner, std::uint32_t start,
                                std::span<turbid::TurbidSamplingCandidate> records) {
    const TurbidCandidateStream stream = turbid_candidate_stream(owner);
    const auto n = static_cast<std::int64_t>(records.size());
    turbid::TurbidSamplingCandidate* out = records.data();
    // A candidate is a few draws and a point-in-mesh test of the boundary.
    for_interruptible_chunks(n, 256, default_thread_count(), [&](unsigned, std::int64_t begin, std::int64_t end) {
        // The call takes the base of the whole array together with the index i, not a slice of the
        // chunk, so the records do not depend on how the range was split.
        for (std::int64_t i = begin; i < end; ++i) {
            turbid_sampling_candidates(stream, start, static_cast<std::uint64_t>(i), out);
        }
    });
}

turbid::TurbidSamplePool run_turbid_sampling(const turbid::TurbidDomainRequestView& request) {
    const turbid::TurbidSamplingExecution execution{kNativeBackendEmbree, "embree.cpp.turbid_sampling", 1};
    return turbid::execute_turbid_sampling(request, execution, &generate_turbid_candidates);
}

}  // namespace orvik::embree
