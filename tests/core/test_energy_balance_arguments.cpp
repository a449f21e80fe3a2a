// Argument checks of the energy-balance, radiation-field and leaf
// reverse-transfer entry points: exact messages, exception kinds and order.
#include "core/energy_balance_arguments.h"
#include "core/energy_balance_records.h"
#include "core/requests/turbid_leaf_rrt.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orvik;

namespace {

// Separates the two exception types that the checks raise: runtime stands for std::runtime_error
// and value for std::invalid_argument.
enum class Kind { none, runtime, value };

struct Outcome {
    Kind kind = Kind::none;
    std::string message;
};

// Runs one check and turns its exception into a value that a table row can compare.
// std::invalid_argument derives from std::logic_error and not from std::runtime_error, so neither
// handler can take the other's exception and their order is free. An exception of another type
// leaves this helper and fails the test.
Outcome outcome_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::invalid_argument& e) {
        return {Kind::value, e.what()};
    } catch (const std::runtime_error& e) {
        return {Kind::runtime, e.what()};
    }
    // A normal return gives Kind::none with an empty message. Tables that mark accepted rows with
    // an empty text compare against exactly this.
    return {};
}

// Two bands over three primitives: the per-band arrays hold 6 values.
MultibandEnergyBalanceArgumentShapes valid_multiband() {
    MultibandEnergyBalanceArgumentShapes args;
    args.n_bands = 2;
    args.n_primitives = 3;
    args.sun_irradiance = ArrayShape{2};
    args.sky_diffuse_radiance = ArrayShape{2};
    // Only the first extent follows n_bands; 16 and 32 are fixed by the check and appear literally
    // in its message.
    args.sky_directional_table = ArrayShape{2, 16, 32};
    // The combined albedos and the three split optics arrays are given side by side, and the "all
    // given" row shows that the check accepts this. A row can therefore damage one of them without
    // removing the others.
    args.sw_albedos = ArrayShape{6};
    args.sw_reflectance = ArrayShape{6};
    args.sw_back_reflectance = ArrayShape{6};
    args.sw_transmittance = ArrayShape{6};
    return args;
}

// Three samples, four active entries, two bands, two media, five instances.
TurbidLeafRrtArgumentShapes valid_leaf() {
    TurbidLeafRrtArgumentShapes args;
    args.positions = {3, 3};
    args.normals = {3, 3};
    args.medium_ids = {3};
    args.instance_ids = {3};
    // Three samples need 3 + 1 = 4 offsets. The two active arrays below also have length 4, but
    // because four entries were chosen, so a change to the sample count must not be copied to
    // them.
    args.active_medium_offsets = {4};
    args.active_medium_ids = {4};
    args.active_instance_ids = {4};
    args.n_bands = 2;
    args.sun_irradiance = {2};
    args.sky_diffuse_radiance = {2};
    args.medium_reflectance = {2, 2};
    args.medium_back_reflectance = {2, 2};
    args.medium_transmittance = {2, 2};
    // With thermal mode on, the two instance arrays below must have num_instances = 5 entries;
    // with it off their shapes are not looked at.
    args.thermal_mode = true;
    args.instance_lw_radiance = {5};
    args.instance_emissivity = {5};
    args.n_media = 2;
    args.num_instances = 5;
    return args;
}

}  // namespace

// The rows use four primitives. A wrong rank is a runtime_error and a wrong length an
// invalid_argument. The column {4, 1} holds the right number of values and is still refused, so
// the rank is judged and not just the element count.
TEST(EnergyBalanceArguments, SingleBandAlbedos) {
    struct Case {
        const char* name;
        std::optional<ArrayShape> albedos;
        Kind kind;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"none", std::nullopt, Kind::none, ""},
        {"empty stands for none", ArrayShape{0}, Kind::none, ""},
        {"one per primitive", ArrayShape{4}, Kind::none, ""},
        {"column", ArrayShape{4, 1}, Kind::runtime, "sw_albedos must be 1D"},
        {"one short", ArrayShape{3}, Kind::value, "sw_albedos must hold one value per scene primitive"},
    };
    for (const auto& c : cases) {
        const Outcome o = outcome_of([&] { check_energy_balance_arguments({4, c.albedos}); });
        EXPECT_EQ(o.kind, c.kind) << c.name;
        // The kind is compared for each row, the text only where a refusal is expected.
        if (c.kind != Kind::none) {
            EXPECT_EQ(o.message, c.message) << c.name;
        }
    }
}

