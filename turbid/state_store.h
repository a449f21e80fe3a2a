// The TurbidStates published on a scene: states by state id and, per
// domain, the state last published for it. It fills with state
// publication; until then every store is empty. Copied whole to stage a
// change.
#pragma once

namespace orvik::turbid {

class TurbidStateStore {};

}  // namespace orvik::turbid
