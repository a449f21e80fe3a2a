// Shared pieces of the backward-tracer tests.
#pragma once

#include "backends/cpu/transport/embree_modes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace orvik::embree::test_support {

// Every optional output, with orders 0, 1, 2 and "above 2".
inline OpticalOutputSelection all_outputs() {
    OpticalOutputSelection s;
    s.standard_error = true;
    s.event_aov = true;
    s.scattering_order = true;
    s.max_output_order = 2;
    return s;
}

// Renders the scene with all outputs once per thread count and expects every
// output of every run to equal the first run's bit for bit; returns the first.
inline OpticalBackwardResult expect_thread_count_independent(const EmbreeSceneManager& scene, int32_t spp,
                                                             int32_t max_depth,
                                                             std::initializer_list<int32_t> threads) {
    std::vector<OpticalBackwardResult> runs(threads.size());
    size_t k = 0;
    for (int32_t n : threads) run_optical_backward(runs[k++], scene, spp, max_depth, 2, n, {}, all_outputs());
    k = 0;
    for (int32_t n : threads) {
        const OpticalBackwardResult& r = runs[k++];
        EXPECT_EQ(r.radiance, runs[0].radiance) << n << " threads";
        EXPECT_EQ(r.standard_error, runs[0].standard_error) << n << " threads";
        EXPECT_EQ(r.event_aov, runs[0].event_aov) << n << " threads";
        EXPECT_EQ(r.scattering_order, runs[0].scattering_order) << n << " threads";
    }
    return runs[0];
}

}  // namespace orvik::embree::test_support
