/*
 * Drives the SIF finalization, the mesh source assembly and the instance source assembly with
 * generated inputs. Three input structs fill their arrays on construction, and request() combines
 * these with the matching sizes into what an executor takes. The tests compare results byte for
 * byte between one and eight threads, pin the order of a float sum, work out the accumulator
 * memory by hand and match the exact error texts. Finalization runs only on a scene with field
 * requirements, which require_sif_fields sets; the assemblies also run on a bare scene.
 */
#include "backends/cpu/sif_process_executors.h"

#include "tests/support/expect_error.h"
#include "tests/support/field_program_test_support.h"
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
using orvik::test::same_bytes;
using orvik::test::spread;

// Requirements a scene without materials or media meets: no Property model
// (mask 8), surface domain only.
void require_sif_fields(EmbreeSceneManager& scene) {
    // The 8 must equal the Property mask observed on the scene. With 1 in its place, finalization
    // stops with the mismatch error that FinalizationChecksTheSceneBeforeTheRequest expects.
    scene.field_program_state().set_requirements("sif", "constant", 0, 0, 0, 0, 0, 0, 8, 1, false, 1,
                                                 orvik::test::kIdentity);
}

// 997 elements (not a multiple of any team size), 5 bands, 3 materials, a
// selected set with about half the elements marked, every third element
// without a material.
struct FinalizationInputs {
    static constexpr std::int32_t kElements = 997;
    static constexpr std::int32_t kBands = 5;
    // Must stay declared before top and bottom: members are initialized in declaration order, and
    // both use this size of 997 x 5 = 4985.
    std::size_t spectrum = kElements * kBands;
    std::vector<float> top = spread(spectrum, 0.0f, 10.0f, 1);
    std::vector<float> bottom = spread(spectrum, 0.0f, 4.0f, 2);
    std::vector<float> selected_top, selected_bottom;
    std::vector<std::uint8_t> valid;
    std::vector<std::int32_t> materials;
    std::vector<float> material_phi_f{0.01f, 0.02f, 0.05f};
    // The selection skips band 1, so a position in this list differs from the band number it
    // holds.
    std::vector<std::int32_t> bands{0, 2, 3};

    FinalizationInputs() {
        const std::vector<float> share = spread(spectrum, 0.0f, 1.0f, 3);
        // Each selected value is its total times a share between 0 and 1, so the selected
        // absorption never exceeds the total of the same element and band.
        for (std::size_t k = 0; k < spectrum; ++k) {
            selected_top.push_back(top[k] * share[k]);
            selected_bottom.push_back(bottom[k] * share[k]);
        }
        for (std::int32_t i = 0; i < kElements; ++i) {
            // Since 7 is odd, (i * 7) % 2 equals i % 2: the odd elements are marked, 498 of the
            // 997.
            valid.push_back(static_cast<std::uint8_t>((i * 7) % 2));
            // The ids repeat as -1, 1, 2, where -1 stands for no material.
            materials.push_back(i % 3 == 0 ? -1 : i % 3);
        }
    }

    SifProcessRequest request() const {
        SifProcessRequest q;
        q.n_elements = kElements;
        q.n_bands = kBands;
        // Taken from the arrays themselves, so a longer band or material list keeps its count in
        // step.
        q.selected_band_count = static_cast<std::int32_t>(bands.size());
        q.n_materials = static_cast<std::int32_t>(material_phi_f.size());
        q.absorbed_top = top;
        q.absorbed_bottom = bottom;
        q.selected_absorbed_top = selected_top;
        q.selected_absorbed_bottom = selected_bottom;
        q.absorption_partition_valid = valid;
        q.material_ids = materials;
        q.material_phi_f = material_phi_f;
        q.selected_band_indices = bands;
        return q;
    }
};

