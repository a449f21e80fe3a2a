/*
 * Tests how a compiler's requirements on field inputs are matched with native programs. Names are
 * parsed into small codes, a record combines those codes with bit masks and a SHA-256 text, and a
 * program key combines a readable text with the coverage of an artifact. check_matches_native asks
 * that two records agree, while check_covered_by asks only that a key include what the record
 * needs. Refusals are compared by their exact reason, and inputs with several faults fix which one
 * is reported first.
 */
#include "core/field_program.h"

#include "tests/support/field_program_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace orvik::backend;
using orvik::test::expect_mismatch;
using orvik::test::kCpuSource;
using orvik::test::kIdentity;

// A constant optical-surface record that a plain Lambertian mesh scene derives.
FieldProgramRequirements constant_surface_record() {
    // After the two names come value types, representations, mappings, filters, wraps and
    // quantities, all 0, then models 1, domains 1, no footprint and semantic version 1. Tests
    // below change single fields of this record, so a new value here can turn one of their edits
    // into no change at all.
    return make_field_program_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, false, 1, kIdentity);
}

TEST(FieldProgramNames, WorkflowAndKindTexts) {
    // Workflow codes start at 1, so the text for a code sits at index code - 1. Codes 0 and 7 lie
    // just outside the range and print "unknown" instead of failing.
    const char* workflows[] = {"optical_surface", "optical_flux", "lidar", "thermal_surface", "energy_balance", "sif"};
    for (std::uint8_t code = 1; code <= 6; ++code) {
        EXPECT_EQ(parse_field_workflow(workflows[code - 1]), code);
        EXPECT_STREQ(field_workflow_name(code), workflows[code - 1]);
    }
    EXPECT_STREQ(field_workflow_name(0), "unknown");
    EXPECT_STREQ(field_workflow_name(7), "unknown");

    // Kind codes start at 0 and index the table directly. Their order carries meaning:
    // check_covered_by refuses an artifact whose kind is lower than the record's.
    const char* kinds[] = {"constant", "sampled", "reconstructed", "state"};
    for (std::uint8_t code = 0; code <= 3; ++code) {
        EXPECT_EQ(parse_field_requirement_kind(kinds[code]), code);
        EXPECT_STREQ(field_requirement_kind_name(code), kinds[code]);
    }
    EXPECT_STREQ(field_requirement_kind_name(4), "unknown");
}

