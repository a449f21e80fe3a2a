// The TurbidFields built on a scene's published states, by field id. It
// fills with field builds; until then every registry is empty. Copied whole
// to stage a change.
#pragma once

namespace orvik::turbid {

class TurbidFieldRegistry {};

}  // namespace orvik::turbid