// 613 elements, 4 materials, 6 excitation and 3 emission bands.
struct MeshInputs {
    static constexpr std::int32_t kElements = 613;
    static constexpr std::int32_t kMaterials = 4;
    static constexpr std::int32_t kExcitation = 6;
    static constexpr std::int32_t kEmission = 3;
    std::vector<std::int32_t> slots;
    std::vector<float> phi_f = spread(kElements, 0.0f, 0.1f, 11);
    std::vector<float> top = spread(kElements * kExcitation, 0.0f, 300.0f, 12);
    std::vector<float> bottom = spread(kElements * kExcitation, 0.0f, 100.0f, 13);
    // One factor for each material, emission band and excitation band: 4 x 3 x 6 = 72 entries, the
    // same for both matrices.
    std::vector<float> forward = spread(kMaterials * kEmission * kExcitation, 0.0f, 0.2f, 14);
    std::vector<float> backward = spread(kMaterials * kEmission * kExcitation, 0.0f, 0.3f, 15);

    MeshInputs() {
        // One element in five gets slot -1, and the others cycle through all four materials.
        for (std::int32_t i = 0; i < kElements; ++i) slots.push_back(i % 5 - 1);  // -1 to 3
    }

    MeshSifAssemblyRequest request() const {
        MeshSifAssemblyRequest q;
        q.n_elements = kElements;
        q.n_materials = kMaterials;
        q.n_excitation_bands = kExcitation;
        q.n_emission_bands = kEmission;
        q.material_slots = slots;
        q.phi_f = phi_f;
        q.apar_top = top;
        q.apar_bottom = bottom;
        q.forward_matrices = forward;
        q.backward_matrices = backward;
        return q;
    }
};

// 20011 samples over 13 instances of unit boxes shifted along x, with grids
// from 1 to 12 cells in a stride of 12; positions reach 5% beyond each box
// and some normals are zero, so samples are skipped too.
struct AssemblyInputs {
    static constexpr std::int32_t kInstances = 13;
    static constexpr std::int32_t kSamples = 20011;
    static constexpr std::int32_t kBands = 4;
    std::vector<float> positions, normals;
    std::vector<std::int32_t> instances, grids;
    std::vector<float> source = spread(kBands * kSamples, 0.0f, 5.0f, 21);
    std::vector<float> direct = spread(kBands * kSamples, 0.0f, 2.0f, 22);
    std::vector<float> lo, hi;

    AssemblyInputs() {
        const std::vector<float> u = spread(3 * kSamples, -0.05f, 1.05f, 23);
        const std::vector<float> n = spread(3 * kSamples, -1.0f, 1.0f, 24);
        for (std::int32_t s = 0; s < kSamples; ++s) {
            // 7919 leaves remainder 2 when divided by 13, so consecutive samples go to instances
            // 0, 2, 4 and so on, and all 13 are reached. The largest product, 20010 x 7919, is
            // about 1.6e8 and fits in 32 bits.
            const std::int32_t instance = (s * 7919) % kInstances;
            instances.push_back(instance);
            // Adding the instance number to x moves the sample to its own box, which spans i to i
            // + 1 along x.
            positions.insert(positions.end(), {u[3 * s] + static_cast<float>(instance), u[3 * s + 1], u[3 * s + 2]});
            // Samples 0, 97, 194 and so on get a zero normal, 207 in all, to reach the path that
            // skips a sample without a direction.
            if (s % 97 == 0) {
                normals.insert(normals.end(), {0.0f, 0.0f, 0.0f});
            } else {
                normals.insert(normals.end(), {n[3 * s], n[3 * s + 1], n[3 * s + 2]});
            }
        }
        for (std::int32_t i = 0; i < kInstances; ++i) {
            // The cell counts run from 1 x 1 x 1 for instance 0 to 3 x 2 x 2 = 12 for instance 5.
            grids.insert(grids.end(), {1 + i % 3, 1 + i % 2, 1 + i % 2});
            lo.insert(lo.end(), {static_cast<float>(i), 0.0f, 0.0f});
            hi.insert(hi.end(), {static_cast<float>(i + 1), 1.0f, 1.0f});
        }
    }

