// GLSL twins against their C++ functions, one table of cases per family;
// the shared records read alike by both languages; what the build makes of
// several entry points; the context's pipelines; and a program the device
// may not run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "core/shading/frame.h"
#include "core/shading/pcg32.h"
#include "core/shading/sampling.h"
#include "core/shading/uniform_bins.h"
#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/transport/fixed_point.h"
#include "backends/vulkan/runtime/shader_files.h"
#include "core/runtime/interrupt_poll.h"
#include "core/device/optical_turbid_medium.h"
#include "core/device/planck.h"
#include "core/device/ray_offset.h"
#include "core/device/repetitive_tile.h"
#include "models/water_lidar_records.h"
#include "twin_harness.h"

namespace orvik::vulkan {
namespace {

using namespace twins;
using testing::describe;
using testing::FloatBound;
using ::testing::IsEmpty;
using testing::joined;
using testing::run_twin;
using testing::twin_program;
using testing::TwinComparison;
using testing::TwinTest;
using testing::unit_vector;
using testing::v3;
using testing::v4;
using testing::words;

using testing::kInf;
using testing::kNaN;

// Seeds of every kind: the reference stream, small and 64-bit values.
std::vector<Pcg32Case> pcg32_cases() {
    // Each row is a seeding kind, a zero, and up to three 64-bit values split into words; an empty
    // pair stands where the kind takes fewer values. Row 0 must stay the reference seed (42, 54),
    // because Pcg32DrawsTheHostStreams picks it by position.
    std::vector<Pcg32Case> cases{{kSeedExplicit, 0, words(42), words(54), {}},
                                 {kSeedExplicit, 0, words(0), words(0), {}},
                                 {kSeedExplicit, 0, words(UINT64_MAX), words(UINT64_MAX), {}},
                                 {kSeedPixel, 0, words(0), words(0), {}},
                                 {kSeedPixel, 0, words(1919), words(15), {}},
                                 {kSeedPixel, 0, words(uint64_t{1} << 40), words(4294967295u), {}},
                                 {kSeedPhoton, 0, words(0), {}, {}},
                                 {kSeedPhoton, 0, words(4294967296u + 5), {}, {}},
                                 {kSeedPhoton, 0, words(uint64_t{1} << 63), {}, {}},
                                 {kSeedSample, 0, words(0), words(0), words(0)},
                                 {kSeedSample, 0, words(123456), words(7), words(0x9E3779B97F4A7C15ULL)},
                                 {kSeedKeyed, 0, words(0), words(0), words(0)},
                                 {kSeedKeyed, 0, words(UINT64_MAX), words(UINT64_MAX), words(UINT64_MAX)},
                                 // A key word equal to minus the mixes' offset.
                                 {kSeedKeyed, 0, words(0x61C8864680B583EBULL), words(1), words(0x4C494441)}};
    // The generator's own fixed seed makes the 300 random rows, so a failing index names the same
    // case on every run of one build.
    Pcg32 draw;
    draw.seed(7, 11);
    for (uint32_t i = 0; i < 300; ++i) {
        const uint64_t a = (uint64_t{draw.next_u32()} << 32) | draw.next_u32();
        // Odd rows keep b within 32 bits and even rows fill all 64. As 2 and 5 share no factor,
        // each seeding number i % 5 meets both widths.
        const uint64_t b = i % 2 ? draw.next_u32() : (uint64_t{draw.next_u32()} << 32) | draw.next_u32();
        const uint64_t c = (uint64_t{draw.next_u32()} << 32) | draw.next_u32();
        cases.push_back({i % 5, 0, words(a), words(b), words(c)});
    }
    return cases;
}

// Maps a case to the host function its seeding number stands for. A photon stream reads only a, a
// pixel stream a and b, and any number not tested here falls through to a plain seed with a and b.
Pcg32 host_stream(const Pcg32Case& c) {
    if (c.seeding == kSeedPixel) return pixel_stream(joined(c.a), joined(c.b));
    if (c.seeding == kSeedPhoton) return photon_stream(joined(c.a));
    if (c.seeding == kSeedSample) return sample_stream(joined(c.a), joined(c.b), joined(c.c));
    if (c.seeding == kSeedKeyed) return keyed_stream(joined(c.a), joined(c.b), joined(c.c));
    Pcg32 rng;
    rng.seed(joined(c.a), joined(c.b));
    return rng;
}

// Runs one twin program over all the cases and replays each on the host. The program is a
// parameter so that the same comparison can also be run on a twin known to be wrong.
TwinComparison compare_pcg32(VulkanContext& context, const std::string& program) {
    const std::vector<Pcg32Case> cases = pcg32_cases();
    const std::vector<Pcg32Result> device = run_twin<Pcg32Result>(context, program, cases);
    TwinComparison cmp;
    for (size_t i = 0; i < cases.size(); ++i) {
        Pcg32 rng = host_stream(cases[i]);
        // The host generator advances with every call, so these checks must stay in the order in
        // which the program draws: integers, then uniforms, then the triple. Moving one shifts
        // every later value and fails all that follows.
        for (uint32_t draw : device[i].draws) cmp.exact("next_u32", i, draw, rng.next_u32());
        for (float u : device[i].uniforms) cmp.bits("next_float", i, u, rng.next_float());
        const Uniform3 t = rng.next3();
        cmp.bits("next3 first", i, device[i].triple[0], t.first);
        cmp.bits("next3 second", i, device[i].triple[1], t.second);
        cmp.bits("next3 third", i, device[i].triple[2], t.third);
        // State and increment are read after the last draw, so a twin that returns the right
        // numbers but draws one too many or too few still fails here.
        cmp.exact("state", i, joined(device[i].state), rng.state);
        cmp.exact("inc", i, joined(device[i].inc), rng.inc);
    }
    return cmp;
}

TEST(Pcg32Reference, SeedFortyTwoFiftyFourGivesThePublishedStream) {
    // Checks the host generator alone, with no device. The twin tests only show that the two sides
    // agree, so a mistake made in both would pass them; fixed values rule that out.
    Pcg32 rng;
    rng.seed(42, 54);
    for (uint32_t expected : {0xa15c02b7u, 0x7b47f409u, 0xba1d3330u, 0x83d2f293u, 0xbfa4784bu, 0xcbed606eu}) {
        EXPECT_EQ(rng.next_u32(), expected);
    }
}

TEST_F(TwinTest, Pcg32DrawsTheHostStreams) {
    const TwinComparison cmp = compare_pcg32(*context, twin_program("twin_pcg32"));
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
    // The reference seed's first draws, as published with PCG32.
    const std::vector<Pcg32Result> device =
        run_twin<Pcg32Result>(*context, twin_program("twin_pcg32"), std::vector<Pcg32Case>{pcg32_cases()[0]});
    // ElementsAre also checks the length, so the record must carry exactly six integer draws.
    EXPECT_THAT(device[0].draws,
                ::testing::ElementsAre(0xa15c02b7u, 0x7b47f409u, 0xba1d3330u, 0x83d2f293u, 0xbfa4784bu, 0xcbed606eu));
}

// The harness itself: a twin whose multiplier has one wrong bit must fail.
TEST_F(TwinTest, AWrongConstantInATwinIsCaught) {
    // The table has 14 fixed rows and 300 random ones, so the bound asks for more than 314
    // failures: over one per case on average, not a single lucky mismatch.
    const TwinComparison cmp = compare_pcg32(*context, twin_program("twin_pcg32_wrong_multiplier"));
    EXPECT_GT(cmp.failures().size(), pcg32_cases().size()) << describe(cmp);
}

TEST_F(TwinTest, FramesAndCosineHemisphereSamplesMatchTheHost) {
    std::vector<FrameCase> cases;
    // The six axis directions come first, then three mixed normals, two of them with one component
    // close to zero. They fill cases 0 to 8; from case 9 on the normals are random.
    const Vec3f normals[] = {{1, 0, 0},
                             {-1, 0, 0},
                             {0, 1, 0},
                             {0, -1, 0},
                             {0, 0, 1},
                             {0, 0, -1},
                             normalize(Vec3f{1, 1, 1}),
                             normalize(Vec3f{1, -1, 1e-4f}),
                             normalize(Vec3f{1e-3f, 0, 1})};
    // Values past the ends are deliberate: for 1.5, 1 - c^2 is -1.25, which has no real square
    // root, and 0 and the values near 1e-7 make the tangent's divisor vanish. Both sides must
    // treat these alike.
    const float cosines[] = {0.0f, 1e-7f, -1e-7f, 1e-6f, 0.5f, -0.5f, 1.0f, -1.0f, 1.5f, 0.9999999f};
    Pcg32 draw;
    draw.seed(3, 5);
    for (int i = 0; i < 400; ++i) {
        const Vec3f n = i < 9 ? normals[i] : unit_vector(draw.next_float(), draw.next_float());
        // Every seventh local direction is the pole, where x = y = 0 and the azimuth has no
        // defined value, so sin_phi and cos_phi must fall back to the same numbers on both sides.
        const Vec3f local = i % 7 == 0 ? Vec3f{0, 0, 1} : unit_vector(draw.next_float(), draw.next_float());
        const float u1 = i < 20 ? 0.05f * static_cast<float>(i) : draw.next_float();
        // Every fifth u2 is an exact quarter turn. At i = 20, 20 / 5 % 5 is 4 and u2 is 1.0, the
        // full circle, which tests the closing end of the range.
        const float u2 = i % 5 == 0 ? 0.25f * static_cast<float>(i / 5 % 5) : draw.next_float();
        cases.push_back({v4(n), v4(local), u1, u2, i < 10 ? cosines[i] : 2.0f * draw.next_float() - 1.0f, 0.0f});
    }
    const std::vector<FrameResult> device = run_twin<FrameResult>(*context, twin_program("twin_frame"), cases);
    TwinComparison cmp;
    // The hemisphere's z is sqrt(1 - x^2 - y^2): near the rim an error e in
    // x and y (cos and sin differ by an ulp or two between the libraries)
    // moves z^2 by about 2e, so z is compared through z^2 within 4 ulp of 1.
    const FloatBound rim{4, 2e-6f, 4.8e-7f};
    for (size_t i = 0; i < cases.size(); ++i) {
        const ShadingFrame frame = make_frame(v3(cases[i].normal));
        const Vec3f world = frame.to_world(v3(cases[i].local));
        // The round trip is compared with the host's round trip, not with the local direction it
        // began from, since rounding in two frame changes need not give back the input exactly.
        const Vec3f round_trip = frame.to_local(world);
        const Vec3f hemisphere = sample_cosine_hemisphere(cases[i].u1, cases[i].u2);
        const FrameResult& d = device[i];
        // Device value first, host value second. The hemisphere's z is left out on purpose: it is
        // compared by its square below, with a wider bound.
        const float pairs[][2] = {{d.tangent.x, frame.tangent.x},
                                  {d.tangent.y, frame.tangent.y},
                                  {d.tangent.z, frame.tangent.z},
                                  {d.bitangent.x, frame.bitangent.x},
                                  {d.bitangent.y, frame.bitangent.y},
                                  {d.bitangent.z, frame.bitangent.z},
                                  {d.world.x, world.x},
                                  {d.world.y, world.y},
                                  {d.world.z, world.z},
                                  {d.round_trip.x, round_trip.x},
                                  {d.round_trip.y, round_trip.y},
                                  {d.round_trip.z, round_trip.z},
                                  {d.hemisphere.x, hemisphere.x},
                                  {d.hemisphere.y, hemisphere.y}};
        for (const auto& p : pairs) cmp.close("frame or sample component", i, p[0], p[1]);
        cmp.close("hemisphere z^2", i, d.hemisphere.z * d.hemisphere.z, hemisphere.z * hemisphere.z, rim);
        cmp.close("sin_theta_from_cos", i, d.sin_theta, sin_theta_from_cos(cases[i].cosine));
        cmp.close("tan_theta_from_cos", i, d.tan_theta, tan_theta_from_cos(cases[i].cosine));
        cmp.close("sin_phi", i, d.sin_phi, sin_phi(v3(cases[i].local)));
        cmp.close("cos_phi", i, d.cos_phi, cos_phi(v3(cases[i].local)));
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

TEST_F(TwinTest, SamplersAndTheirDensitiesMatchTheHost) {
    std::vector<SamplingCase> cases;
    Pcg32 draw;
    draw.seed(17, 2);
    // Cosines on both sides of zero test where the hemisphere's density ends. The areas beside
    // them include 0 and -1, which have no density, and 1e-30, whose reciprocal 1e30 still fits a
    // float.
    const float cosines[] = {-1.0f, -1e-7f, 0.0f, 1e-7f, 0.5f, 1.0f};
    const float areas[] = {0.0f, -1.0f, 1e-30f, 0.5f, 3.0f, 1e6f};
    for (int i = 0; i < 400; ++i) {
        // Case 0 looks along +x, case 1 along -y and cases 2 to 5 along +z; the rest are random
        // unit vectors.
        const Vec3f n = i < 6 ? Vec3f{i == 0 ? 1.0f : 0.0f, i == 1 ? -1.0f : 0.0f, i >= 2 ? 1.0f : 0.0f}
                              : unit_vector(draw.next_float(), draw.next_float());
        const float u1 = i < 20 ? 0.05f * static_cast<float>(i) : draw.next_float();
        // For the first twenty cases u2 runs against u1, so u1 + u2 is 1 up to rounding: (0, 1),
        // (0.05, 0.95) and so on along the diagonal of the unit square.
        const float u2 = i < 20 ? 1.0f - 0.05f * static_cast<float>(i) : draw.next_float();
        const Vec3f v0{draw.next_float(), draw.next_float(), 0.0f};
        const Vec3f v1{10.0f * draw.next_float(), -3.0f, 1.0f};
        const Vec3f v2{-5.0f, 2.0f * draw.next_float(), 4.0f};
        // The photon number is a 32-bit draw shifted up by 20, so it reaches towards 2^52 and puts
        // bits in both of its words; a twin that dropped the high word would seed another stream.
        cases.push_back({v4(n),
                         v4(v0),
                         v4(v1),
                         v4(v2),
                         u1,
                         u2,
                         i < 6 ? cosines[i] : 2.0f * draw.next_float() - 1.0f,
                         i < 6 ? areas[i] : 100.0f * draw.next_float(),
                         words(uint64_t{draw.next_u32()} << 20),
                         {}});
    }
    const std::vector<SamplingResult> device = run_twin<SamplingResult>(*context, twin_program("twin_sampling"), cases);
    TwinComparison cmp;
    for (size_t i = 0; i < cases.size(); ++i) {
        const SamplingCase& c = cases[i];
        const Vec3f n = v3(c.normal);
        // The photon's own stream feeds only the drawn direction. The other samples use the case's
        // u1 and u2, so a failure in one but not the other tells the random draws from the
        // mapping.
        Pcg32 rng = photon_stream(joined(c.photon));
        const Vec3f direction = sample_cosine_direction(n, c.u1, c.u2);
        const Vec3f drawn = draw_cosine_direction(n, rng);
        const TrianglePoint p = sample_triangle(c.u1, c.u2);
        const Vec3f position = triangle_position(v3(c.v0), v3(c.v1), v3(c.v2), p);
        // A direction near the tangent plane carries the hemisphere's rim
        // error (see the frame test) into every component through the
        // frame: 4.8e-7 absolute.
        const FloatBound rim{4, 2e-6f, 4.8e-7f};
        for (auto [d, h] : {std::pair{device[i].direction.x, direction.x},
                            {device[i].direction.y, direction.y},
                            {device[i].direction.z, direction.z},
                            {device[i].drawn.x, drawn.x},
                            {device[i].drawn.y, drawn.y},
                            {device[i].drawn.z, drawn.z}}) {
            cmp.close("cosine direction", i, d, h, rim);
        }
        for (auto [d, h] : {std::pair{device[i].position.x, position.x},
                            {device[i].position.y, position.y},
                            {device[i].position.z, position.z}}) {
            cmp.close("triangle_position", i, d, h);
        }
        cmp.close("cosine_hemisphere_pdf", i, device[i].pdf, cosine_hemisphere_pdf(c.cos_theta));
        cmp.close("triangle_pdf", i, device[i].triangle_pdf, triangle_pdf(c.area));
        // The two triangle coordinates must agree to the bit, with no tolerance, so the twin has
        // to do the same arithmetic in the same form. The position built from them is only held to
        // the usual closeness.
        cmp.bits("sample_triangle a", i, device[i].a, p.a);
        cmp.bits("sample_triangle b", i, device[i].b, p.b);
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

TEST_F(TwinTest, RayOriginOffsetsMatchTheHostBitForBit) {
    std::vector<RayOffsetCase> cases;
    // Values at 1/32 = 0.03125 of both signs and 0.031249 just below it show a comparison at that
    // size which is strict on one side and not on the other. Both zeros and a tiny negative value
    // test the handling of signs.
    const float coordinates[] = {0.0f, -0.0f, 1.0f / 32.0f, -1.0f / 32.0f, 0.031249f, 0.5f, -3.0f, 1e6f, -1e-30f};
    Pcg32 draw;
    draw.seed(9, 1);
    for (int i = 0; i < 300; ++i) {
        // i % 9 and i / 9 % 9 step x and y like two digits, so the first 81 cases hold every pair
        // of listed coordinates. Only z is random, between -1000 and 1000.
        Vec3f p{coordinates[i % 9], coordinates[(i / 9) % 9], 2e3f * draw.next_float() - 1e3f};
        const Vec3f n = i < 3 ? Vec3f{i == 0 ? 1.0f : 0.0f, i == 1 ? 1.0f : 0.0f, i == 2 ? 1.0f : 0.0f}
                              : unit_vector(draw.next_float(), draw.next_float());
        const Vec3f d = unit_vector(draw.next_float(), draw.next_float());
        cases.push_back({v4(p), v4(n), v4(d)});
    }
    const std::vector<vec4> device = run_twin<vec4>(*context, twin_program("twin_ray_offset"), cases);
    TwinComparison cmp;
    for (size_t i = 0; i < cases.size(); ++i) {
        // The host function takes point and normal as plain arrays, so the padded shader vectors
        // are unpacked first; the fourth component plays no part.
        const float p[3] = {cases[i].point.x, cases[i].point.y, cases[i].point.z};
        const float n[3] = {cases[i].normal.x, cases[i].normal.y, cases[i].normal.z};
        const Vec3f host = offset_ray_origin(p, n, v3(cases[i].direction));
        cmp.bits("x", i, device[i].x, host.x);
        cmp.bits("y", i, device[i].y, host.y);
        cmp.bits("z", i, device[i].z, host.z);
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

TEST_F(TwinTest, UniformBinIndicesMatchTheHostExactly) {
    std::vector<UniformBinCase> cases;
    // Besides ordinary widths there are a zero, a negative, an infinite and a NaN range, and
    // 1e-39, which lies below the smallest normal float (about 1.18e-38) and may be read as zero
    // by one side only.
    const float ranges[] = {1.0f, 3.7f, 100.0f, 1e-3f, 0.0f, -1.0f, 1e-39f, kInf, kNaN};
    const int counts[] = {1, 7, 10, 1000, 0, -3};
    for (float range : ranges) {
        for (int count : counts) {
            // The factor is 2^-20, eight times the float spacing at 1. For range 1 the values
            // tried are about 9.5e-7 and 1.9e-6 outside either end, so a tolerance of one slack is
            // tested from within and from beyond.
            const float slack = range * 9.5367431640625e-07f;
            for (float value : {0.0f, -0.0f, range, -slack, range + slack, -2.0f * slack, range + 2.0f * slack,
                                0.5f * range, kNaN, kInf, -kInf}) {
                cases.push_back({value, range, count, 0});
            }
            // Every boundary and its neighbours, where the division may round across.
            for (int k = 1; count > 0 && k < count && k < 50; ++k) {
                // For range 3.7 and 7 bins, k = 3 gives an edge near 1.5857; the edge and its
                // neighbouring floats are all tried. At 1000 bins only the first 49 edges are
                // used, which keeps the table small.
                const float edge = static_cast<float>(k) * range / static_cast<float>(count);
                for (float v : {edge, std::nextafter(edge, 0.0f), std::nextafter(edge, kInf)}) {
                    cases.push_back({v, range, count, 0});
                }
            }
        }
    }
    const std::vector<int32_t> device = run_twin<int32_t>(*context, twin_program("twin_uniform_bins"), cases);
    TwinComparison cmp;
    for (size_t i = 0; i < cases.size(); ++i) {
        // A bin number has no tolerance: one too high or too low would put a value in another bin.
        cmp.exact("bin", i, device[i], uniform_bin_index(cases[i].value, cases[i].range, cases[i].count));
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

TEST_F(TwinTest, PlanckRadianceMatchesTheHost) {
    // These four have no meaningful radiance: zero wavelength, zero temperature, negative
    // wavelength and NaN temperature. They check that both sides answer bad input the same way.
    std::vector<PlanckCase> cases{{0.0f, 300.0f}, {500.0f, 0.0f}, {-1.0f, 300.0f}, {500.0f, kNaN}};
    // Steps by a constant factor, not a constant width, so 29 wavelengths cover 250 nm to almost
    // 2e6 nm evenly on a log scale; six temperatures each make 174 cases.
    for (float wavelength = 250.0f; wavelength < 2e6f; wavelength *= 1.37f) {
        for (float temperature : {1.0f, 77.0f, 250.0f, 300.0f, 1000.0f, 5778.0f}) {
            cases.push_back({wavelength, temperature});
        }
    }
    // Either side of y = 20, where the -1 of the Bose factor is dropped.
    for (float y : {19.9999f, 20.0f, 20.0001f, 0.2499f, 0.25f, 1e-4f}) {
        // Solves y = c2 / (lambda T) for the wavelength at 300 K, so each case lands on the wanted
        // y. For y = 20 that is about 2398 nm. The values around 0.25 and the tiny 1e-4 test the
        // small end in the same way.
        cases.push_back({kPlanckC2NmKelvin / (y * 300.0f), 300.0f});
    }
    const std::vector<float> device = run_twin<float>(*context, twin_program("twin_planck"), cases);
    TwinComparison cmp;
    // The result is exp(a), a = ln c1 - 5 ln(lambda) - ln(e^y - 1) (or - y
    // in the Wien tail): a float sum of terms up to about 100 in size, each
    // from a library function (log, expm1, and the device's exp as
    // exp2(a log2 e)) whose last-place errors differ between host and
    // device. An error of a few ulps of the largest term, m, is an absolute
    // error of a and so a relative error of the result: each case gets
    // 2e-6 + m 2^-22. Results below the smallest normal float may be
    // flushed to 0 by the device (Vulkan's default denormal mode), so they
    // agree within that much.
    for (size_t i = 0; i < cases.size(); ++i) {
        const float wavelength = cases[i].wavelength_nm;
        const float host = planck_spectral_radiance_nm(wavelength, cases[i].temperature_k);
        const float y = kPlanckC2NmKelvin / (wavelength * cases[i].temperature_k);
        // fmax returns its other operand when one is NaN, so the cases with a negative wavelength
        // or a NaN temperature, whose logarithms are NaN, still get a finite bound from the
        // remaining terms.
        const float largest = std::fmax(
            kPlanckLnC1WattNm4, std::fmax(5.0f * std::fabs(std::log(wavelength)), std::fabs(std::log(std::expm1(y)))));
        // 2.3841858e-7 is 2^-22. A largest term of 40 gives 2e-6 + 9.5e-6, a relative bound of
        // about 1.15e-5.
        const FloatBound bound{4, 2e-6f + largest * 2.3841858e-7f, std::numeric_limits<float>::min()};
        cmp.close("radiance", i, device[i], host, bound);
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

TEST_F(TwinTest, TileWallDistancesMatchTheHost) {
    std::vector<WallCase> cases;
    // Two usable tiles, then a zero, a negative and a NaN size, which have no proper walls. With 5
    // origins and 7 directions this makes 175 cases.
    const float sizes[][2] = {{10.0f, 10.0f}, {3.0f, 7.5f}, {0.0f, 5.0f}, {5.0f, -1.0f}, {kNaN, 1.0f}};
    // For the 10 by 10 tile these are the centre, a point on an edge, a corner, a point outside
    // and an off-centre one. The directions include a vertical ray, with no sideways motion at
    // all, and one whose x of 1e-9 makes a division by it very large.
    const Vec3f origins[] = {{5, 5, 0}, {0, 5, 1}, {10, 0, 2}, {-1, 12, 0}, {2.5f, 2.5f, 0}};
    const Vec3f directions[] = {{1, 0, 0},        {-1, 0, 0},           {0, 1, 0}, {0, 0, 1}, {1e-9f, 1, 0},
                                {0.6f, -0.8f, 0}, {-0.3f, 0.4f, 0.866f}};
    for (const auto& s : sizes) {
        for (const Vec3f& o : origins) {
            for (const Vec3f& d : directions) cases.push_back({s[0], s[1], {0, 0}, v4(o), v4(d)});
        }
    }
    const std::vector<WallDistance> device =
        run_twin<WallDistance>(*context, twin_program("twin_repetitive_tile"), cases);
    TwinComparison cmp;
    for (size_t i = 0; i < cases.size(); ++i) {
        const float o[3] = {cases[i].origin.x, cases[i].origin.y, cases[i].origin.z};
        const float d[3] = {cases[i].direction.x, cases[i].direction.y, cases[i].direction.z};
        const WallDistance host = repetitive_wall_distance(cases[i].scene_x_size, cases[i].scene_y_size, o, d);
        cmp.close("distance", i, device[i].distance, host.distance);
        // The axis is compared exactly, so a distance within tolerance does not excuse naming the
        // wrong pair of walls.
        cmp.exact("axis", i, device[i].axis, host.axis);
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

struct PlainWordAdd {
    unsigned long long operator()(unsigned long long* word, unsigned long long value) const {
        const unsigned long long before = *word;
        *word += value;
        return before;
    }
};

TEST_F(TwinTest, FixedPointSumsAcrossInvocationsAreExact) {
    // Every slot sees every kind of value at its own exponent: the largest
    // pass 2^128 at the last exponents, the smallest fall below 2^0 at the
    // first.
    std::vector<float> cases;
    Pcg32 draw;
    draw.seed(21, 4);
    for (int i = 0; i < 40000; ++i) {
        const float u = draw.next_float();
        // Dividing by the slot count first gives a whole round of slots the same kind of value,
        // then moves to the next kind. With i % 5 alone, a slot count divisible by 5 would tie
        // each slot to one kind.
        switch ((i / static_cast<int>(kFixedPointSlots)) % 5) {
            case 0: cases.push_back(1000.0f * u); break;
            case 1: cases.push_back(0.999999f + 1e-6f * u); break;  // words that carry
            case 2: cases.push_back(1e-9f * u); break;
            case 3: cases.push_back(std::ldexp(1.0f + u, -60)); break;
            default: cases.push_back(static_cast<float>(i)); break;
        }
    }
    // The result is not one record per case: the first kFixedPointSlots accumulators hold the
    // sums, and the one after them counts the adds that left the range.
    const std::vector<FixedPointAccumulator> device =
        run_twin<FixedPointAccumulator>(*context, twin_program("twin_fixed_point"), cases);
    FixedPointWords host[kFixedPointSlots] = {};
    uint32_t host_past = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const uint32_t slot = static_cast<uint32_t>(i % kFixedPointSlots);
        const int exponent = static_cast<int>(kFixedPointFirstExponent + slot * kFixedPointExponentStep);
        bool past = false;
        const FixedPointWords w = fixed_point_words(static_cast<double>(cases[i]), exponent, past);
        // The add stands left of || so that it always runs. The other way round, a value already
        // marked past the range would skip the addition and the host sum would lose it.
        past = add_fixed_point_words(&host[slot].low, &host[slot].high, w, PlainWordAdd{}) || past;
        // Counts an add once, whether the value itself did not fit, the running sum overflowed, or
        // both.
        host_past += past ? 1u : 0u;
    }
    TwinComparison cmp;
    for (uint32_t slot = 0; slot < kFixedPointSlots; ++slot) {
        // Joins the device's four 32-bit words into the host's two 64-bit ones. Whole-number sums
        // do not depend on the order of the adds, so they must match exactly however the
        // invocations interleaved.
        const FixedPointWords d = fixed_point_words_of(device[slot]);
        cmp.exact("low word", slot, d.low, host[slot].low);
        cmp.exact("high word", slot, d.high, host[slot].high);
    }
    cmp.exact("adds past the range", 0, device[kFixedPointSlots].words[0], host_past);
    // Without at least one overflow the count above would compare 0 with 0 and show nothing about
    // the range check.
    EXPECT_GT(host_past, 0u);
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

TEST(FixedPointAccumulators, DecodeTheWordsAtTheExponent) {
    // Words run from the lowest to the highest, so an accumulator is the sum of w[k] * 2^(32k),
    // divided by 2^exponent when decoded.
    const std::vector<FixedPointAccumulator> accumulators{{{0, 0, 0, 0}},           {{0x80000000u, 1, 0, 0}},
                                                          {{0xFFFFFFFFu, 0, 0, 0}}, {{0, 0xFFFFFFFFu, 0, 0}},
                                                          {{0x40000000u, 7, 0, 0}}, {{0, 0, 0, 1}}};
    // At exponent 32 the second word counts units: {0x80000000, 1} is 0.5 + 1 = 1.5 and
    // {0x40000000, 7} is 0.25 + 7 = 7.25. {0xFFFFFFFF, 0} is 1 - 2^-32, which rounds to 1.0 as a
    // float.
    EXPECT_THAT(decode_fixed_point_accumulators(accumulators, {32}),
                ::testing::ElementsAre(0.0f, 1.5f, 1.0f, 4294967295.0f, 7.25f, 0x1p64f));
    // The same words 98 binary places lower: 1.5 becomes 1.5 * 2^-98 and 2^64 becomes 2^-34.
    EXPECT_THAT(decode_fixed_point_accumulators(accumulators, {130}),
                ::testing::ElementsAre(0.0f, 0x1.8p-98f, 0x1p-98f, 0x1p-66f, 0x1.dp-96f, 0x1p-34f));
    // Two bands: the accumulators alternate between their exponents.
    EXPECT_THAT(decode_fixed_point_accumulators(accumulators, {32, 130}),
                ::testing::ElementsAre(0.0f, 0x1.8p-98f, 1.0f, 0x1p-66f, 7.25f, 0x1p-34f));
}

// Every word of the record carries its own index, so a field read from the
// wrong offset shows.
template <class Record>
Record numbered_record() {
    // The record must be trivially copyable and a multiple of 4 bytes long, since the words are
    // copied over it as raw memory.
    Record r;
    uint32_t w[sizeof(Record) / 4];
    // Read as a float, 0x01000000 is 2^-125, a normal number, so a float field in the record is
    // neither a NaN nor a subnormal that a device may flush to zero, and its bits can be echoed.
    for (uint32_t k = 0; k < sizeof(Record) / 4; ++k) w[k] = 0x01000000u + k;
    std::memcpy(&r, w, sizeof r);
    return r;
}

template <class Record>
std::vector<uint32_t> words_of(const Record& r) {
    // The inverse of numbered_record: it views any record as its raw words, so records can be
    // compared without naming their fields.
    std::vector<uint32_t> w(sizeof(Record) / 4);
    std::memcpy(w.data(), &r, sizeof r);
    return w;
}

TEST_F(TwinTest, TheMediumRecordReadsAlikeInGlsl) {
    struct MediumWords {
        uint32_t words[101];
    };
    const std::vector<OpticalTurbidMediumRecord> cases{numbered_record<OpticalTurbidMediumRecord>()};
    const std::vector<MediumWords> device = run_twin<MediumWords>(*context, twin_program("twin_medium_record"), cases);
    // Vectors of different length are unequal, so this also fails if the C++ record grows or
    // shrinks from 101 words (404 bytes) while the shader stays as it was.
    EXPECT_EQ(std::vector<uint32_t>(device[0].words, device[0].words + 101), words_of(cases[0]));
}

TEST_F(TwinTest, TheWaterLidarRecordsReadAlikeInGlsl) {
    using integrator::HomogeneousWaterLidarRequest;
    using integrator::HomogeneousWaterLidarResult;
    struct WaterLidarEcho {
        uint32_t request_words[27];
        HomogeneousWaterLidarResult result;
    };
    // 27 request words are 108 bytes and the result is 48. The assertion shows the compiler added
    // no padding, which would shift the result away from where the program writes it.
    static_assert(sizeof(WaterLidarEcho) == 108 + 48);
    const std::vector<HomogeneousWaterLidarRequest> cases{numbered_record<HomogeneousWaterLidarRequest>()};
    const std::vector<WaterLidarEcho> device =
        run_twin<WaterLidarEcho>(*context, twin_program("twin_water_lidar_records"), cases);
    const std::vector<uint32_t> request = words_of(cases[0]);
    EXPECT_EQ(std::vector<uint32_t>(device[0].request_words, device[0].request_words + 27), request);
    // The program fills the result's fields from the request's first twelve words, so the result
    // read back on the host must hold those words in the same order.
    EXPECT_EQ(words_of(device[0].result), std::vector<uint32_t>(request.begin(), request.begin() + 12));
}

// One module, two entry points compiled from one source with different
// defines and linked: each runs its own code.
TEST_F(TwinTest, AModuleBuiltWithTwoEntryPointsRunsEither) {
    const std::vector<uint32_t> cases{1, 2, 3};
    EXPECT_THAT(run_twin<uint32_t>(*context, twin_program("twin_entry_points"), cases, "first"),
                ::testing::ElementsAre(1001u, 1002u, 1003u));
    EXPECT_THAT(run_twin<uint32_t>(*context, twin_program("twin_entry_points"), cases, "second"),
                ::testing::ElementsAre(2001u, 2002u, 2003u));
}

TEST_F(TwinTest, APipelineTakesItsSpecializationConstant) {
    const std::vector<uint32_t> cases{1, 2, 3};
    // Without an override the program multiplies by its built-in constant 7; below, 100 takes its
    // place and the results become 100, 200 and 300.
    EXPECT_THAT(run_twin<uint32_t>(*context, twin_program("twin_specialization"), cases),
                ::testing::ElementsAre(7u, 14u, 21u));
    EXPECT_THAT(run_twin<uint32_t>(*context, twin_program("twin_specialization"), cases, "main", 100u),
                ::testing::ElementsAre(100u, 200u, 300u));
}

// A context makes each pipeline once, named by the program's bytes (not its
// path), entry, specialization and layout shape, and keeps it past the
// families that asked for it; a failed creation keeps nothing.
TEST_F(TwinTest, TheContextMakesEachPipelineOnce) {
    const std::vector<uint32_t> cases{1, 2, 3};
    const std::string program = twin_program("twin_specialization");
    // Two bindings, no ray query and the harness's push block. It has to equal the shape run_twin
    // asks for, or run_twin would get a pipeline of its own and the count checked below would
    // rise.
    const PipelineLayoutShape shape{2, false, sizeof(TwinPush)};
    const VkPipeline first = create_compute_pipeline(*context, program, shape, "main", "twin");
    const size_t made = context->pipelines.pipeline_count();
    EXPECT_EQ(create_compute_pipeline(*context, program, shape, "main", "twin"), first);
    // run_twin makes and destroys a family of its own around the pipeline.
    EXPECT_THAT(run_twin<uint32_t>(*context, program, cases), ::testing::ElementsAre(7u, 14u, 21u));
    EXPECT_THAT(run_twin<uint32_t>(*context, program, cases), ::testing::ElementsAre(7u, 14u, 21u));
    EXPECT_EQ(context->pipelines.pipeline_count(), made);

    const std::string two_entries = twin_program("twin_entry_points");
    // Each entry changes something in the first request and must give another pipeline. The
    // program entry changes the entry name as well, so the entry alone is tested afterwards with
    // the program held fixed.
    const struct {
        const char* differs;
        VkPipeline pipeline;
    } others[] = {
        {"specialization", create_compute_pipeline(*context, program, shape, "main", "twin", 100u)},
        {"layout shape", create_compute_pipeline(*context, program, {3, false, sizeof(TwinPush)}, "main", "twin")},
        {"program", create_compute_pipeline(*context, two_entries, shape, "first", "twin")},
    };
    for (const auto& other : others) EXPECT_NE(other.pipeline, first) << other.differs;
    EXPECT_NE(create_compute_pipeline(*context, two_entries, shape, "second", "twin"),
              create_compute_pipeline(*context, two_entries, shape, "first", "twin"))
        << "entry";

    // One path, rewritten: other bytes are another program, and bytes that
    // are refused leave nothing behind.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("orvik_registry_" + std::to_string(::getpid()) + ".spv");
    // The process id in the name keeps test runs at the same time from overwriting each other's
    // copy. Equal bytes under a new path must give back the first pipeline.
    std::filesystem::copy_file(program, path, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(create_compute_pipeline(*context, path.string(), shape, "main", "twin"), first);
    std::filesystem::copy_file(two_entries, path, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(create_compute_pipeline(*context, path.string(), shape, "first", "twin"),
              create_compute_pipeline(*context, two_entries, shape, "first", "twin"));
    const size_t before_garbage = context->pipelines.pipeline_count();
    // The text is 36 bytes, a whole number of 32-bit words, so its length alone does not give it
    // away. The temporary stream closes at the end of this statement, so the bytes are on file
    // before the next line reads them.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "not a program, but twenty bytes long";
    EXPECT_ANY_THROW(create_compute_pipeline(*context, path.string(), shape, "main", "twin"));
    EXPECT_EQ(context->pipelines.pipeline_count(), before_garbage);
    std::filesystem::remove(path);
}

// Ctrl-C while a pipeline is made ends the request, not the creation: the
// next request takes the pipeline it made, and a context that closes first
// waits for it and leaves nothing behind (the validation layer would say).
TEST_F(TwinTest, AnInterruptedRequestLeavesItsCreationToTheNextRequest) {
    const std::vector<uint32_t> cases{1, 2, 3};
    const std::string program = twin_program("twin_specialization");
    const PipelineLayoutShape shape{2, false, sizeof(twins::TwinPush)};
    for (const bool closes_first : {false, true}) {
        // A fresh context for each round starts with no pipelines, which is what lets the counts
        // below be exactly 1.
        context = std::make_unique<VulkanContext>(0, "");
        // Holding creations makes the timing certain: the request is still waiting when the poll
        // throws, however fast the driver is.
        context->pipelines.hold_creations(true);
        set_interrupt_poll([] { throw std::runtime_error("interrupted"); });
        EXPECT_THROW(create_compute_pipeline(*context, program, shape, "main", "twin"), std::runtime_error);
        // The poll must go before anything else waits, or the later requests in this test would be
        // interrupted too.
        set_interrupt_poll(nullptr);
        EXPECT_EQ(context->pipelines.held_creations(), 1u) << "the request ended before the creation began";
        if (closes_first) {
            context.reset();
            continue;
        }
        context->pipelines.hold_creations(false);
        // Waits for the released creation to end, so that the count does not depend on whether it
        // had finished yet.
        context->pipelines.finish_creations();
        EXPECT_EQ(context->pipelines.pipeline_count(), 1u);
        EXPECT_THAT(run_twin<uint32_t>(*context, program, cases), ::testing::ElementsAre(7u, 14u, 21u));
        // Still one: run_twin took the pipeline left by the interrupted request and did not make a
        // second.
        EXPECT_EQ(context->pipelines.pipeline_count(), 1u);
    }
}

// The layouts and per-call sets of the families to come, under the
// validation layer: ray-query families put the acceleration structure at
// binding 0; pure compute families have storage buffers only.
TEST_F(TwinTest, FamilyLayoutsAndCallSetsOfEveryShape) {
    struct Case {
        uint32_t bindings;
        bool ray_query;
        uint32_t push_bytes;
    };
    const Case cases[] = {{46, true, 0}, {3, true, 4}, {29, false, 24}, {2, false, 0}};
    for (const Case& c : cases) {
        PipelineFamily family;
        create_family_layouts(*context, family, "shape", {c.bindings, c.ray_query, c.push_bytes});
        {
            // The acceleration structure takes one of the bindings, so the set gets one buffer
            // fewer: 46 bindings with ray query leave 45. The inner block ends the set's life
            // before the family is destroyed.
            CallDescriptorSet set(*context, family, c.bindings - (c.ray_query ? 1 : 0), c.ray_query);
            EXPECT_NE(set.set, VK_NULL_HANDLE);
        }
        family.destroy(context->device());
        EXPECT_EQ(family.set_layout, VK_NULL_HANDLE);
    }
}

TEST_F(TwinTest, AMissingProgramLeavesTheFamilyAsItWas) {
    PipelineFamily family;
    const PipelineLayoutShape shape{2, false, sizeof(TwinPush)};
    create_family_layouts(*context, family, "twin", shape);
    const std::string path = twin_program("no_such_program");
    // The whole message is matched, path included, so a caller can see which program was looked
    // for.
    EXPECT_THAT([&] { create_compute_pipeline(*context, path, shape, "main", "twin"); },
                ::testing::ThrowsMessage<std::runtime_error>("Vulkan shader not found: " + path));
    EXPECT_TRUE(family.pipelines.empty());
    family.destroy(context->device());
}

// More cases than one row of 65535 workgroups holds: the grid spills into y
// and the program's linear index covers every case once.
TEST_F(TwinTest, TheDispatchGridReachesEveryCase) {
    // At 64 cases to a workgroup this needs 65535 full groups and two more for the last 100, so
    // the grid must have a second row.
    const size_t count = size_t{65535} * 64 + 100;
    std::vector<uint32_t> cases(count);
    // Each case holds its own index, so an answer written to the wrong place differs from the i +
    // 1000 expected there.
    for (size_t i = 0; i < count; ++i) cases[i] = static_cast<uint32_t>(i);
    const std::vector<uint32_t> device =
        run_twin<uint32_t>(*context, twin_program("twin_entry_points"), cases, "first");
    // Counts mismatches and checks once, because a broken grid could otherwise print millions of
    // separate failures.
    size_t wrong = 0;
    for (size_t i = 0; i < count; ++i) wrong += device[i] != cases[i] + 1000u;
    EXPECT_EQ(wrong, 0u);
}

// The device opens with bufferDeviceAddress, accelerationStructure and
// rayQuery only: a program that needs shaderInt64 must be reported.
TEST(BrokenOnPurpose, DISABLED_ProgramUsingInt64) {
    // Disabled in normal runs, since it is meant to fail; the next test starts it in a child
    // process and expects that failure.
    VulkanContext context(0, "");
    PipelineFamily family;
    const PipelineLayoutShape shape{1, false, 0};
    create_family_layouts(context, family, "int64", shape);
    try {
        family.pipelines.push_back(
            create_compute_pipeline(context, twin_program("uses_int64"), shape, "main", "int64"));
    } catch (const std::exception&) {
        // A driver may refuse the module itself; the layer has spoken by then.
    }
    family.destroy(context.device());
}

TEST_F(TwinTest, AProgramUsingACapabilityWithoutItsFeatureFailsTheTest) {
    const char* layers = std::getenv("VK_INSTANCE_LAYERS");
    // The null test must come first, as strstr may not be given a null pointer. The variable can
    // list several layers, hence the search for a substring.
    if (layers == nullptr || std::strstr(layers, "VK_LAYER_KHRONOS_validation") == nullptr) {
        GTEST_SKIP() << "the validation layer is not enabled in this environment";
    }
    const auto [status, output] = testing::run_self(
        "", "--gtest_also_run_disabled_tests --gtest_filter=BrokenOnPurpose.DISABLED_ProgramUsingInt64");
    EXPECT_NE(status, 0) << output;
    // A failing status alone could have another cause, so the output must also name the rule, the
    // capability and the test itself.
    EXPECT_THAT(output, ::testing::HasSubstr("VUID-VkShaderModuleCreateInfo-pCode-08740"));
    EXPECT_THAT(output, ::testing::HasSubstr("Capability Int64"));
    EXPECT_THAT(output, ::testing::HasSubstr("[  FAILED  ] BrokenOnPurpose.DISABLED_ProgramUsingInt64"));
}

// The same rule for every program the module ships: the layer, which fails
// the test on any error, judges each module against the enabled features.
TEST_F(TwinTest, EveryShippedProgramNeedsOnlyTheEnabledFeatures) {
    for (const auto& entry : std::filesystem::directory_iterator(ORVIK_SPIRV_DIR)) {
        if (entry.path().extension() != ".spv") continue;
        const std::vector<uint32_t> code = read_spirv_file(entry.path().string());
        VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        // Vulkan wants the size in bytes, while the code is held as 32-bit words.
        info.codeSize = code.size() * sizeof(uint32_t);
        info.pCode = code.data();
        VkShaderModule module = VK_NULL_HANDLE;
        // Creating the module is enough for the layer to check its capabilities, so no pipeline is
        // needed. EXPECT lets the loop go on, and one run reports every program at fault;
        // destroying a null module is allowed.
        EXPECT_EQ(vkCreateShaderModule(context->device(), &info, nullptr, &module), VK_SUCCESS) << entry.path();
        vkDestroyShaderModule(context->device(), module, nullptr);
    }
}

}  // namespace
}  // namespace orvik::vulkan
