// The warning of an optical run over surfaces it does not shade: a numbered
// material type (0, 1, 13) renders black, which a result alone would not
// show, so the run returns its result and says so.
#pragma once

#include "core/scene/scene_description.h"

namespace orvik::bindings {

// The light a run scatters from the scene's surfaces: sunlight and skylight,
// or the scene's own mode (an image or BRF run carries the scene's thermal
// emission in thermal mode, which the numbered type 0 serves).
enum class RunLight { shortwave, scene_mode };

// Warns (UserWarning), once, with the scene's unshaded_surface_warning when
// it has one and the run carries shortwave light. Call it with the
// interpreter lock held, after the run has returned: a refused run does not
// warn. A warning the caller turned into an error raises it.
void warn_unshaded_surfaces(const SceneDescription& scene, RunLight light = RunLight::shortwave);

}  // namespace orvik::bindings
