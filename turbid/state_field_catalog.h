// The StateField publications of the states in a scene's TurbidStateStore,
// rebuilt from the store at every domain and state commit. It fills with
// state publication; until then every catalogue is empty.
#pragma once

namespace orvik::turbid {

class StateFieldCatalog {};

}  // namespace orvik::turbid
