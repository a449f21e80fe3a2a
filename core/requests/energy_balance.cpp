#include "core/requests/energy_balance.h"

namespace orvik {

void check(const EnergyBalanceRequest& request, const SceneDescription& scene) {
    check_energy_balance_arguments({scene.n_primitives(), request.sw_albedos.shape});
}

}  // namespace orvik