// A valid text has exactly 64 hexadecimal digits. The last three rows have the right length and
// one bad final character. The NUL is added through std::string(1, '\0') because appending the
// literal "\0" would add nothing and leave 63 characters.
TEST(FieldProgramNames, IsSha256Hex) {
    const struct {
        std::string text;
        bool expected;
    } cases[] = {
        {std::string(64, '0'), true},
        {std::string(64, 'f'), true},
        {std::string(64, 'F'), true},  // either letter case
        {kCpuSource, true},
        {std::string(63, 'a'), false},
        {std::string(65, 'a'), false},
        {"", false},
        {std::string(63, 'a') + "g", false},
        {std::string(63, 'a') + " ", false},
        {std::string(63, 'a') + std::string(1, '\0'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_sha256_hex(c.text), c.expected) << '"' << c.text << '"';
}

TEST(MakeFieldProgramRequirements, CopiesEveryField) {
    const std::string upper(64, 'A');
    // The numeric arguments are all different, so two fields swapped on the way into the record
    // would show up as a wrong value.
    const FieldProgramRequirements r =
        make_field_program_requirements("sif", "reconstructed", 1, 2, 3, 4, 5, 6, 7, 8, true, 9, upper);
    EXPECT_EQ(r.workflow, kFieldWorkflowSif);
    EXPECT_EQ(r.profile, kFieldKindReconstructed);
    EXPECT_EQ(r.value_types, 1u);
    EXPECT_EQ(r.representations, 2u);
    EXPECT_EQ(r.mappings, 3u);
    EXPECT_EQ(r.filters, 4u);
    EXPECT_EQ(r.wraps, 5u);
    EXPECT_EQ(r.quantities, 6u);
    EXPECT_EQ(r.models, 7u);
    EXPECT_EQ(r.domains, 8u);
    EXPECT_TRUE(r.requires_footprint);
    EXPECT_EQ(r.semantic_version, 9u);
    EXPECT_EQ(r.identity_sha256, upper);  // kept as given, not lower-cased
}

// Names must match exactly: a capital letter or a trailing space is enough for a refusal.
// "unknown" is what the name function prints for a bad code, but it is not accepted as input.
TEST(MakeFieldProgramRequirements, RefusalsInCheckOrder) {
    const struct {
        const char* workflow;
        const char* profile;
        std::string identity;
        std::string reason;
    } cases[] = {
        {"Optical_surface", "constant", kIdentity, "compiler supplied an unknown workflow 'Optical_surface'"},
        {"optical_surface ", "constant", kIdentity, "compiler supplied an unknown workflow 'optical_surface '"},
        {"", "constant", kIdentity, "compiler supplied an unknown workflow ''"},
        {"optical_surface", "Constant", kIdentity, "compiler supplied an unknown profile 'Constant'"},
        {"optical_surface", "unknown", kIdentity, "compiler supplied an unknown profile 'unknown'"},
        {"optical_surface", "constant", std::string(63, 'a'), "compiler requirement identity is not SHA-256"},
        {"optical_surface", "constant", std::string(65, 'a'), "compiler requirement identity is not SHA-256"},
        {"optical_surface", "constant", std::string(63, 'a') + "z", "compiler requirement identity is not SHA-256"},
        // The workflow is checked before the profile, the profile before the identity.
        {"bad", "bad", "", "compiler supplied an unknown workflow 'bad'"},
        {"lidar", "bad", "", "compiler supplied an unknown profile 'bad'"},
    };
    for (const auto& c : cases) {
        // expect_mismatch is called from the same place for each row, so the trace is what tells
        // which row failed.
        SCOPED_TRACE(c.reason);
        expect_mismatch(
            [&] {
                make_field_program_requirements(c.workflow, c.profile, 0, 0, 0, 0, 0, 0, 1, 1, false, 1, c.identity);
            },
            c.reason);
    }
}

TEST(CheckMatchesNative, EqualRecordsMatch) {
    const FieldProgramRequirements r = constant_surface_record();
    FieldProgramRequirements native = r;
    // The native side may lack a hash and still match. The compiler side may not: the first row of
    // the next table refuses a malformed one.
    native.identity_sha256.clear();  // native records carry no identity
    EXPECT_NO_THROW(r.check_matches_native(native));
}

// Each case changes one field of the compiler record; the reason names it.
TEST(CheckMatchesNative, EachFieldHasItsReason) {
    using Edit = std::function<void(FieldProgramRequirements&)>;
    // The workflow has two reasons. Code 0 also differs from the native record but is reported as
    // unknown, so validity is checked before equality; the lidar code is valid and is reported as
    // a difference.
    const struct {
        Edit edit;
        std::string reason;
    } cases[] = {
        {[](auto& r) { r.identity_sha256 = "abc"; }, "compiler requirement identity is not SHA-256"},
        {[](auto& r) { r.workflow = 0; }, "compiler workflow is unknown"},
        {[](auto& r) { r.workflow = kFieldWorkflowLidar; }, "compiler and native workflows differ"},
        {[](auto& r) { r.profile = kFieldKindState; }, "compiler and native minimum profiles differ"},
        {[](auto& r) { r.value_types = 2; }, "compiler and native Field value types differ"},
        {[](auto& r) { r.representations = 1; }, "compiler and native representations differ"},
        {[](auto& r) { r.mappings = 1; }, "compiler and native mappings differ"},
        {[](auto& r) { r.filters = 1; }, "compiler and native filters differ"},
        {[](auto& r) { r.wraps = 1; }, "compiler and native wraps differ"},
        {[](auto& r) { r.quantities = 2; }, "compiler and native quantities differ"},
        {[](auto& r) { r.models = 3; }, "compiler and native Property models differ (expected=0x3, observed=0x1)"},
        {[](auto& r) { r.domains = 3; }, "compiler and native event domains differ"},
        {[](auto& r) { r.requires_footprint = true; }, "compiler and native footprint requirements differ"},
        {[](auto& r) { r.semantic_version = 2; }, "compiler and native semantic versions differ"},
    };
    const FieldProgramRequirements native = constant_surface_record();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // The compiler record is rebuilt for each row, because an edit left over from an earlier
        // row could be reported in place of the current one.
        FieldProgramRequirements compiler = constant_surface_record();
        c.edit(compiler);
        expect_mismatch([&] { compiler.check_matches_native(native); }, c.reason);
    }
}

TEST(CheckMatchesNative, FirstDifferenceInFixedOrderWins) {
    FieldProgramRequirements compiler = constant_surface_record();
    // The fields are set in the reverse of the order in which they are reported. Mappings is
    // assigned last and still wins, ahead of domains and the semantic version.
    compiler.semantic_version = 2;
    compiler.domains = 3;
    compiler.mappings = 1;
    expect_mismatch([&] { compiler.check_matches_native(constant_surface_record()); },
                    "compiler and native mappings differ");
}

TEST(CheckMatchesNative, ModelsReasonPrintsLowercaseHexWithoutLeadingZeros) {
    FieldProgramRequirements compiler = constant_surface_record();
    FieldProgramRequirements native = compiler;
    // The compiler's mask is printed as expected and the native one as observed. 18 is 16 + 2,
    // which is 0x12.
    compiler.models = 3;
    native.models = 18;  // RPV (bit 1) and water (bit 4)
    expect_mismatch([&] { compiler.check_matches_native(native); },
                    "compiler and native Property models differ (expected=0x3, observed=0x12)");
    // This mask needs all 16 hexadecimal digits, so formatting through a 32-bit type would lose
    // its upper half. Zero must still print one digit although leading zeros are dropped.
    compiler.models = 0xABCDEF0123456789ull;
    native.models = 0;
    expect_mismatch([&] { compiler.check_matches_native(native); },
                    "compiler and native Property models differ (expected=0xabcdef0123456789, observed=0x0)");
}

// The key text reads backend, workflow, program, kind, capacity and "v1". The workflow stands
// before the program there, although the arguments come the other way round.
TEST(MakeNativeProgramKey, KeyTextAndIdentity) {
    const NativeProgramKey k =
        make_native_program_key("embree", "mesh", kFieldWorkflowOpticalSurface, kFieldKindConstant, 2500, kCpuSource);
    EXPECT_EQ(k.key, "embree:optical_surface:mesh:constant:2500:v1");
    EXPECT_EQ(k.coverage.identity_sha256, kCpuSource);
    EXPECT_EQ(make_native_program_key("optix", "turbid", kFieldWorkflowSif, kFieldKindSampled, 128, kCpuSource).key,
              "optix:sif:turbid:sampled:128:v1");
    // A kind outside the table prints "unknown" and covers no texture input.
    const NativeProgramKey odd = make_native_program_key("vulkan", "mesh", 2, 9, 7, kCpuSource);
    // Kind 9 is printed and not refused, whereas an unknown workflow makes the same function fail.
    EXPECT_EQ(odd.key, "vulkan:optical_flux:mesh:unknown:7:v1");
    EXPECT_EQ(odd.coverage.quantities, 0u);
}

TEST(MakeNativeProgramKey, CoverageByKind) {
    // The masks do not simply grow with the kind. Reconstructed adds representation bit 1 to the
    // sampled mask, 1 | 2 = 3, but state, the highest kind, covers no representation, mapping,
    // filter, wrap or footprint. 0x3FFE sets bits 1 to 13 and leaves bit 0 clear.
    const struct {
        std::uint8_t kind;
        std::uint64_t representations, mappings, filters, wraps, quantities;
        bool footprint;
    } cases[] = {
        {kFieldKindConstant, 0, 0, 0, 0, 0, false},
        {kFieldKindSampled, 1, 3, 7, 3, 0x3FFE, true},
        {kFieldKindReconstructed, 3, 3, 7, 3, 0x3FFE, true},
        {kFieldKindState, 0, 0, 0, 0, 0x3FFE, false},
    };
    for (const auto& c : cases) {
        // std::uint8_t would be streamed as a character, and these codes are not printable, hence
        // the conversion to int.
        SCOPED_TRACE(int(c.kind));
        const FieldProgramRequirements k =
            make_native_program_key("embree", "mesh", kFieldWorkflowLidar, c.kind, 1, kCpuSource).coverage;
        EXPECT_EQ(k.workflow, kFieldWorkflowLidar);
        EXPECT_EQ(k.profile, c.kind);
        // Value types, models, domains and the semantic version are the same for the four kinds;
        // only the masks that follow them vary.
        EXPECT_EQ(k.value_types, 3u);
        EXPECT_EQ(k.models, 31u);
        EXPECT_EQ(k.domains, 3u);
        EXPECT_EQ(k.semantic_version, 1u);
        EXPECT_EQ(k.representations, c.representations);
        EXPECT_EQ(k.mappings, c.mappings);
        EXPECT_EQ(k.filters, c.filters);
        EXPECT_EQ(k.wraps, c.wraps);
        EXPECT_EQ(k.quantities, c.quantities);
        EXPECT_EQ(k.requires_footprint, c.footprint);
    }
}

TEST(MakeNativeProgramKey, RefusalsInCheckOrder) {
    // Completeness comes first: both names must be non-empty and the capacity positive. The row
    // with workflow 0, capacity 0 and no source is therefore "incomplete". With capacity 2500 the
    // same row fails on the workflow, and with a valid workflow on the source hash, which
    // kCpuSource + "0" breaks with a 65th digit.
    const struct {
        const char* backend;
        const char* program;
        std::uint8_t workflow;
        std::int32_t capacity;
        std::string source;
        std::string reason;
    } cases[] = {
        {"", "mesh", 1, 2500, kCpuSource, "native program key is incomplete"},
        {"embree", "", 1, 2500, kCpuSource, "native program key is incomplete"},
        {"embree", "mesh", 1, 0, kCpuSource, "native program key is incomplete"},
        {"embree", "mesh", 1, -1, kCpuSource, "native program key is incomplete"},
        {"embree", "mesh", 0, 0, "", "native program key is incomplete"},
        {"embree", "mesh", 0, 2500, "", "native program coverage workflow is unknown"},
        {"embree", "mesh", 1, 2500, "", "native artifact source identity is not SHA-256"},
        {"embree", "mesh", 1, 2500, kCpuSource + "0", "native artifact source identity is not SHA-256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        expect_mismatch([&] { make_native_program_key(c.backend, c.program, c.workflow, 0, c.capacity, c.source); },
                        c.reason);
    }
}

TEST(CheckCoveredBy, KeyOfTheCompilersKindCoversItsRecord) {
    // These masks equal the full coverage of a reconstructed key, 0x3FFE and 31 included, so the
    // record uses all that the key offers. Coverage has to accept equality, not just a smaller
    // need.
    const FieldProgramRequirements compiler = make_field_program_requirements(
        "optical_surface", "reconstructed", 3, 3, 3, 7, 3, 0x3FFE, 31, 3, true, 1, kIdentity);
    const NativeProgramKey k =
        make_native_program_key("embree", "mesh", compiler.workflow, compiler.profile, 2500, kCpuSource);
    EXPECT_NO_THROW(compiler.check_covered_by(k));
}

TEST(CheckCoveredBy, RefusalsInCheckOrder) {
    using Edit = std::function<void(FieldProgramRequirements&, NativeProgramKey&)>;
    // The unedited pair is accepted, so each row fails through its edit alone. The values 32 for
    // models, 4 for domains and 4 for value types are the first bits outside the covered masks 31,
    // 3 and 3. Coverage is a test of bits: a record that needs one bit more is refused even if the
    // rest fits.
    const struct {
        Edit edit;
        std::string reason;
    } cases[] = {
        {[](auto&, auto& k) { k.coverage.workflow = kFieldWorkflowSif; },
         "selected artifact workflow does not cover request"},
        {[](auto& r, auto&) { r.profile = kFieldKindSampled; }, "selected artifact profile is too small"},
        {[](auto& r, auto&) { r.semantic_version = 2; }, "selected artifact semantic version differs"},
        {[](auto&, auto& k) { k.coverage.identity_sha256 = "x"; }, "selected artifact identity is incomplete"},
        {[](auto&, auto& k) { k.key.clear(); }, "selected artifact identity is incomplete"},
        // A constant program covers no textured quantity.
        {[](auto& r, auto&) { r.quantities = 2; }, "selected artifact coverage is missing an exact requirement"},
        {[](auto& r, auto&) { r.models = 32; }, "selected artifact coverage is missing an exact requirement"},
        {[](auto& r, auto&) { r.domains = 4; }, "selected artifact coverage is missing an exact requirement"},
        {[](auto& r, auto&) { r.value_types = 4; }, "selected artifact coverage is missing an exact requirement"},
        {[](auto& r, auto&) { r.requires_footprint = true; },
         "selected artifact coverage is missing an exact requirement"},
        // Order: the workflow goes before a profile that is also too small.
        {[](auto& r, auto& k) {
             r.profile = kFieldKindState;
             k.coverage.workflow = kFieldWorkflowLidar;
         },
         "selected artifact workflow does not cover request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // Both sides are rebuilt for each row, since an edit may change the record, the key or
        // both.
        FieldProgramRequirements compiler = constant_surface_record();
        NativeProgramKey key = make_native_program_key("embree", "mesh", kFieldWorkflowOpticalSurface,
                                                       kFieldKindConstant, 2500, kCpuSource);
        c.edit(compiler, key);
        expect_mismatch([&] { compiler.check_covered_by(key); }, c.reason);
    }
}

// This holds because the constant record asks for no texture input. A higher kind alone is not
// enough: a record that requires a footprint would be refused by a state key, whose coverage has
// none.
TEST(CheckCoveredBy, HigherKindCoversLowerProfile) {
    const FieldProgramRequirements compiler = constant_surface_record();
    for (std::uint8_t kind = kFieldKindConstant; kind <= kFieldKindState; ++kind) {
        const NativeProgramKey k = make_native_program_key("embree", "mesh", compiler.workflow, kind, 1, kCpuSource);
        EXPECT_NO_THROW(compiler.check_covered_by(k)) << int(kind);
    }
}

}  // namespace
