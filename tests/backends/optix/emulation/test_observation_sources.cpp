// The resident observation sources the turbid backward programs read at a
// leaf collision: the front or back source of the cell and bin the host
// chooses, nothing for an instance without a bound field, and the failure
// bit where the CPU image throws.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "backends/optix/programs/backward_turbid_media.h"
#include "tests/turbid/turbid_field_fixture.h"
#include "turbid/field_lookup.h"

namespace orvik::optix::programs {
namespace {

// The last valid band is 1, so the tests also use this count as the first band out of range.
constexpr std::int32_t kBands = 2;

// A field of two owners over instances 1 and 2 (instance 0 has none), the
// second owner without leaf area; source value i at index i, the back face
// negated.
struct BoundField {
    test::FieldFixture fixture;
    std::vector<float> front;
    std::vector<float> back;
    // Indexed by instance key and holding the owner, with -1 for an instance without a field. Keys
    // 1 and 2 lead to owners 0 and 1.
    std::vector<std::int32_t> map = {-1, 0, 1};

    // Both leaf sets come from the same generator. The braces guarantee evaluation from left to
    // right, so a given seed always produces the same two owners.
    explicit BoundField(Pcg32& draw) : fixture({test::scattered_leaves(draw, 80), test::scattered_leaves(draw, 20)}) {
        EXPECT_EQ(fixture.plan(), test::kOk);
        for (turbid::TurbidFieldCell& cell : fixture.field.cells) {
            if (cell.owner == 1) {
                // Zero weights take away the second owner's leaf area but leave its cells in
                // place, so a lookup finds the owner and then has no bin to choose.
                for (turbid::TurbidFieldBin& bin : cell.bins) bin.weight = 0.0;
            }
        }
        // One value for each cell, bin and band, with the band varying fastest. The row
        // computations in the tests depend on this order.
        const std::size_t values = fixture.field.cells.size() * turbid::kTurbidFieldBinCount * kBands;
        for (std::size_t i = 0; i < values; ++i) {
            // A value equal to its own index tells which entry was read, and the sign tells which
            // face.
            front.push_back(static_cast<float>(i));
            back.push_back(-static_cast<float>(i));
        }
    }

