// A miss module that lacks the shadow miss.
#include "backends/optix/programs/program_api.h"

namespace {

struct NoParams {
    int unused;
};

}  // namespace

ORVIK_LAUNCH_PARAMS(NoParams);

ORVIK_PROGRAM(__miss__radiance) {}

ORVIK_PROGRAM_SET(ORVIK_PROGRAM_ENTRY(__miss__radiance));
