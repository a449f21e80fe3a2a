// The hooks with which the CPU executors run the closure drivers
// (physiology/plant_closures.h): the energy-balance transport for shortwave
// and longwave, the scene's primitive temperatures, and parallel loops for the
// fixed-energy and physiology solves. Elements are the scene's primitives.
// They read and write the scene description only; the transport, which
// traces rays, is the caller's.
#pragma once

#include "core/energy_balance_records.h"
#include "core/requests/energy_balance.h"
#include "core/scene/scene_description.h"
#include "physiology/closure_scene.h"
#include "physiology/plant_closures.h"

#include <functional>
#include <span>
#include <utility>

namespace orvik::embree {

// The energy-balance transport of the scene the closures run on.
using EnergyBalanceTransport = std::function<MultibandEnergyBalanceResult(const EnergyBalanceRequest&)>;

// What both drivers need of the scene: its temperatures and a longwave
// exchange weighted by the request's emissivity and sidedness.
class CpuClosureHooks {
public:
    CpuClosureHooks(SceneDescription& scene, EnergyBalanceTransport transport, physiology::F32Span emissivity,
                    physiology::F32Span sidedness, std::int32_t n_samples, float sky_lw_radiance)
        : scene_(scene), transport_(std::move(transport)), emissivity_(emissivity), sidedness_(sidedness),
          n_samples_(n_samples), sky_lw_radiance_(sky_lw_radiance) {}

    // Publishes the temperatures (K) as the scene's primitive temperatures
    // (slot 0) and rewrites its StateField binding rows.
    void set_element_temperatures(std::span<const float> temperature);
    // Sets the state's temperatures, transports longwave from the sky and
    // the primitives (the default team) and weights it per element.
    void exchange_longwave(physiology::LongwaveExchange& state);

protected:
    // Runs the scene's energy-balance transport.
    MultibandEnergyBalanceResult transport(const EnergyBalanceRequest& request) const { return transport_(request); }

    SceneDescription& scene_;

private:
    EnergyBalanceTransport transport_;
    physiology::F32Span emissivity_;
    physiology::F32Span sidedness_;
    std::int32_t n_samples_;
    float sky_lw_radiance_;
};

class CpuEnergyBalanceHooks : public CpuClosureHooks {
public:
    CpuEnergyBalanceHooks(SceneDescription& scene, EnergyBalanceTransport transport,
                          const physiology::EnergyBalanceProcessRequest& request)
        : CpuClosureHooks(scene, std::move(transport), request.emissivity, request.sidedness, request.n_samples,
                          request.sky_lw_radiance),
          request_(request) {}

    MultibandEnergyBalanceResult shortwave_radiation(const EnergyBalanceRequest& request) const {
        return transport(request);
    }
    physiology::FixedEnergyResult solve_fixed_energy(std::span<const float> temperature,
                                                     std::span<const float> absorbed_shortwave,
                                                     std::span<const float> absorbed_longwave, bool solve) const;

private:
    const physiology::EnergyBalanceProcessRequest& request_;
};

class CpuPhotosynthesisHooks : public CpuClosureHooks {
public:
    CpuPhotosynthesisHooks(SceneDescription& scene, EnergyBalanceTransport transport,
                           const physiology::DynamicPhotosynthesisRequest& request)
        : CpuClosureHooks(scene, std::move(transport), request.emissivity, request.sidedness, request.n_samples,
                          request.sky_lw_radiance) {}

    // The CPU physiology solver.
    physiology::PhysiologyResult solve_physiology(const physiology::PhysiologyRequest& request) const;
};

// The fixed-energy solve of every element (a parallel loop): active
// elements solve their leaf energy balance from `temperature` (K) with the
// request's Newton controls, or, without `solve`, evaluate it there; inactive
// ones keep their temperature with zero fluxes and converged 0. Every vector
// of the result is filled. Throws std::invalid_argument "energy balance
// n_elements must be positive".
physiology::FixedEnergyResult solve_fixed_energy(const physiology::EnergyBalanceProcessRequest& request,
                                                 std::span<const float> temperature,
                                                 std::span<const float> absorbed_shortwave,
                                                 std::span<const float> absorbed_longwave, bool solve);

using physiology::run_closure_on_scene;

}  // namespace orvik::embree
