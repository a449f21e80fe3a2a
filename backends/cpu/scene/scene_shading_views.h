// Views of a scene's tables for the CPU shading library: the handful of
// pointers and counts that the material, emission and fluorescence functions
// read. A view borrows the tables and is valid while they are.
#pragma once

#include "core/shading/emission.h"
#include "core/shading/fluorescence.h"
#include "core/shading/material_tables.h"
#include "core/scene/scene_tables.h"

namespace orvik::embree {

// Returns the compiled material tables, textures, process StateFields, band
// count and band wavelengths of the scene's last build. The constant-profile
// shortcut is off (the compiled tables serve every material).
MaterialTablesView material_tables_view(const SceneTables& tables);

// Returns the sun, skies, repetition, measurement plane and scene box that
// photon emission reads.
EmissionSceneView emission_scene_view(const SceneTables& tables);

// Returns the per-primitive SIF spectra and the published SIF fields of the
// scene.
FluorescenceInputsView fluorescence_inputs_view(const SceneTables& tables);

}  // namespace orvik::embree
