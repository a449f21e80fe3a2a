/*
 * Parses, names and compares field-program requirements and builds the keys of native programs. A
 * compiler record from make_field_program_requirements passes two tests: check_matches_native
 * demands equality with what the scene needs, and check_covered_by demands that a key from
 * make_native_program_key serves at least that much. The functions keep no state. Every refusal
 * leaves through throw_field_program_mismatch, so the first failing test decides the message.
 */
#include "core/field_program.h"

#include <cinttypes>
#include <cstdio>
#include <stdexcept>

namespace orvik::backend {
namespace {

// Workflow codes start at 1, so the name of code c is entry c - 1; "lidar", code 3, is entry 2.
// The order must follow FieldWorkflow.
constexpr const char* kWorkflowNames[] = {"optical_surface", "optical_flux",   "lidar",
                                          "thermal_surface", "energy_balance", "sif"};
// Kind codes start at 0 and index this table directly.
constexpr const char* kKindNames[] = {"constant", "sampled", "reconstructed", "state"};

// Lowercase hexadecimal without leading zeros, as the models reason prints masks.
std::string hex_text(std::uint64_t value) {
    // A 64-bit value has at most 16 hexadecimal digits, plus one byte for the terminator. The
    // value 31 gives "1f".
    char buffer[17];
    std::snprintf(buffer, sizeof(buffer), "%" PRIx64, value);
    return buffer;
}

// Per-kind coverage of the texture masks; value types, models and domains
// are the same for every kind.
struct KindCoverage {
    // Bit n of a mask stands for code n, so a mask of 3 covers codes 0 and 1, and 7 covers codes 0
    // to 2.
    std::uint64_t representations, mappings, filters, wraps, quantities;
    bool requires_footprint;
};

// Property quantity codes 1 to 13.
constexpr std::uint64_t kTexturedQuantities = 0x3FFE;

// Rows are indexed by FieldRequirementKind and must keep its order. Sampled and reconstructed
// differ only in representation bit 1, the bit that makes a scene's derived profile reconstructed.
constexpr KindCoverage kKindCoverage[] = {
    {0, 0, 0, 0, 0, false},                      // constant
    {1, 3, 7, 3, kTexturedQuantities, true},   // sampled
    {3, 3, 7, 3, kTexturedQuantities, true},   // reconstructed
    {0, 0, 0, 0, kTexturedQuantities, false},  // state
};

}  // namespace

void throw_field_program_mismatch(std::string_view reason) {
    // The view is copied into a std::string because the concatenation needs one; the exception
    // then owns its text and does not depend on the caller's buffer.
    throw std::runtime_error("Field program requirement mismatch: " + std::string(reason) +
                             ". No fallback was performed.");
}

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool lower = c >= 'a' && c <= 'f';
        const bool upper = c >= 'A' && c <= 'F';
        if (!digit && !lower && !upper) return false;
    }
    return true;
}

std::uint8_t parse_field_workflow(std::string_view text) {
    // The bound is the number of entries in kWorkflowNames and has to grow with it. Adding 1 to
    // the index keeps 0 free for "not set".
    for (std::uint8_t i = 0; i < 6; ++i) {
        if (text == kWorkflowNames[i]) return static_cast<std::uint8_t>(i + 1);
    }
    throw_field_program_mismatch("compiler supplied an unknown workflow '" + std::string(text) + "'");
}

std::uint8_t parse_field_requirement_kind(std::string_view text) {
    for (std::uint8_t i = 0; i < 4; ++i) {
        if (text == kKindNames[i]) return i;
    }
    throw_field_program_mismatch("compiler supplied an unknown profile '" + std::string(text) + "'");
}

const char* field_workflow_name(std::uint8_t workflow) {
    // The range test comes before the subtraction, since code 0 would otherwise index entry -1.
    return workflow >= 1 && workflow <= 6 ? kWorkflowNames[workflow - 1] : "unknown";
}

const char* field_requirement_kind_name(std::uint8_t kind) { return kind <= 3 ? kKindNames[kind] : "unknown"; }

FieldProgramRequirements make_field_program_requirements(
    std::string_view workflow, std::string_view profile, std::uint64_t value_types, std::uint64_t representations,
    std::uint64_t mappings, std::uint64_t filters, std::uint64_t wraps, std::uint64_t quantities, std::uint64_t models,
    std::uint64_t domains, bool requires_footprint, std::uint32_t semantic_version, std::string_view identity_sha256) {
    FieldProgramRequirements r;
    r.workflow = parse_field_workflow(workflow);
    r.profile = parse_field_requirement_kind(profile);
    r.value_types = value_types;
    r.representations = representations;
    r.mappings = mappings;
    r.filters = filters;
    r.wraps = wraps;
    r.quantities = quantities;
    r.models = models;
    r.domains = domains;
    r.requires_footprint = requires_footprint;
    r.semantic_version = semantic_version;
    r.identity_sha256 = identity_sha256;
    // The identity is tested last, so a bad workflow or profile name is reported ahead of a bad
    // identity.
    if (!is_sha256_hex(r.identity_sha256)) throw_field_program_mismatch("compiler requirement identity is not SHA-256");
    return r;
}

