"""Thermal and SIF sources on resident TurbidFields of _trace_vk against the
CPU module on the same chain (a two-owner domain sampled alike, black
leaves under a zenith sun, static physiology): the SIF field read from the
device radiation spectra and the SIF-only image over it, a second source on
the same state, and refused SIF sources, which change nothing."""

import numpy as np
import pytest
from agreement import agree_images
from backend_modules import vulkan_program_path
from scenes import down_camera, requirements
from turbid_chain import (FARQUHAR_OWNER, SAMPLING, box_scene, radiation_owner, radiation_request,
                          static_physiology_request, two_owner_request)

BUDGET = 10**7
EMISSION = np.float32([740.0, 760.0])
EXCITATION = np.float32([550.0, 650.0])
FORWARD = np.float32([[1.0, 0.5], [0.2, 0.3]])
BACKWARD = np.float32([[0.4, 0.1], [0.7, 0.2]])
THERMAL = np.float32([10000.0, 11000.0])
SOURCES = ("spectral_source_front", "spectral_source_back")


class Sources:
    """One static-physiology state of the same domain on a Vulkan and a CPU
    box scene, and the source functions of both."""

    def __init__(self, vk, cpu, context):
        self.vk, self.cpu = vk, cpu
        described = [{"config": dict(SAMPLING, sample_budget=48), "request": two_owner_request()}]
        self.scene = box_scene(vk, build=False, context=context)
        self.scene.set_thermal_mode(False, [550.0, 650.0])
        self.scene.build()
        (d,) = vk._build_turbid_domains_vulkan(context, self.scene, vulkan_program_path("turbid_sampling.spv"),
                                               described)
        self.cpu_scene = box_scene(cpu)
        (c,) = cpu._build_turbid_domains_embree(self.cpu_scene, described)
        radiation = radiation_request(direct=[600.0, 300.0], owners=[radiation_owner(k) for k in range(2)])
        self.token = self.physiology(vk, self.scene, "vulkan", d["domain_id"], radiation)
        self.cpu_token = self.physiology(cpu, self.cpu_scene, "embree", c["domain_id"], radiation)

    @staticmethod
    def physiology(module, scene, suffix, domain_id, radiation):
        run = getattr(module, f"_execute_turbid_radiation_field_{suffix}")
        token = run(scene, domain_id, radiation)["state_token"]
        request = static_physiology_request(token, [FARQUHAR_OWNER, FARQUHAR_OWNER])
        return getattr(module, f"_execute_turbid_static_physiology_{suffix}")(scene, domain_id, request)["state_token"]

    def sif(self, override=0.5, excitation=EXCITATION, token=None):
        shape = (len(EMISSION), len(excitation))
        forward, backward = (FORWARD, BACKWARD) if shape == FORWARD.shape else (np.ones(shape, np.float32),) * 2
        return self.vk._build_turbid_sif_source_vulkan(self.scene, token or self.token, EMISSION, excitation, forward,
                                                       backward, override, BUDGET)

    def sif_cpu(self, override=0.5):
        return self.cpu._build_turbid_sif_source_embree(self.cpu_scene, self.cpu_token, EMISSION, EXCITATION, FORWARD,
                                                        BACKWARD, override, BUDGET)

    def thermal(self, emissivity):
        return self.vk._build_turbid_thermal_source_vulkan(self.scene, self.token, THERMAL, np.float32(emissivity),
                                                           BUDGET)

    def thermal_cpu(self, emissivity):
        return self.cpu._build_turbid_thermal_source_embree(self.cpu_scene, self.cpu_token, THERMAL,
                                                            np.float32(emissivity), BUDGET)

    def assert_same_sources(self, f, c):
        d = self.vk._debug_turbid_field_vulkan(self.scene, f)
        h = self.cpu._debug_turbid_field_embree(self.cpu_scene, c)
        assert d["topology_source"] == "vulkan.slang.device"
        for key in SOURCES:
            assert np.count_nonzero(h[key]) > 0, key
            np.testing.assert_allclose(d[key], h[key], rtol=1e-5, err_msg=key)

    def residency(self):
        return self.vk._debug_turbid_field_residency_vulkan(self.scene)

    def assert_images_agree(self, thermal, wavelengths):
        """The backward images of both scenes in the emission mode, seen from above."""
        images = []
        for scene in (self.scene, self.cpu_scene):
            scene.set_sif_only_mode(not thermal)
            scene.set_thermal_mode(thermal, list(wavelengths))
            scene.build()
            scene.set_field_program_requirements(**requirements(domains=3, workflow="thermal_surface", models=4))
            scene.set_sensor(0, 32, 32, 10.0, 10.0, down_camera())
        v = self.scene.simulate_backward(spp=4, max_depth=1, outputs=("radiance", "standard_error"))
        c = self.cpu.simulate_cpu(self.cpu_scene, spp=4, max_depth=1, outputs=("radiance", "standard_error"))
        for image in (v, c):
            # Single-precision running means: a floor of 1e-6 relative.
            images += [image["payload"], np.maximum(image["standard_error"], 1e-6 * np.abs(image["payload"]))]
        assert np.count_nonzero(v["payload"]) > v["payload"].size // 2
        verdict = agree_images(*images)
        assert verdict, verdict