// Full check of the multiband shapes for two bands and three primitives. A negative band count and
// a wrong number of albedos raise invalid_argument; the other refusals in this table raise
// runtime_error. Callers can tell the two apart, so changing the type of a refusal counts as a
// change of behaviour.
TEST(EnergyBalanceArguments, MultibandShapes) {
    using Edit = std::function<void(MultibandEnergyBalanceArgumentShapes&)>;
    struct Case {
        const char* name;
        Edit edit;
        Kind kind;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"all given", [](auto&) {}, Kind::none, ""},
        {"all None", [](auto& a) { a = {2, 3}; }, Kind::none, ""},
        {"empty sources are not given",
         [](auto& a) {
             // Length 0 does not match n_bands = 2, yet it passes because an empty source counts
             // as absent. The same holds for empty albedos, but not for the directional table or
             // the split optics, where the "empty table" and "empty split optics" rows expect a
             // refusal.
             a.sun_irradiance = ArrayShape{0};
             a.sky_diffuse_radiance = ArrayShape{0};
         },
         Kind::none, ""},
        {"zero bands, nothing given", [](auto& a) { a = {0, 3}; }, Kind::none, ""},
        {"negative bands", [](auto& a) { a.n_bands = -1; }, Kind::value, "n_bands must not be negative"},
        {"short sun", [](auto& a) { a.sun_irradiance = ArrayShape{1}; }, Kind::runtime,
         "sun_irradiance must be 1D with length n_bands"},
        {"2D sun", [](auto& a) { a.sun_irradiance = ArrayShape{1, 2}; }, Kind::runtime,
         "sun_irradiance must be 1D with length n_bands"},
        {"long sky", [](auto& a) { a.sky_diffuse_radiance = ArrayShape{3}; }, Kind::runtime,
         "sky_diffuse_radiance must be 1D with length n_bands"},
        {"transposed table", [](auto& a) { a.sky_directional_table = ArrayShape{2, 32, 16}; }, Kind::runtime,
         "sky_directional_table must have shape [n_bands, 16, 32]"},
        {"empty table", [](auto& a) { a.sky_directional_table = ArrayShape{0}; }, Kind::runtime,
         "sky_directional_table must have shape [n_bands, 16, 32]"},
        {"2D albedos", [](auto& a) { a.sw_albedos = ArrayShape{2, 3}; }, Kind::runtime,
         "sw_albedos must be 1D (flattened [n_bands * n_prims])"},
        {"albedos for one band", [](auto& a) { a.sw_albedos = ArrayShape{3}; }, Kind::value,
         "sw_albedos must hold n_bands * n_primitives values"},
        {"empty albedos", [](auto& a) { a.sw_albedos = ArrayShape{0}; }, Kind::none, ""},
        {"reflectance alone",
         [](auto& a) {
             // Dropping two of the three arrays leaves sw_reflectance on its own. The split optics
             // are all or nothing, and this has its own message, distinct from the one for wrong
             // lengths.
             a.sw_back_reflectance.reset();
             a.sw_transmittance.reset();
         },
         Kind::runtime, "split Mesh optics require sw_reflectance, sw_back_reflectance, and sw_transmittance"},
        {"transmittance one short", [](auto& a) { a.sw_transmittance = ArrayShape{5}; }, Kind::runtime,
         "split Mesh optics must be flattened arrays with n_bands * n_primitives values"},
        {"empty split optics", [](auto& a) { a.sw_reflectance = ArrayShape{0}; }, Kind::runtime,
         "split Mesh optics must be flattened arrays with n_bands * n_primitives values"},
        // The first failing check wins: the sun comes before the table.
        {"order",
         [](auto& a) {
             a.sun_irradiance = ArrayShape{1};
             a.sky_directional_table = ArrayShape{1};
         },
         Kind::runtime, "sun_irradiance must be 1D with length n_bands"},
    };
    // Each row edits a fresh valid set, so a refusal comes from the edit and not from an earlier
    // row. Edits such as a = {2, 3} replace the whole struct: they set n_bands and n_primitives by
    // position and put the arrays back to their defaults, so they depend on those two being the
    // first members.
    for (const auto& c : cases) {
        auto args = valid_multiband();
        c.edit(args);
        const Outcome o = outcome_of([&] { check_multiband_energy_balance_arguments(args); });
        EXPECT_EQ(o.kind, c.kind) << c.name;
        if (c.kind != Kind::none) {
            EXPECT_EQ(o.message, c.message) << c.name;
        }
    }
}