    // The result only points into this object and, through the view, relies on the records, so
    // both must outlive it.
    ObservationSources sources(const test::FieldRecords& records) const {
        ObservationSources o;
        o.field = records.view();
        o.front = front.data();
        o.back = back.data();
        o.instance_map = map.data();
        o.instance_count = static_cast<std::uint32_t>(map.size());
        o.band_count = kBands;
        o.kind = backward_turbid::kThermalSource;
        return o;
    }
};

struct Read {
    bool bound = false;
    float radiance = -1.0f;
    // Starts at zero, so any bit found later was set by the read itself.
    std::uint32_t status = 0;
};

Read read(const ObservationSources& o, std::int32_t key, std::uint8_t kind, Vec3f point, Vec3f normal, bool flipped,
          std::int32_t band) {
    Read r;
    r.bound = o.emission(key, kind, point, normal, flipped, band, r.radiance, r.status);
    return r;
}

TEST(ObservationSources, ReadTheHostsCellAndBinOnTheLeafsFace) {
    Pcg32 draw;
    draw.seed(5, 2);
    const BoundField bound(draw);
    const test::FieldRecords records(bound.fixture.field);
    const ObservationSources o = bound.sources(records);
    for (int k = 0; k < 60; ++k) {
        const std::array<float, 3> p = {draw.next_float(), draw.next_float(), draw.next_float()};
        const std::array<float, 3> n = test::unit_normal(draw.next_float(), draw.next_float());
        // Owner 0 is looked up directly on the host, while the read below uses key 1, which the
        // instance map turns into the same owner.
        const turbid::TurbidFieldSourceBin at =
            turbid::turbid_field_source_bin(bound.fixture.field, 0, p.data(), n.data());
        // Start of the chosen bin's bands. Since front values equal their index, the expected
        // front radiance is simply row + band.
        const std::size_t row = (std::size_t{at.cell} * turbid::kTurbidFieldBinCount + at.bin) * kBands;
        for (std::int32_t band = 0; band < kBands; ++band) {
            for (const bool flipped : {false, true}) {
                const Read r =
                    read(o, 1, backward_turbid::kThermalSource, {p[0], p[1], p[2]}, {n[0], n[1], n[2]}, flipped, band);
                const std::string what = "point " + std::to_string(k) + " band " + std::to_string(band);
                EXPECT_TRUE(r.bound) << what;
                EXPECT_EQ(r.status, 0u) << what;
                // Exact equality is intended: the source is read as stored, without interpolation
                // between cells or bins.
                EXPECT_EQ(r.radiance, (flipped ? bound.back : bound.front)[row + band]) << what;
            }
        }
    }
}

TEST(ObservationSources, AnInstanceWithoutAFieldReadsNothingAndWhatTheCpuRefusesIsFlagged) {
    Pcg32 draw;
    draw.seed(5, 2);
    BoundField bound(draw);
    const test::FieldRecords records(bound.fixture.field);
    const Vec3f centre{0.5f, 0.5f, 0.5f};
    const Vec3f up{0.0f, 0.0f, 1.0f};
    const std::uint8_t thermal = backward_turbid::kThermalSource;
    const std::uint8_t sif = backward_turbid::kSifSource;
    // Passing the address of x relies on Vec3f storing x, y and z next to each other.
    const turbid::TurbidFieldSourceBin at = turbid::turbid_field_source_bin(bound.fixture.field, 0, &centre.x, &up.x);
    const std::size_t chosen = (std::size_t{at.cell} * turbid::kTurbidFieldBinCount + at.bin) * kBands;
    // Only band 1 is spoiled, so band 0 of the same bin still serves as the readable case.
    bound.front[chosen + 1] = std::numeric_limits<float>::quiet_NaN();
    bound.back[chosen + 1] = std::numeric_limits<float>::infinity();
    const ObservationSources o = bound.sources(records);
    // A copy that differs only in its missing instance map, so the case tests that one condition.
    ObservationSources unbound = o;
    unbound.instance_map = nullptr;
    constexpr std::uint32_t kFlag = kTransportInvalidIndex;
    // Two outcomes are kept apart. Where there is no source to read, bound is false and the status
    // stays clear, so other handling can go on. Where a source applies but cannot be used, bound
    // is true and the flag is raised.
    const struct {
        const char* what;
        const ObservationSources& sources;
        std::int32_t key;
        std::uint8_t kind;
        Vec3f normal;
        bool flipped;
        std::int32_t band;
        bool bound;
        std::uint32_t status;
    } cases[] = {
        {"an instance outside every field", o, 0, thermal, up, false, 0, false, 0},
        {"a key below the map", o, -1, thermal, up, false, 0, false, 0},
        {"a key past the map", o, 3, thermal, up, false, 0, false, 0},
        {"a source of the other kind", o, 1, sif, up, false, 0, false, 0},
        {"no bound table", unbound, 1, thermal, up, false, 0, false, 0},
        {"a readable source", o, 1, thermal, up, false, 0, true, 0},
        {"a band past the sources", o, 1, thermal, up, false, kBands, true, kFlag},
        {"a negative band", o, 1, thermal, up, false, -1, true, kFlag},
        {"a zero normal", o, 1, thermal, {0.0f, 0.0f, 0.0f}, false, 0, true, kFlag},
        {"an owner without leaf area", o, 2, thermal, up, false, 0, true, kFlag},
        {"a NaN front source", o, 1, thermal, up, false, 1, true, kFlag},
        {"an infinite back source", o, 1, thermal, up, true, 1, true, kFlag},
    };
    // The radiance is left unchecked, because these cases concern only the return value and the
    // status bits.
    for (const auto& c : cases) {
        const Read r = read(c.sources, c.key, c.kind, centre, c.normal, c.flipped, c.band);
        EXPECT_EQ(r.bound, c.bound) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
    }
}

}  // namespace
}  // namespace orvik::optix::programs
