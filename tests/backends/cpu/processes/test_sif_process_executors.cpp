#include "backends/cpu/processes/sif_process_executors.h"

#include "backends/cpu/scene/embree_scene_manager.h"
#include "tests/support/expect_error.h"
#include "tests/support/field_program_test_support.h"
#include "tests/support/sif_request_buffers.h"
#include "tests/support/thread_count_runs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace orvik::physiology;
using orvik::embree::EmbreeSceneManager;
using orvik::test::at_one_and_eight_threads;
using orvik::test::MeshSifBuffers;
using orvik::test::same_bytes;
using orvik::test::SifAssemblyBuffers;
using orvik::test::SifProcessBuffers;
using orvik::test::spread;

// Requirements a scene without materials or media meets: no Property model
// (mask 8), surface domain only.
void require_sif_fields(EmbreeSceneManager& scene) {
    scene.field_program_state().set_requirements("sif", "constant", 0, 0, 0, 0, 0, 0, 8, 1, false, 1,
                                                 orvik::test::kIdentity);
}

// 997 elements (not a multiple of any team size), 5 bands, 3 materials, a
// selected set with about half the elements marked, every third element
// without a material.
SifProcessBuffers finalization_buffers() {
    constexpr std::int32_t kElements = 997;
    constexpr std::size_t kSpectrum = kElements * 5;
    SifProcessBuffers b;
    b.n_elements = kElements;
    b.n_bands = 5;
    b.absorbed_top = spread(kSpectrum, 0.0f, 10.0f, 1);
    b.absorbed_bottom = spread(kSpectrum, 0.0f, 4.0f, 2);
    const std::vector<float> share = spread(kSpectrum, 0.0f, 1.0f, 3);
    for (std::size_t k = 0; k < kSpectrum; ++k) {
        b.selected_absorbed_top.push_back(b.absorbed_top[k] * share[k]);
        b.selected_absorbed_bottom.push_back(b.absorbed_bottom[k] * share[k]);
    }
    for (std::int32_t i = 0; i < kElements; ++i) {
        b.absorption_partition_valid.push_back(static_cast<std::uint8_t>((i * 7) % 2));
        b.material_ids.push_back(i % 3 == 0 ? -1 : i % 3);
    }
    b.material_phi_f = {0.01f, 0.02f, 0.05f};
    b.selected_band_indices = {0, 2, 3};
    return b;
}

// 613 elements over materials -1 to 3, 6 excitation and 3 emission bands.
MeshSifBuffers mesh_buffers() {
    constexpr std::int32_t kElements = 613;
    constexpr std::size_t kMatrix = 4 * 3 * 6;
    MeshSifBuffers b;
    b.n_materials = 4;
    b.n_excitation_bands = 6;
    b.n_emission_bands = 3;
    for (std::int32_t i = 0; i < kElements; ++i) b.material_slots.push_back(i % 5 - 1);
    b.phi_f = spread(kElements, 0.0f, 0.1f, 11);
    b.apar_top = spread(kElements * 6, 0.0f, 300.0f, 12);
    b.apar_bottom = spread(kElements * 6, 0.0f, 100.0f, 13);
    b.forward_matrices = spread(kMatrix, 0.0f, 0.2f, 14);
    b.backward_matrices = spread(kMatrix, 0.0f, 0.3f, 15);
    return b;
}

constexpr std::int32_t kAssemblySamples = 20011;