@pytest.fixture
def sources(trace_vk, trace_cpu, context):
    return Sources(trace_vk, trace_cpu, context)


@pytest.mark.parametrize("override", [0.5, -1.0], ids=["static yield", "own yields"])
def test_sif_fields_read_the_device_radiation_spectra_as_the_cpu(sources, override):
    f, c = sources.sif(override), sources.sif_cpu(override)
    assert (f["executor"], f["field_revision"]) == ("vulkan.slang.turbid_sif_source", c["field_revision"])
    sources.assert_same_sources(f, c)


def test_a_sif_only_image_reads_the_sif_field(sources):
    sources.sif(), sources.sif_cpu()
    sources.assert_images_agree(False, EMISSION)


def test_a_field_takes_a_second_source_with_its_revision_raised(sources):
    first, cpu_first = sources.thermal([0.97]), sources.thermal_cpu([0.97])
    second, cpu_second = sources.thermal([0.5, 0.6]), sources.thermal_cpu([0.5, 0.6])
    assert second["field_id"] == first["field_id"]
    assert (first["field_revision"], second["field_revision"]) == (cpu_first["field_revision"],
                                                                   cpu_second["field_revision"])
    assert second["field_revision"] == first["field_revision"] + 1
    sources.assert_same_sources(second, cpu_second)
    # The first token names a revision the field no longer has.
    with pytest.raises(ValueError, match="^Stale TurbidField token"):
        sources.vk._debug_turbid_field_vulkan(sources.scene, first)
    [entry] = sources.residency()["fields"]
    assert entry["field_revision"] == second["field_revision"]
    sources.assert_images_agree(True, THERMAL)
    # The same state then carries a SIF source (its channels make a new
    # revision before the source raises it).
    third, cpu_third = sources.sif(), sources.sif_cpu()
    assert third["field_revision"] == cpu_third["field_revision"] == second["field_revision"] + 2
    sources.assert_same_sources(third, cpu_third)


@pytest.mark.parametrize("call,error,message", [
    (lambda s: s.sif(token=dict(s.token, state_revision=1.5)), RuntimeError, "Unable to cast"),
    (lambda s: s.sif(excitation=np.float32([550.0])), ValueError,
     "^Turbid SIF source requires matching resident radiation bands$"),
    (lambda s: s.sif(excitation=np.float32([500.0, 550.0, 650.0])), ValueError,
     "^Turbid SIF source requires matching resident radiation bands$"),
], ids=["revision of another type", "fewer excitation bands", "more excitation bands"])
def test_a_refused_sif_source_changes_nothing(sources, call, error, message):
    sources.sif()
    before = sources.residency()
    with pytest.raises(error, match=message):
        call(sources)
    assert sources.residency() == before
    assert sources.sif()["field_revision"] == before["fields"][0]["field_revision"] + 1