// A module that refuses wrong lengths in its own words checks the
// dimensions alone, with the messages of the full check.
TEST(EnergyBalanceArguments, MultibandDimensionsAlone) {
    using Edit = std::function<void(MultibandEnergyBalanceArgumentShapes&)>;
    struct Case {
        const char* name;
        Edit edit;
        const char* message;  // empty: accepted
    };
    // Lengths are not judged here: {1} passes for two bands, while {1, 2} is refused for its rank.
    // An array without elements passes whatever its rank, as {0, 2} shows. ArrayShape{} is
    // different: it has no extents at all, which means a single scalar value and not an empty
    // array, so it is refused.
    const std::vector<Case> cases = {
        {"all given", [](auto&) {}, ""},
        {"short sun", [](auto& a) { a.sun_irradiance = ArrayShape{1}; }, ""},
        {"2D sun", [](auto& a) { a.sun_irradiance = ArrayShape{1, 2}; },
         "sun_irradiance must be 1D with length n_bands"},
        {"empty 2D sky", [](auto& a) { a.sky_diffuse_radiance = ArrayShape{0, 2}; }, ""},
        {"0-d sky", [](auto& a) { a.sky_diffuse_radiance = ArrayShape{}; },
         "sky_diffuse_radiance must be 1D with length n_bands"},
        {"albedos for one band", [](auto& a) { a.sw_albedos = ArrayShape{3}; }, ""},
        {"2D albedos", [](auto& a) { a.sw_albedos = ArrayShape{2, 3}; },
         "sw_albedos must be 1D (flattened [n_bands * n_prims])"},
        {"reflectance alone",
         [](auto& a) {
             // The full check refuses this incomplete set of split optics; the dimension check
             // lets it pass, since the one array left is 1D.
             a.sw_back_reflectance.reset();
             a.sw_transmittance.reset();
         },
         ""},
        {"2D transmittance", [](auto& a) { a.sw_transmittance = ArrayShape{2, 3}; },
         "split Mesh optics must be flattened arrays with n_bands * n_primitives values"},
    };
    for (const auto& c : cases) {
        auto args = valid_multiband();
        c.edit(args);
        const Outcome o = outcome_of([&] { check_multiband_energy_balance_dimensions(args); });
        // *c.message is the first character of the text, which is the terminating zero for "", so
        // an empty text selects Kind::none. The message can be compared on each row because
        // outcome_of leaves it empty on success.
        EXPECT_EQ(o.kind, *c.message ? Kind::runtime : Kind::none) << c.name;
        EXPECT_EQ(o.message, c.message) << c.name;
    }
    // The single-band variant gets no primitive count, so it can judge the rank but not the
    // length: the 0-d shape is refused and a length of 7 is accepted.
    EXPECT_EQ(outcome_of([] { check_energy_balance_dimensions(ArrayShape{}); }).message, "sw_albedos must be 1D");
    EXPECT_EQ(outcome_of([] { check_energy_balance_dimensions(ArrayShape{7}); }).kind, Kind::none);
}