// 20011 samples over 13 instances of unit boxes shifted along x, with grids
// from 1 to 12 cells in a stride of 12, 3 x 5 bins and 4 bands; positions
// reach 5% beyond each box and some normals are zero, so samples are
// skipped too.
SifAssemblyBuffers assembly_buffers() {
    constexpr std::int32_t kInstances = 13;
    SifAssemblyBuffers b;
    b.n_instances = kInstances;
    b.n_bands = 4;
    b.cell_stride = 12;
    b.theta_bins = 3;
    b.phi_bins = 5;
    const std::vector<float> u = spread(3 * kAssemblySamples, -0.05f, 1.05f, 23);
    const std::vector<float> n = spread(3 * kAssemblySamples, -1.0f, 1.0f, 24);
    for (std::int32_t s = 0; s < kAssemblySamples; ++s) {
        const std::int32_t instance = (s * 7919) % kInstances;
        b.instance_ids.push_back(instance);
        b.positions.insert(b.positions.end(), {u[3 * s] + static_cast<float>(instance), u[3 * s + 1], u[3 * s + 2]});
        if (s % 97 == 0) {
            b.normals.insert(b.normals.end(), {0.0f, 0.0f, 0.0f});
        } else {
            b.normals.insert(b.normals.end(), {n[3 * s], n[3 * s + 1], n[3 * s + 2]});
        }
    }
    b.source = spread(4 * kAssemblySamples, 0.0f, 5.0f, 21);
    b.direct_source = spread(4 * kAssemblySamples, 0.0f, 2.0f, 22);
    for (std::int32_t i = 0; i < kInstances; ++i) {
        b.grid_dims.insert(b.grid_dims.end(), {1 + i % 3, 1 + i % 2, 1 + i % 2});
        b.bounds_min.insert(b.bounds_min.end(), {static_cast<float>(i), 0.0f, 0.0f});
        b.bounds_max.insert(b.bounds_max.end(), {static_cast<float>(i + 1), 1.0f, 1.0f});
    }
    return b;
}

bool same_fields(const SifAssemblyResult& a, const SifAssemblyResult& b) {
    return same_bytes(a.spatial_field, b.spatial_field) && same_bytes(a.orientation_field, b.orientation_field) &&
           same_bytes(a.joint_field, b.joint_field) && same_bytes(a.direct_joint_field, b.direct_joint_field) &&
           same_bytes(a.spatial_counts, b.spatial_counts) && same_bytes(a.orientation_counts, b.orientation_counts) &&
           same_bytes(a.joint_counts, b.joint_counts);
}

TEST(SifProcessExecutors, ResultsDoNotDependOnTheThreadCount) {
    EmbreeSceneManager scene;
    require_sif_fields(scene);
    const SifProcessBuffers f = finalization_buffers();
    const auto [f1, f8] =
        at_one_and_eight_threads([&] { return orvik::embree::run_sif_process_finalization(scene, f.request()); });
    EXPECT_TRUE(same_bytes(f1.phi_f, f8.phi_f) && same_bytes(f1.absorbed_top, f8.absorbed_top) &&
                same_bytes(f1.absorbed_bottom, f8.absorbed_bottom) &&
                same_bytes(f1.absorption_partition, f8.absorption_partition));

    const MeshSifBuffers m = mesh_buffers();
    const auto [m1, m8] =
        at_one_and_eight_threads([&] { return orvik::embree::run_mesh_sif_source_assembly(scene, m.request()); });
    EXPECT_TRUE(same_bytes(m1.normal_source, m8.normal_source) && same_bytes(m1.reverse_source, m8.reverse_source));

    const SifAssemblyBuffers a = assembly_buffers();
    const auto [a1, a8] =
        at_one_and_eight_threads([&] { return orvik::embree::run_sif_source_assembly(scene, a.request()); });
    EXPECT_TRUE(same_fields(a1, a8));
    // The inputs reach the skips: about a quarter of the samples lie outside
    // their boxes (each axis covers 1.1 box widths) or have no normal.
    std::uint64_t used = 0;
    for (const std::uint32_t c : a1.orientation_counts) used += c;
    EXPECT_LT(used, static_cast<std::uint64_t>(kAssemblySamples) * 8 / 10);
    EXPECT_GT(used, static_cast<std::uint64_t>(kAssemblySamples) * 6 / 10);
}