// Equality works in both directions: a compiler mask with a bit the scene does not use is refused
// just like one that lacks a bit. The identity of `native` is not compared, because a record
// derived from scene data has none.
void FieldProgramRequirements::check_matches_native(const FieldProgramRequirements& native) const {
    // Tested again here because the members are public, and a record that did not come from
    // make_field_program_requirements may hold an empty identity.
    if (!is_sha256_hex(identity_sha256)) throw_field_program_mismatch("compiler requirement identity is not SHA-256");
    if (workflow == kFieldWorkflowUnset) throw_field_program_mismatch("compiler workflow is unknown");
    if (workflow != native.workflow) throw_field_program_mismatch("compiler and native workflows differ");
    if (profile != native.profile) throw_field_program_mismatch("compiler and native minimum profiles differ");
    if (value_types != native.value_types) throw_field_program_mismatch("compiler and native Field value types differ");
    if (representations != native.representations) {
        throw_field_program_mismatch("compiler and native representations differ");
    }
    if (mappings != native.mappings) throw_field_program_mismatch("compiler and native mappings differ");
    if (filters != native.filters) throw_field_program_mismatch("compiler and native filters differ");
    if (wraps != native.wraps) throw_field_program_mismatch("compiler and native wraps differ");
    if (quantities != native.quantities) throw_field_program_mismatch("compiler and native quantities differ");
    // The only reason that prints its masks. A compiler mask with bits 0 and 4 against a native
    // mask with bit 0 reads expected=0x11, observed=0x1.
    if (models != native.models) {
        throw_field_program_mismatch("compiler and native Property models differ (expected=0x" + hex_text(models) +
                                     ", observed=0x" + hex_text(native.models) + ")");
    }
    if (domains != native.domains) throw_field_program_mismatch("compiler and native event domains differ");
    if (requires_footprint != native.requires_footprint) {
        throw_field_program_mismatch("compiler and native footprint requirements differ");
    }
    if (semantic_version != native.semantic_version) {
        throw_field_program_mismatch("compiler and native semantic versions differ");
    }
}

void FieldProgramRequirements::check_covered_by(const NativeProgramKey& key) const {
    const FieldProgramRequirements& k = key.coverage;
    if (k.workflow != workflow) throw_field_program_mismatch("selected artifact workflow does not cover request");
    // Kinds compare by order: a sampled request (1) accepts a reconstructed program (2), but not a
    // constant one (0). Passing this does not replace the mask tests below.
    if (k.profile < profile) throw_field_program_mismatch("selected artifact profile is too small");
    if (k.semantic_version != semantic_version) {
        throw_field_program_mismatch("selected artifact semantic version differs");
    }
    if (!is_sha256_hex(k.identity_sha256) || key.key.empty()) {
        throw_field_program_mismatch("selected artifact identity is incomplete");
    }
    // Every requested bit must be served; the key may cover more.
    const auto covers = [](std::uint64_t have, std::uint64_t need) { return (need & ~have) == 0; };
    // For need 5 and have 3, 5 & ~3 leaves bit 2 and the request is refused; with have 7 nothing
    // remains and it passes. The footprint flag follows the same rule: a program that handles
    // footprints also serves a request without one.
    const bool covered = covers(k.value_types, value_types) && covers(k.representations, representations) &&
                         covers(k.mappings, mappings) && covers(k.filters, filters) && covers(k.wraps, wraps) &&
                         covers(k.quantities, quantities) && covers(k.models, models) && covers(k.domains, domains) &&
                         (k.requires_footprint || !requires_footprint);
    if (!covered) throw_field_program_mismatch("selected artifact coverage is missing an exact requirement");
}

NativeProgramKey make_native_program_key(std::string_view backend, std::string_view program, std::uint8_t workflow,
                                         std::uint8_t kind, std::int32_t capacity,
                                         std::string_view source_identity_sha256) {
    if (backend.empty() || program.empty() || capacity <= 0) {
        throw_field_program_mismatch("native program key is incomplete");
    }
    if (workflow == kFieldWorkflowUnset) throw_field_program_mismatch("native program coverage workflow is unknown");
    if (!is_sha256_hex(source_identity_sha256)) {
        throw_field_program_mismatch("native artifact source identity is not SHA-256");
    }

    NativeProgramKey key;
    FieldProgramRequirements& c = key.coverage;
    c.workflow = workflow;
    c.profile = kind;
    // Every kind covers both value types and, below, both event domains, so these masks do not
    // depend on the table.
    c.value_types = 3;
    c.models = 31;  // Property model bits 0 to 4
    c.domains = 3;
    // The version is fixed, so check_covered_by refuses a compiler record that carries any version
    // but 1. It also ends the key text as "v1".
    c.semantic_version = 1;
    // A kind outside the table covers no texture input at all.
    if (kind <= kFieldKindState) {
        // The bound above protects this index. A larger kind keeps zero masks and appears as
        // "unknown" in the key text.
        const KindCoverage& t = kKindCoverage[kind];
        c.representations = t.representations;
        c.mappings = t.mappings;
        c.filters = t.filters;
        c.wraps = t.wraps;
        c.quantities = t.quantities;
        c.requires_footprint = t.requires_footprint;
    }
    c.identity_sha256 = source_identity_sha256;

    // Starting from a std::string makes each + a string concatenation rather than pointer
    // arithmetic. Backend "vulkan", program "scan", workflow 3, kind 1 and capacity 4 give
    // "vulkan:lidar:scan:sampled:4:v1".
    key.key = std::string(backend) + ":" + field_workflow_name(workflow) + ":" + std::string(program) + ":" +
              field_requirement_kind_name(kind) + ":" + std::to_string(capacity) + ":v" +
              std::to_string(c.semantic_version);
    return key;
}

}  // namespace orvik::backend
