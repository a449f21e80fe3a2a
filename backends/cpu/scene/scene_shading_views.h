// Views of a scene's tables for the CPU shading library: the handful of
// pointers and counts that the material, emission and fluorescence functions
// read. A view borrows the tables and is valid while they are.
#pragma once

#include "core/diffuse_surface_table.h"
#include "core/shading/emission.h"
#include "core/shading/fluorescence.h"
#include "core/shading/material_tables.h"
#include "core/scene/scene_tables.h"

namespace orvik::embree {

// Returns the compiled material tables, textures, process StateFields, band
// count and band wavelengths of the scene's last build. The constant-profile
// shortcut is off (the compiled tables serve every material).
MaterialTablesView material_tables_view(const SceneTables& tables);

// A scene's tables for one run with its Lambertian and diffuse-transmitter
// surfaces resolved (resolve_diffuse_surfaces) and attached: what the run's
// kernels read. The scene's tables must outlive it.
class RunSceneTables {
public:
    explicit RunSceneTables(const SceneTables& scene);
    RunSceneTables(const RunSceneTables&) = delete;
    RunSceneTables& operator=(const RunSceneTables&) = delete;

    const SceneTables& tables() const { return tables_; }

private:
    DiffuseSurfaceTable diffuse_;
    SceneTables tables_;
};

// Returns the sun, skies, repetition, measurement plane and scene box that
// photon emission reads.
EmissionSceneView emission_scene_view(const SceneTables& tables);

// Returns the per-primitive SIF spectra and the published SIF fields of the
// scene.
FluorescenceInputsView fluorescence_inputs_view(const SceneTables& tables);

}  // namespace orvik::embree
