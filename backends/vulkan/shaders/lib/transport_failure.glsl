// The failure codes of a transport status word, the twin of
// core/transport_failure.h.
#ifndef ORVIK_LIB_TRANSPORT_FAILURE_GLSL
#define ORVIK_LIB_TRANSPORT_FAILURE_GLSL

const uint kFailureBoundaryQueryCapacity = 1u;
const uint kFailureActiveRegionCapacity = 2u;
const uint kFailureBoundaryTraversalLimit = 4u;
const uint kFailureOverlappingHomogeneousVegetation = 8u;
const uint kTransportInvalidIndex = 65536u;

#endif