    SifAssemblyRequest request() const {
        SifAssemblyRequest q;
        q.n_instances = kInstances;
        q.n_samples = kSamples;
        q.n_bands = kBands;
        // Every instance gets room for 12 cells, which the largest grid fills exactly; a smaller
        // stride would not hold it.
        q.cell_stride = 12;
        q.theta_bins = 3;
        q.phi_bins = 5;
        q.positions = positions;
        q.normals = normals;
        q.instance_ids = instances;
        q.grid_dims = grids;
        q.source_band_major = source;
        q.direct_source_band_major = direct;
        q.bounds_min = lo;
        q.bounds_max = hi;
        return q;
    }
};

// Compares the bytes of all four fields and three count arrays, so even a difference in the last
// bit counts. An array added to the result must be added here too, or the thread and memory tests
// will not see it.
bool same_fields(const SifAssemblyResult& a, const SifAssemblyResult& b) {
    return same_bytes(a.spatial_field, b.spatial_field) && same_bytes(a.orientation_field, b.orientation_field) &&
           same_bytes(a.joint_field, b.joint_field) && same_bytes(a.direct_joint_field, b.direct_joint_field) &&
           same_bytes(a.spatial_counts, b.spatial_counts) && same_bytes(a.orientation_counts, b.orientation_counts) &&
           same_bytes(a.joint_counts, b.joint_counts);
}

TEST(SifProcessExecutors, ResultsDoNotDependOnTheThreadCount) {
    EmbreeSceneManager scene;
    require_sif_fields(scene);
    const FinalizationInputs f;
    // The request is made inside the callable, so the runs with one and eight threads start from
    // the same inputs.
    const auto [f1, f8] =
        at_one_and_eight_threads([&] { return orvik::embree::run_sif_process_finalization(scene, f.request()); });
    EXPECT_TRUE(same_bytes(f1.phi_f, f8.phi_f) && same_bytes(f1.absorbed_top, f8.absorbed_top) &&
                same_bytes(f1.absorbed_bottom, f8.absorbed_bottom) &&
                same_bytes(f1.absorption_partition, f8.absorption_partition));

    const MeshInputs m;
    const auto [m1, m8] =
        at_one_and_eight_threads([&] { return orvik::embree::run_mesh_sif_source_assembly(scene, m.request()); });
    EXPECT_TRUE(same_bytes(m1.normal_source, m8.normal_source) && same_bytes(m1.reverse_source, m8.reverse_source));

    const AssemblyInputs a;
    const auto [a1, a8] =
        at_one_and_eight_threads([&] { return orvik::embree::run_sif_source_assembly(scene, a.request()); });
    EXPECT_TRUE(same_fields(a1, a8));
    // The inputs reach the skips: about a quarter of the samples lie outside
    // their boxes (each axis covers 1.1 box widths) or have no normal.
    std::uint64_t used = 0;
    // The total is the number of samples that were used. Inside all three axes lie 1 / 1.1^3 =
    // 75%, and the zero normals take another 1%, which leaves about 14900 of 20011, between the
    // limits of 60% and 80%.
    for (const std::uint32_t c : a1.orientation_counts) used += c;
    EXPECT_LT(used, static_cast<std::uint64_t>(AssemblyInputs::kSamples) * 8 / 10);
    EXPECT_GT(used, static_cast<std::uint64_t>(AssemblyInputs::kSamples) * 6 / 10);
}

TEST(SifProcessExecutors, MeshSumsRunInExcitationOrder) {
    // 2^24 + 1 rounds back to 2^24 in single precision: summed in excitation
    // order the two unit bands vanish; in any other order they would count.
    const std::vector<std::int32_t> slots{0};
    const std::vector<float> phi_f{1.0f};
    const std::vector<float> top{16777216.0f, 1.0f, 1.0f};
    const std::vector<float> bottom{0.0f, 0.0f, 0.0f};
    const std::vector<float> ones{1.0f, 1.0f, 1.0f};
    const std::vector<float> zeros{0.0f, 0.0f, 0.0f};
    MeshSifAssemblyRequest q;
    q.n_elements = 1;
    q.n_materials = 1;
    q.n_excitation_bands = 3;
    q.n_emission_bands = 1;
    q.material_slots = slots;
    q.phi_f = phi_f;
    q.apar_top = top;
    q.apar_bottom = bottom;
    // With ones in the backward matrices and zeros in the forward ones, the top absorption reaches
    // only the normal source, and the reverse source stays 0.
    q.backward_matrices = ones;
    q.forward_matrices = zeros;
    EmbreeSceneManager scene;
    const MeshSifAssemblyResult r = orvik::embree::run_mesh_sif_source_assembly(scene, q);
    // Summed from the last band to the first, the result would be 1 + 1 + 2^24 = 16777218, which
    // single precision can hold, so this check notices a reversed loop.
    EXPECT_EQ(r.normal_source[0], 16777216.0f);
    EXPECT_EQ(r.reverse_source[0], 0.0f);
}