TEST(SifProcessExecutors, MeshSumsRunInExcitationOrder) {
    // 2^24 + 1 rounds back to 2^24 in single precision: summed in excitation
    // order the two unit bands vanish; in any other order they would count.
    MeshSifBuffers b;
    b.n_materials = 1;
    b.n_excitation_bands = 3;
    b.n_emission_bands = 1;
    b.material_slots = {0};
    b.phi_f = {1.0f};
    b.apar_top = {16777216.0f, 1.0f, 1.0f};
    b.apar_bottom = {0.0f, 0.0f, 0.0f};
    b.backward_matrices = {1.0f, 1.0f, 1.0f};
    b.forward_matrices = {0.0f, 0.0f, 0.0f};
    EmbreeSceneManager scene;
    const MeshSifAssemblyResult r = orvik::embree::run_mesh_sif_source_assembly(scene, b.request());
    EXPECT_EQ(r.normal_source[0], 16777216.0f);
    EXPECT_EQ(r.reverse_source[0], 0.0f);
}

TEST(SifProcessExecutors, AccumulatorsAreSizedBeforeTheLoop) {
    const SifAssemblyBuffers a = assembly_buffers();
    const SifAssemblyRequest q = a.request();
    const std::uint64_t set = orvik::embree::sif_accumulator_bytes(q);
    // f64 spatial 12 x 4, orientation 15 x 4, two joint 12 x 15 x 4, two
    // totals 4; f32 two means 4.
    EXPECT_EQ(set, 8u * (48 + 60 + 2 * 720 + 8) + 4u * 8);

    // Room for one set runs on one thread with the same results; room for
    // none refuses before anything is computed.
    EmbreeSceneManager scene;
    const SifAssemblyResult full = orvik::embree::run_sif_source_assembly(scene, q);
    EXPECT_TRUE(same_fields(orvik::embree::assemble_sif_source_within(q, set), full));
    EXPECT_TRUE(same_fields(orvik::embree::assemble_sif_source_within(q, 2 * set + 1), full));
    orvik::test::expect_error<std::runtime_error>(
        [&] { orvik::embree::assemble_sif_source_within(q, set - 1); },
        "SIF source assembly needs " + std::to_string(set) + " bytes of accumulators per instance, more than " +
            std::to_string(set - 1) + " bytes of memory. No fallback was performed.");
}

TEST(SifProcessExecutors, FinalizationChecksTheSceneBeforeTheRequest) {
    EmbreeSceneManager scene;
    SifProcessRequest broken;  // no elements at all
    orvik::test::expect_mismatch([&] { orvik::embree::run_sif_process_finalization(scene, broken); },
                                 "native scene has no compiler Field requirements");
    // Requirements the scene's own data contradict (a Property model it does
    // not hold) are refused like in every other CPU executor.
    scene.field_program_state().set_requirements("sif", "constant", 0, 0, 0, 0, 0, 0, 1, 1, false, 1,
                                                 orvik::test::kIdentity);
    orvik::test::expect_mismatch([&] { orvik::embree::run_sif_process_finalization(scene, broken); },
                                 "compiler and native Property models differ (expected=0x1, observed=0x8)");
    require_sif_fields(scene);
    orvik::test::expect_error<std::invalid_argument>(
        [&] { orvik::embree::run_sif_process_finalization(scene, broken); }, "SIF n_elements must be positive");
}

TEST(SifProcessExecutors, AssembliesValidateAgain) {
    EmbreeSceneManager scene;
    orvik::test::expect_error<std::invalid_argument>(
        [&] { orvik::embree::run_sif_source_assembly(scene, SifAssemblyRequest{}); }, "n_instances must be positive");
    orvik::test::expect_error<std::invalid_argument>(
        [&] { orvik::embree::run_mesh_sif_source_assembly(scene, MeshSifAssemblyRequest{}); },
        "n_elements must be positive");
}

}  // namespace
