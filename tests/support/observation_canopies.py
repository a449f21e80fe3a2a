"""Canopies whose leaves emit through resident Turbid observation fields,
built alike on _trace_vk, _trace_nv and _trace_cpu for the image tests, the
robustness table and the benchmark: boxes of black leaves over a black
ground, each box the one owner of a domain of its own, carried through the
radiation and static-physiology stages to a state of known sunlit and
shaded temperatures, and seen at 10 um in thermal mode."""

import pathlib

import numpy as np
import scenes
from backend_modules import vulkan_program_path
from scenes import LAMBERTIAN, SPHERICAL, add_mesh, box, down_camera, ground_quad, needs_normals, requirements, \
    turbid_box_request
from turbid_chain import FARQUHAR_OWNER, SAMPLING, component, module_suffix, nv_program_path, radiation_owner, \
    radiation_request, static_physiology_request

BUDGET = 10**7
THERMAL_NM = 10000.0
RADIATION_NM = 650.0
ONE_BOX = [((1, 1, 0), (9, 9, 2))]
TWO_BOXES = [((1, 1, 0), (4, 9, 2)), ((5, 1, 0), (9, 9, 2))]


class Canopy:
    """The boxes (leaf area density 1, spherical leaves whose material holds
    300 K and emissivity 1) over a black ground; no sun light, no sky; a
    size x size camera looking down on the 8 x 8 m around the boxes. The
    scene first carries the radiation band, for the Turbid stages."""

    def __init__(self, module, boxes=ONE_BOX, context=None, samples=256, size=32):
        self.module = module
        self.vulkan = module.__name__ == "_trace_vk"
        self.nv = module.__name__ == "_trace_nv"
        self.suffix = module_suffix(module)
        self.boxes = boxes
        if self.nv:
            # One context for the scene, the domain builds and the Simulator.
            context = context or module.OptiXContext()
            self.simulator = module.Simulator(context, str(pathlib.Path(module.__file__).parent / "_trace_nv_programs"))
        # Through the module attribute, which a test may replace.
        scene = self.scene = scenes.new_scene(module, context)
        # The OptiX Turbid stages read the instance lookup tables of the build.
        if self.nv:
            scene.set_populate_primitive_soa(True)
        scene.set_num_bands(1)
        # Leaf emissivity 1 at 0, the ground's at 1, no sun at 2.
        scene.upload_spectral_params(np.float32([1.0, 1.0, 0.0]))
        scene.add_material(LAMBERTIAN, 0, [0, 0, 300], 0, "surface.lambertian")
        scene.add_material(LAMBERTIAN, 1, [], 0, "surface.lambertian")
        for lo, hi in boxes:
            add_mesh(scene, box(lo, hi), material_id=0, normals=needs_normals(module))
        add_mesh(scene, ground_quad(-0.5), material_id=1, normals=needs_normals(module))
        scene.set_optical_turbid_media([1.0], [SPHERICAL], [1], [0.1], [0, -1])
        scene.set_emitter(0, np.array([0.6, 0.0, 0.8]), 2)
        scene.set_sensor(0, size, size, 8.0, 8.0, down_camera())
        scene.set_field_program_requirements(**requirements(domains=3, workflow="thermal_surface", models=4))
        self.optical()
        descriptions = [{"config": dict(SAMPLING, sample_budget=samples),
                         "request": self.domain_request(k, lo, hi)} for k, (lo, hi) in enumerate(boxes)]
        if self.vulkan:
            # Sampling needs a context; the scene's own is not reachable from Python.
            sampler = context or module.VulkanContext()
            built = module._build_turbid_domains_vulkan(sampler, scene, vulkan_program_path("turbid_sampling.spv"),
                                                        descriptions)
            del sampler
        elif self.nv:
            built = module._build_turbid_domains_optix(context, scene, nv_program_path(module, "turbid_sampling.ptx"),
                                                       descriptions)
        else:
            built = module._build_turbid_domains_embree(scene, descriptions)
        self.domain_ids = [d["domain_id"] for d in built]

    @staticmethod
    def domain_request(k, lo, hi):
        v, t = box(lo, hi)
        return turbid_box_request(components=[component(k, lo=lo, hi=hi)], vertices=v, triangles=t,
                                  domain_key=100 + k)

    def call(self, name, *args):
        function = getattr(self.module, f"_{name}_{self.suffix}")
        # The OptiX process stages run on the Simulator.
        if self.nv and name.startswith("execute_"):
            return function(self.simulator, self.scene, *args)
        return function(self.scene, *args)

    def optical(self):
        """Emission mode 0 at the radiation band."""
        self.scene.set_thermal_mode(False, [RADIATION_NM])
        self.scene.build()

    def thermal(self, wavelengths=(THERMAL_NM,)):
        """Emission mode 1 at the thermal bands."""
        self.scene.set_thermal_mode(True, list(wavelengths))
        self.scene.build()

    def thermal_bands(self, wavelengths=(THERMAL_NM,)):
        """Thermal mode at the given bands, their spectral parameters all 1
        but the sun's."""
        n = len(wavelengths)
        self.scene.set_num_bands(n)
        self.scene.upload_spectral_params(np.float32([1.0] * (2 * n) + [0.0] * n))
        self.thermal(wavelengths)

    def physiology(self, k, sunlit, shaded):
        """The static-physiology state token of domain k whose leaves hold the given temperatures."""
        owner = radiation_owner(k, optics=0.0, bands=1)
        radiation = radiation_request(direct=[100.0], sky=[0.0], wavelengths=[RADIATION_NM], band_widths=[10.0],
                                      owners=[owner])
        token = self.call("execute_turbid_radiation_field", self.domain_ids[k], radiation)["state_token"]
        leaves = dict(FARQUHAR_OWNER, temperature_sunlit=sunlit, temperature_shaded=shaded)
        request = static_physiology_request(token, owners=[leaves])
        return self.call("execute_turbid_static_physiology", self.domain_ids[k], request)["state_token"]

    def thermal_field(self, token, wavelengths=(THERMAL_NM,), emissivity=(0.97,)):
        return self.call("build_turbid_thermal_source", token, np.float32(wavelengths), np.float32(emissivity),
                         BUDGET)

    def sif_field(self, token):
        return self.call("build_turbid_sif_source", token, np.float32([740.0]), np.float32([RADIATION_NM]),
                         np.float32([[1.0]]), np.float32([[1.0]]), 1.0, BUDGET)

    def warm(self, sunlit=310.0, shaded=305.0, step=0.0):
        """A thermal field on every domain, domain k's leaves at the given
        temperatures plus k x step; the scene then in thermal mode."""
        self.optical()
        tokens = [self.physiology(k, sunlit + k * step, shaded + k * step) for k in range(len(self.boxes))]
        self.thermal()
        return [self.thermal_field(token) for token in tokens]

    def image(self, spp, outputs=("radiance", "standard_error"), **change):
        if self.vulkan:
            return self.scene.simulate_backward(spp=spp, max_depth=1, outputs=outputs, **change)
        if self.nv:
            return self.simulator.simulate(self.scene, spp=spp, max_depth=1, outputs=outputs, **change)
        return self.module.simulate_cpu(self.scene, spp=spp, max_depth=1, outputs=outputs, **change)
