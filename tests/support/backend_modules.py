"""Imports of the backend modules for tests."""

import hashlib
import importlib
import pathlib

import pytest


def import_backend(name):
    """Imports a backend module, or skips when this build does not have it."""
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError:
        if name == "_trace_nv":
            pytest.skip("_trace_nv was not built: no CUDA toolkit on this machine")
        raise


# The transport modes each backend module offers, by entry point: a module
# function taking the scene first, or else a method of the scene. A backend
# joins the cross-backend tests by adding its entry here. "camera_turbid" is
# the camera through optical turbid media; "flux_map" an irradiance-map run
# read for its downwelling and upwelling maps only, "forward_brf" a forward
# run read for its grid, BRF and albedo only (records every photon backend
# carries, where "flux" and "forward" read the CPU's larger ones); "lidar" the
# point clouds and waveforms, "closest" the closest-hit batch.
# "flux_tallies" and "forward_tallies" are the photon runs of every module
# read for their absorbed, escaped and incident tallies (the forward run
# called by keyword: the modules order its arguments differently), and
# "four_component" the sunlit and shaded classes of a first hit,
# "leaf_transfer" the Turbid leaf reverse transfer of caller-given samples.
BACKEND_MODES = {
    "_trace_cpu": {
        "camera": "simulate_cpu",
        "camera_turbid": "simulate_cpu",
        "brf": "simulate_brf_cpu",
        "forward": "simulate_forward_cpu",
        "flux": "simulate_flux_cpu",
        "flux_map": "simulate_flux_cpu",
        "forward_brf": "simulate_forward_cpu",
        "energy_balance": "run_energy_balance_cpu",
        "radiation_field": "run_energy_balance_multiband_cpu",
        "lidar": "simulate_lidar_cpu",
        "closest": "trace_closest",
        "flux_tallies": "simulate_flux_cpu",
        "forward_tallies": "simulate_forward_cpu",
        "four_component": "simulate_four_component_cpu",
        "microwave_models": "_evaluate_microwave_soil_reflectivity",
        "leaf_physiology": "solve_physiology_cpu",
        "energy_balance_process": "execute_energy_balance_process_cpu",
        "dynamic_photosynthesis": "execute_photosynthesis_process_dynamic_cpu",
        "turbid_radiation": "_execute_turbid_radiation_field_embree",
        "turbid_energy_balance": "_execute_turbid_energy_balance_embree",
        "joint": "_execute_joint_thermo_physiology_embree",
        "leaf_transfer": "run_turbid_leaf_rrt_cpu",
    },
    # Its scenes come from the same builders (scenes.new_scene); a mode joins
    # each table with its programs.
    "_trace_vk": {
        "camera": "simulate_backward",
        "camera_turbid": "simulate_backward",
        "lidar": "simulate_lidar",
        "closest": "trace_closest",
        "brf": "simulate_brf",
        "energy_balance": "run_energy_balance_gpu",
        "radiation_field": "run_energy_balance_multiband_gpu",
        "flux_tallies": "simulate_flux",
        "forward_tallies": "simulate_forward_radiation",
        "four_component": "simulate_four_component",
        "microwave_models": "_evaluate_microwave_soil_reflectivity",
        "microwave_wavefront": "run_microwave_wavefront",
        "leaf_physiology": "solve_physiology_vulkan",
        "energy_balance_process": "execute_energy_balance_process_vulkan",
        "dynamic_photosynthesis": "execute_photosynthesis_process_dynamic_vulkan",
        "turbid_radiation": "_execute_turbid_radiation_field_vulkan",
        "turbid_energy_balance": "_execute_turbid_energy_balance_vulkan",
        "joint": "_execute_joint_thermo_physiology_vulkan",
        "leaf_transfer": "run_turbid_leaf_rrt_gpu",
    },
    # Methods of a Simulator; the cases run on the host-emulation build in a
    # child process (nv_emulation.EmulatedBackend).
    "_trace_nv": {
        "camera": "simulate",
        "camera_turbid": "simulate",
        "energy_balance": "run_energy_balance",
        "radiation_field": "run_energy_balance_multiband",
        "flux_map": "simulate_flux",
        "forward_brf": "simulate_forward",
        "lidar": "simulate_lidar",
        "flux_tallies": "simulate_flux",
        "forward_tallies": "simulate_forward",
        "four_component": "simulate_four_component",
        "microwave_models": "_evaluate_microwave_soil_reflectivity",
        "microwave_image": "simulate_microwave",
        "radar_image": "simulate_active_microwave",
        "leaf_physiology": "solve_physiology_optix",
        "energy_balance_process": "execute_energy_balance_process_optix",
        "dynamic_photosynthesis": "execute_photosynthesis_process_dynamic_optix",
        "turbid_radiation": "_execute_turbid_radiation_field_optix",
        "turbid_energy_balance": "_execute_turbid_energy_balance_optix",
        "joint": "_execute_joint_thermo_physiology_optix",
        "leaf_transfer": "run_turbid_leaf_rrt",
    },
}


class Backend:
    """A backend module and its transport modes, called by mode name."""

    def __init__(self, name):
        self.name = name
        self.module = import_backend(name)
        self.modes = BACKEND_MODES[name]
        self._simulator = None
        self._context = None

    def run(self, mode, scene, *args, **kwargs):
        return self.call(self.modes[mode], scene, *args, **kwargs)

    def call(self, name, scene, *args, **kwargs):
        """The entry point `name` on scene: a module function taking the
        scene first, else a method of the scene, else of the Simulator."""
        if hasattr(self.module, name):
            return getattr(self.module, name)(scene, *args, **kwargs)
        if hasattr(scene, name):
            return getattr(scene, name)(*args, **kwargs)
        return getattr(self.simulator(), name)(scene, *args, **kwargs)

    def simulator(self):
        """The module's Simulator over the programs beside it (_trace_nv), made once."""
        if self._simulator is None:
            programs = pathlib.Path(self.module.__file__).parent / "_trace_nv_programs"
            self._simulator = self.module.Simulator(self.context(), str(programs))
        return self._simulator

    def context(self):
        """The context of the Simulator (_trace_nv), made once: its launches
        see the scenes made on it."""
        if self._context is None:
            self._context = self.module.OptiXContext()
        return self._context

    def measure(self, case):
        """What a cross-backend case measures on this backend (case.run(backend))."""
        return case.run(self)

    def __repr__(self):
        return self.name


def backends_offering(mode):
    """Names of the backends whose module offers `mode`, for parametrising."""
    return [name for name, modes in BACKEND_MODES.items() if mode in modes]


def vulkan_program_path(file_name="trace.spv"):
    """The path of a program of _trace_vk: its programs lie in one directory
    beside the module (as built and as installed), the directory of the
    trace shader that tests hand to VulkanSceneManager."""
    module = import_backend("_trace_vk")
    return str(pathlib.Path(module.__file__).parent / "_trace_vk_shaders" / file_name)


def vulkan_program_digest(file_name):
    """SHA-256 of a program file of _trace_vk: the source identity its runs report."""
    return hashlib.sha256(pathlib.Path(vulkan_program_path(file_name)).read_bytes()).hexdigest()
