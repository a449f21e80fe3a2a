// Views of an EmbreeSceneManager for the CPU shading library: the handful of
// pointers and counts that the material, emission and fluorescence functions
// read. A view borrows the scene's tables and is valid until the scene
// changes; kernels build one per run.
#pragma once

#include "backends/cpu/embree_scene_manager.h"
#include "backends/cpu/shading/emission.h"
#include "backends/cpu/shading/fluorescence.h"
#include "backends/cpu/shading/material_tables.h"

namespace orvik::embree {

// Returns the compiled material tables, textures, process StateFields, band
// count and band wavelengths of the scene's last build. The constant-profile
// shortcut is off (the compiled tables serve every material).
MaterialTablesView material_tables_view(const EmbreeSceneManager& scene);

// Returns the sun, skies, repetition, measurement plane and scene box that
// photon emission reads.
EmissionSceneView emission_scene_view(const EmbreeSceneManager& scene);

// Returns the per-primitive SIF spectra and the published SIF fields of the
// scene.
FluorescenceInputsView fluorescence_inputs_view(const EmbreeSceneManager& scene);

}  // namespace orvik::embree
