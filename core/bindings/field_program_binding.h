// The scene-manager method set_field_program_requirements, written once for
// every scene-manager class.
//
// A scene manager exposes its compiler requirements as
// `backend::FieldProgramState& field_program_state()`; all validation lives
// in FieldProgramState::set_requirements.
#pragma once

#include "core/bindings/scene_caller.h"
#include "core/field_program_native.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace orvik::bindings {

// Builds the compiler record and stores it on the scene, replacing an
// earlier one; on a refusal (the mismatch errors of the record) the scene is
// unchanged. Returns nothing.
template <class Scene>
void set_field_program_requirements(Scene& scene, const std::string& workflow, const std::string& profile,
                                    std::uint64_t value_types, std::uint64_t representations, std::uint64_t mappings,
                                    std::uint64_t filters, std::uint64_t wraps, std::uint64_t quantities,
                                    std::uint64_t models, std::uint64_t domains, bool requires_footprint,
                                    std::uint32_t semantic_version, const std::string& identity_sha256) {
    scene.field_program_state().set_requirements(workflow, profile, value_types, representations, mappings, filters,
                                                 wraps, quantities, models, domains, requires_footprint,
                                                 semantic_version, identity_sha256);
}

// Registers set_field_program_requirements on a scene-manager class: thirteen
// keyword arguments, no defaults, result None.
template <class Class>
void def_set_field_program_requirements(Class& cls) {
    using Scene = typename Class::type;
    namespace py = pybind11;
    def_scene_member(cls, "set_field_program_requirements", &set_field_program_requirements<Scene>, py::arg("workflow"),
                     py::arg("profile"), py::arg("value_types"), py::arg("representations"), py::arg("mappings"),
                     py::arg("filters"), py::arg("wraps"), py::arg("quantities"), py::arg("models"), py::arg("domains"),
                     py::arg("requires_footprint"), py::arg("semantic_version"), py::arg("identity_sha256"));
}

}  // namespace orvik::bindings