// Shape check of the leaf request. Refusals in this table are runtime_error, except for the sample
// count beyond native indexing, which is invalid_argument. Unlike the multiband check, an empty
// sun array is refused here and does not count as absent.
TEST(EnergyBalanceArguments, LeafShapes) {
    using Edit = std::function<void(TurbidLeafRrtArgumentShapes&)>;
    struct Case {
        const char* name;
        Edit edit;
        Kind kind;
        const char* message;
    };
    // In the row "optics for two of three media" n_media rises to 3 while the three optics arrays
    // keep two rows. They still match each other, so the refusal can only come from the comparison
    // with the scene.
    const std::vector<Case> cases = {
        {"valid", [](auto&) {}, Kind::none, ""},
        {"no samples",
         [](auto& a) {
             // Zero samples are valid as long as the per-sample arrays agree. The offsets then
             // still hold one entry, because 0 + 1 = 1, and an offsets array of length 0 would not
             // fit.
             a.positions = a.normals = {0, 3};
             a.medium_ids = a.instance_ids = {0};
             a.active_medium_offsets = {1};
         },
         Kind::none, ""},
        {"flat positions", [](auto& a) { a.positions = {3}; }, Kind::runtime,
         "positions must have shape [n_leaf_samples, 3]"},
        {"normals one row short", [](auto& a) { a.normals = {2, 3}; }, Kind::runtime,
         "normals must have the same [n_leaf_samples, 3] shape"},
        {"medium ids", [](auto& a) { a.medium_ids = {3, 1}; }, Kind::runtime,
         "medium_ids must have shape [n_leaf_samples]"},
        {"instance ids", [](auto& a) { a.instance_ids = {2}; }, Kind::runtime,
         "instance_ids must have shape [n_leaf_samples]"},
        {"offsets of length n", [](auto& a) { a.active_medium_offsets = {3}; }, Kind::runtime,
         "active_medium_offsets must have shape [n_leaf_samples + 1]"},
        {"active pair", [](auto& a) { a.active_instance_ids = {3}; }, Kind::runtime,
         "active medium and instance arrays must be matching 1D arrays"},
        // n_bands is checked before any spectral array.
        {"zero bands",
         [](auto& a) {
             // A sun of length 0 would agree with zero bands, while the sky and the optics still
             // have two and would be refused as well. The expected text singles out the band
             // count.
             a.n_bands = 0;
             a.sun_irradiance = {0};
         },
         Kind::runtime, "n_bands must be positive"},
        {"empty sun", [](auto& a) { a.sun_irradiance = {0}; }, Kind::runtime,
         "sun_irradiance must have shape [n_bands]"},
        {"short sky", [](auto& a) { a.sky_diffuse_radiance = {1}; }, Kind::runtime,
         "sky_diffuse_radiance must have shape [n_bands]"},
        {"transposed table", [](auto& a) { a.sky_directional_table = ArrayShape{2, 32, 16}; }, Kind::runtime,
         "sky_directional_table must have shape [n_bands, 16, 32]"},
        {"reflectance columns", [](auto& a) { a.medium_reflectance = {2, 1}; }, Kind::runtime,
         "medium_reflectance must have shape [n_media, n_bands]"},
        {"back reflectance rows", [](auto& a) { a.medium_back_reflectance = {1, 2}; }, Kind::runtime,
         "medium_back_reflectance must match medium_reflectance"},
        {"transmittance", [](auto& a) { a.medium_transmittance = {4}; }, Kind::runtime,
         "medium_transmittance must match medium_reflectance"},
        {"optics for two of three media", [](auto& a) { a.n_media = 3; }, Kind::runtime,
         "medium optics row count must match scene media"},
        {"thermal radiance short", [](auto& a) { a.instance_lw_radiance = {4}; }, Kind::runtime,
         "thermal instance arrays must match num_instances"},
        {"thermal arrays ignored outside thermal mode",
         [](auto& a) {
             // Both shapes are wrong for five instances, {0} in length and {7, 2} also in rank.
             // They pass only because thermal_mode is false.
             a.thermal_mode = false;
             a.instance_lw_radiance = {0};
             a.instance_emissivity = {7, 2};
         },
         Kind::none, ""},
        {"too many samples",
         [](auto& a) {
             // 2^31 is one more than the largest signed 32-bit value. The check takes shapes and
             // no data, so nothing of this size is allocated. The per-sample arrays are all
             // resized together, offsets included, to keep the shapes consistent and leave the
             // sample count as the one thing to refuse.
             const std::int64_t n = std::int64_t{1} << 31;
             a.positions = a.normals = {n, 3};
             a.medium_ids = a.instance_ids = {n};
             a.active_medium_offsets = {n + 1};
         },
         Kind::value, "n_leaf_samples exceeds native device indexing"},
    };
    for (const auto& c : cases) {
        auto args = valid_leaf();
        c.edit(args);
        const Outcome o = outcome_of([&] { check_turbid_leaf_rrt_shapes(args); });
        EXPECT_EQ(o.kind, c.kind) << c.name;
        if (c.kind != Kind::none) {
            EXPECT_EQ(o.message, c.message) << c.name;
        }
    }
}