TEST(SifProcessExecutors, AccumulatorsAreSizedBeforeTheLoop) {
    const AssemblyInputs a;
    const SifAssemblyRequest q = a.request();
    // The 15 orientation bins are 3 theta by 5 phi, and a joint field has 12 x 15 x 4 = 720
    // entries. The sum is 8 x 1556 + 32 = 12480 bytes.
    const std::uint64_t set = orvik::embree::sif_accumulator_bytes(q);
    // f64 spatial 12 x 4, orientation 15 x 4, two joint 12 x 15 x 4, two
    // totals 4; f32 two means 4.
    EXPECT_EQ(set, 8u * (48 + 60 + 2 * 720 + 8) + 4u * 8);

    // Room for one set runs on one thread with the same results; room for
    // none refuses before anything is computed.
    EmbreeSceneManager scene;
    // The run without an explicit limit is the reference for the limited runs.
    const SifAssemblyResult full = orvik::embree::run_sif_source_assembly(scene, q);
    // The limit is inclusive: exactly one set is enough.
    EXPECT_TRUE(same_fields(orvik::embree::assemble_sif_source_within(q, set), full));
    // The odd byte checks that a remainder too small for another set does no harm.
    EXPECT_TRUE(same_fields(orvik::embree::assemble_sif_source_within(q, 2 * set + 1), full));
    orvik::test::expect_error<std::runtime_error>(
        [&] { orvik::embree::assemble_sif_source_within(q, set - 1); },
        "SIF source assembly needs " + std::to_string(set) + " bytes of accumulators per instance, more than " +
            std::to_string(set - 1) + " bytes of memory. No fallback was performed.");
}

TEST(SifProcessExecutors, FinalizationChecksTheSceneBeforeTheRequest) {
    EmbreeSceneManager scene;
    // The request stays broken throughout, so each error shows which check runs first: missing
    // requirements, then the Property mask, and the request only when the scene passes.
    SifProcessRequest broken;  // no elements at all
    orvik::test::expect_mismatch([&] { orvik::embree::run_sif_process_finalization(scene, broken); },
                                 "native scene has no compiler Field requirements");
    // Requirements the scene's own data contradict (a Property model it does
    // not hold) are refused like in every other CPU executor.
    scene.field_program_state().set_requirements("sif", "constant", 0, 0, 0, 0, 0, 0, 1, 1, false, 1,
                                                 orvik::test::kIdentity);
    orvik::test::expect_mismatch([&] { orvik::embree::run_sif_process_finalization(scene, broken); },
                                 "compiler and native Property models differ (expected=0x1, observed=0x8)");
    // Replaces the contradicting requirements with matching ones, so that only the request is left
    // to refuse.
    require_sif_fields(scene);
    orvik::test::expect_error<std::invalid_argument>(
        [&] { orvik::embree::run_sif_process_finalization(scene, broken); }, "SIF n_elements must be positive");
}

// The scene has no field requirements here, yet the error names the request: both assemblies check
// their sizes themselves, and a default request already fails at the first count.
TEST(SifProcessExecutors, AssembliesValidateAgain) {
    EmbreeSceneManager scene;
    orvik::test::expect_error<std::invalid_argument>(
        [&] { orvik::embree::run_sif_source_assembly(scene, SifAssemblyRequest{}); }, "n_instances must be positive");
    orvik::test::expect_error<std::invalid_argument>(
        [&] { orvik::embree::run_mesh_sif_source_assembly(scene, MeshSifAssemblyRequest{}); },
        "n_elements must be positive");
}

}  // namespace
