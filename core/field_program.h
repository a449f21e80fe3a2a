// Field-program requirements and native program keys.
//
// The Python side compiles a field program for each scene and hands the scene
// a summary of what it needs (FieldProgramRequirements). Before a native
// program runs, the backend derives the same summary from its own scene data,
// requires both to be equal, and requires the program it is about to run
// (NativeProgramKey) to cover them. Nothing is adapted: every mismatch throws
// std::runtime_error "Field program requirement mismatch: <reason>. No
// fallback was performed.".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::backend {

// Workflow codes of a field program; 0 means "not set" and is never parsed.
enum FieldWorkflow : std::uint8_t {
    kFieldWorkflowUnset = 0,
    kFieldWorkflowOpticalSurface = 1,
    kFieldWorkflowOpticalFlux = 2,
    kFieldWorkflowLidar = 3,
    kFieldWorkflowThermalSurface = 4,
    kFieldWorkflowEnergyBalance = 5,
    kFieldWorkflowSif = 6,
};

// Requirement kinds, ordered: a program of kind k serves every profile <= k.
enum FieldRequirementKind : std::uint8_t {
    kFieldKindConstant = 0,
    kFieldKindSampled = 1,
    kFieldKindReconstructed = 2,
    kFieldKindState = 3,
};

struct NativeProgramKey;

// What a compiled field program needs of a workflow, or (inside a
// NativeProgramKey) what a native program covers.
struct FieldProgramRequirements {
    std::uint8_t workflow = kFieldWorkflowUnset;
    std::uint8_t profile = kFieldKindConstant;  // minimum requirement kind
    std::uint64_t value_types = 0;                 // bit 0 scalar (temperature), bit 1 spectral
    std::uint64_t representations = 0;             // bit per texture encoding
    std::uint64_t mappings = 0;                    // bit per texture mapping
    std::uint64_t filters = 0;                     // bit per texture filter
    std::uint64_t wraps = 0;                       // bit per texture wrap mode
    std::uint64_t quantities = 0;                  // bit per textured Property quantity
    std::uint64_t models = 0;                      // bit per Property model
    std::uint64_t domains = 0;                     // bit 0 surface events, bit 1 volume events
    bool requires_footprint = false;               // texture filtering needs a ray footprint
    std::uint32_t semantic_version = 1;
    std::string identity_sha256;  // compiler: field-program identity; key: program source identity

    // Returns nothing; throws the mismatch error with the first of the
    // ordered reasons on which this compiler record differs from `native`.
    void check_matches_native(const FieldProgramRequirements& native) const;

    // Returns nothing; throws the mismatch error with the first of the
    // ordered reasons why `key` does not cover this compiler record.
    void check_covered_by(const NativeProgramKey& key) const;
};

// A native program: what it covers, its source identity (in
// coverage.identity_sha256) and its key text
// "backend:workflow:program:kind:capacity:v<version>".
struct NativeProgramKey {
    FieldProgramRequirements coverage;
    std::string key;
};

// The outcome of choosing a native program for a run.
struct FieldProgramSelection {
    bool selected = false;
    FieldProgramRequirements compiler;  // copy of the scene's compiler record
    NativeProgramKey program;           // the chosen program
};

// Throws std::runtime_error "Field program requirement mismatch: " + reason +
// ". No fallback was performed."; never returns.
[[noreturn]] void throw_field_program_mismatch(std::string_view reason);

// True when `text` is exactly 64 hexadecimal digits (either letter case).
bool is_sha256_hex(std::string_view text);

// The workflow code (1 to 6) of an exact, case-sensitive workflow name;
// throws the mismatch "compiler supplied an unknown workflow '<text>'" otherwise.
std::uint8_t parse_field_workflow(std::string_view text);

// The kind code (0 to 3) of an exact kind name; throws the mismatch
// "compiler supplied an unknown profile '<text>'" otherwise.
std::uint8_t parse_field_requirement_kind(std::string_view text);

// The name of a workflow code, "unknown" outside 1 to 6.
const char* field_workflow_name(std::uint8_t workflow);

// The name of a kind code, "unknown" outside 0 to 3.
const char* field_requirement_kind_name(std::uint8_t kind);

// The compiler's record from its Python-side texts and masks: parses the
// workflow, then the profile, copies the rest and requires a SHA-256
// identity; throws the mismatch error otherwise.
FieldProgramRequirements make_field_program_requirements(
    std::string_view workflow, std::string_view profile, std::uint64_t value_types, std::uint64_t representations,
    std::uint64_t mappings, std::uint64_t filters, std::uint64_t wraps, std::uint64_t quantities, std::uint64_t models,
    std::uint64_t domains, bool requires_footprint, std::uint32_t semantic_version, std::string_view identity_sha256);

// The key of a native program with the standard coverage of its kind;
// throws the mismatch error when the backend or program name is empty, the
// capacity not positive, the workflow 0 or the source identity not SHA-256.
NativeProgramKey make_native_program_key(std::string_view backend, std::string_view program, std::uint8_t workflow,
                                         std::uint8_t kind, std::int32_t capacity,
                                         std::string_view source_identity_sha256);

}  // namespace orvik::backend