TEST(EnergyBalanceArguments, LeafIndices) {
    // Two samples over two media and three instances; sample 0 has two
    // active entries, sample 1 none.
    struct Arrays {
        // -1 is allowed in the two per-sample id arrays, but not in the active lists below, where
        // an entry has to name a real medium and a real instance.
        std::vector<std::int32_t> medium_ids{0, -1};
        std::vector<std::int32_t> instance_ids{2, -1};
        // The entries of sample i run from offsets[i] up to, but not including, offsets[i + 1]. So
        // {0, 2, 2} gives entries 0 and 1 to sample 0 and an empty range to sample 1.
        std::vector<std::int32_t> offsets{0, 2, 2};
        std::vector<std::int32_t> active_media{0, 1};
        std::vector<std::int32_t> active_instances{2, 1};
    };
    using Edit = std::function<void(Arrays&)>;
    struct Case {
        const char* name;
        Edit edit;
        const char* message;  // empty: accepted
    };
    // One text serves the three offset faults below: a first offset under 0, a drop from 2 to 1,
    // and a last offset of 3 where n_active is 2.
    const char* offsets_message = "active_medium_offsets must not decrease and must lie within [0, n_active]";
    const std::vector<Case> cases = {
        {"valid", [](Arrays&) {}, ""},
        {"negative first offset", [](Arrays& a) { a.offsets = {-1, 2, 2}; }, offsets_message},
        {"decreasing", [](Arrays& a) { a.offsets = {0, 2, 1}; }, offsets_message},
        {"past n_active", [](Arrays& a) { a.offsets = {0, 2, 3}; }, offsets_message},
        {"medium past the table", [](Arrays& a) { a.medium_ids[1] = 2; },
         "medium_ids must be -1 or an optical turbid medium of the scene"},
        {"medium -2", [](Arrays& a) { a.medium_ids[0] = -2; },
         "medium_ids must be -1 or an optical turbid medium of the scene"},
        {"instance past the table", [](Arrays& a) { a.instance_ids[0] = 3; },
         "instance_ids must be -1 or an instance of the scene"},
        {"active medium -1", [](Arrays& a) { a.active_media[1] = -1; },
         "active_medium_ids must name optical turbid media of the scene"},
        {"active instance past the table", [](Arrays& a) { a.active_instances[0] = 3; },
         "active_instance_ids must name instances of the scene"},
    };
    for (const auto& c : cases) {
        Arrays a;
        c.edit(a);
        // The request holds raw pointers into a, so a must outlive the check. The pointers are
        // taken after the edit because assigning to a vector may move its storage.
        TurbidLeafRrtRequest request;
        request.n = 2;
        request.n_active = 2;
        request.medium_ids = a.medium_ids.data();
        request.instance_ids = a.instance_ids.data();
        request.active_medium_offsets = a.offsets.data();
        request.active_medium_ids = a.active_media.data();
        request.active_instance_ids = a.active_instances.data();
        // Two media and three instances bound the ids: media 0 to 1 and instances 0 to 2. The rows
        // with medium 2 and instance 3 use the first value past each table.
        const Outcome o = outcome_of([&] { check_turbid_leaf_rrt_indices(request, 2, 3); });
        if (std::string(c.message).empty()) {
            EXPECT_EQ(o.kind, Kind::none) << c.name << ": " << o.message;
        } else {
            EXPECT_EQ(o.kind, Kind::runtime) << c.name;
            EXPECT_EQ(o.message, c.message) << c.name;
        }
    }
}

// Callers that fill in only part of a request rely on these defaults. In the result, a dispatch
// time of -1.0 stands for "not measured", which 0.0 could not express because it is a possible
// reading.
TEST(EnergyBalanceRecords, DefaultsOfTheLeafRequestAndEmptyResults) {
    const TurbidLeafRrtRequest request;
    EXPECT_EQ(request.rays_per_sample, 64);
    EXPECT_EQ(request.max_depth, 8);
    EXPECT_EQ(request.sun_dir[2], 1.0f);
    EXPECT_EQ(request.positions, nullptr);
    const MultibandEnergyBalanceResult result;
    EXPECT_TRUE(result.top.empty() && result.partition_valid.empty() && result.sunlit_fraction.empty());
    EXPECT_EQ(result.execution.dispatch_seconds, -1.0);
    EXPECT_FALSE(result.execution.native);
}
