// The Python functions of the native binding "transport.turbid_domain",
// written once over the scene-manager class: each module registers them
// under that id with its own scene class and backend suffix, in this order.
#pragma once

#include "core/bindings/python_lock.h"
#include "core/bindings/request_keys.h"
#include "core/bindings/scene_caller.h"
#include "core/bindings/sequence_items.h"
#include "turbid/bindings/domain_request_reader.h"
#include "turbid/bindings/sample_payload.h"
#include "turbid/bindings/scene_relations_dict.h"
#include "turbid/domain_registry.h"
#include "turbid/domain_residency.h"
#include "turbid/sampling_descriptor.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvik::turbid {

// Sets TURBID_MAX_SAMPLE_BUDGET and defines _test_turbid_domain_id_exhaustion
// (no suffix in any module): what a module without a scene manager offers.
void register_turbid_domain_bindings(pybind11::module_& m);

// The words a module writes into its domain dictionaries.
struct TurbidDomainModuleWords {
    std::string suffix;     // of every function that takes the scene: "_embree"
    std::string backend;    // "embree"
    std::string executor;   // "embree.cpp.turbid_domain"
    std::string residency;  // "embree.cpp.host"
};

// The 21 keys of a domain: key, id, the six revisions, the sampling
// revision, the budgets, counts and counters, then the module's words with
// workflow "_turbid_domain_lifecycle" and the summary's native flag.
pybind11::dict turbid_domain_dict(const TurbidDomainSummary& summary, const TurbidDomainModuleWords& words);

// {"domains": [{"domain_id", "resident_revision", "buffer_generation_id"}],
//  "counters": {the five counters}}.
pybind11::dict turbid_domain_residency_dict(const TurbidDomainResidencyReport& report);

// A batch item's value, or the batch's relations: dicts as they are, other
// mappings through dict().
inline pybind11::dict as_turbid_dict(pybind11::handle value) {
    return pybind11::dict(pybind11::reinterpret_borrow<pybind11::object>(value));
}

// Checks installed relations against the staged domains, packages the
// change made on staged, passes the "packaging" checkpoint and has the
// scene commit every staged domain, in ascending id order; returns the
// package. Any failure leaves the scene as it was.
template <class Scene>
pybind11::dict commit_turbid_domain_change(Scene& scene, TurbidDomainRegistry& staged,
                                           const TurbidDomainSummary& summary, const TurbidDomainModuleWords& words) {
    // A domain moved away from installed relations would leave stale parts
    // for every later user of them.
    if (!staged.relations().owners.empty()) staged.check_relation_coverage();
    pybind11::dict result = turbid_domain_dict(summary, words);
    scene.check_turbid_commit_failure("packaging");
    const std::vector<std::uint64_t> ids = staged.domain_ids();
    scene.commit_turbid_domains(staged, ids);
    return result;
}

// The bodies of the three build entries. Each stages a copy of the scene's
// registry, changes it with the module's sampler, packages the result,
// passes "packaging" and has the scene commit; any failure before the
// commit's swap leaves the scene as it was.

// The complete set of domains of the scene: left-out domains go.
template <class Scene>
pybind11::list build_turbid_domains(Scene& scene, const pybind11::sequence& descriptions,
                                    const pybind11::object& scene_relations, const TurbidSampler& sampler,
                                    const TurbidDomainModuleWords& words) {
    namespace py = pybind11;
    const bindings::CallTurns turns(scene);
    TurbidDomainRegistry staged = scene.turbid_tables().domains;
    bool relations_supplied = !scene_relations.is_none();
    if (relations_supplied) staged.install_relations(parse_turbid_scene_relations(as_turbid_dict(scene_relations)));
    std::vector<TurbidDomainSummary> summaries;
    std::vector<std::uint64_t> ids;
    for (const py::object& value : bindings::sequence_items(descriptions)) {
        const py::dict item = as_turbid_dict(value);
        bindings::warn_unknown_request_keys(item, "Turbid domain description",
                                            {"config", "request", "scene_relations"});
        if (item.contains("scene_relations")) {
            if (relations_supplied) {
                throw std::invalid_argument("Turbid scene relations must be supplied once per batch");
            }
            staged.install_relations(parse_turbid_scene_relations(as_turbid_dict(item["scene_relations"])));
            relations_supplied = true;
        }
        const TurbidDomainRequestInput input =
            parse_turbid_domain_request(as_turbid_dict(item["config"]), as_turbid_dict(item["request"]));
        summaries.push_back(bindings::without_python_lock([&] { return staged.build_or_update(input.view, sampler); }));
        ids.push_back(summaries.back().domain_id);
    }
    staged.retain_domain_ids(ids);
    if (!relations_supplied) staged.synthesize_relations();
    staged.check_relation_coverage();
    py::list result;
    for (const TurbidDomainSummary& summary : summaries) result.append(turbid_domain_dict(summary, words));
    scene.check_turbid_commit_failure("packaging");
    // Commits take ids ascending, so new generations follow the ids, not
    // the item order; a repeated id stays for the commit to refuse.
    std::sort(ids.begin(), ids.end());
    scene.commit_turbid_domains(staged, ids);
    return result;
}

// One domain built or updated; the scene's other domains stay.
template <class Scene>
pybind11::dict build_turbid_domain(Scene& scene, const pybind11::dict& request, const pybind11::dict& config,
                                   const TurbidSampler& sampler, const TurbidDomainModuleWords& words) {
    const bindings::CallTurns turns(scene);
    TurbidDomainRegistry staged = scene.turbid_tables().domains;
    const TurbidDomainRequestInput input = parse_turbid_domain_request(config, request);
    const TurbidDomainSummary summary =
        bindings::without_python_lock([&] { return staged.build_or_update(input.view, sampler); });
    return commit_turbid_domain_change(scene, staged, summary, words);
}

// A domain's sample budget grown, its accepted samples kept.
template <class Scene>
pybind11::dict extend_turbid_samples(Scene& scene, std::uint64_t domain_id, const pybind11::dict& config,
                                     const TurbidSampler& sampler, const TurbidDomainModuleWords& words) {
    const bindings::CallTurns turns(scene);
    TurbidDomainRegistry staged = scene.turbid_tables().domains;
    const TurbidDomainDescriptor descriptor = parse_turbid_domain_descriptor(config);
    const TurbidDomainSummary summary =
        bindings::without_python_lock([&] { return staged.extend(domain_id, descriptor, sampler); });
    return commit_turbid_domain_change(scene, staged, summary, words);
}

inline constexpr const char* kBuildTurbidDomainsDoc =
    "Builds the complete set of Turbid domains of the scene and their relations; left-out domains go.";
inline constexpr const char* kBuildTurbidDomainDoc =
    "Builds or updates one Turbid domain of the scene; the scene's other domains stay.";
inline constexpr const char* kExtendTurbidSamplesDoc =
    "Grows a Turbid domain's sample budget, keeping its accepted samples.";

// The functions of "transport.turbid_domain" that take the module's scene
// manager, in their order, with define_builds defining the three build
// entries in the middle. Each holds the scene's gate; a build samples
// without the interpreter lock.
template <class Scene, class DefineBuilds>
void register_turbid_domain_entries(pybind11::module_& m, const TurbidDomainModuleWords& words,
                                    const DefineBuilds& define_builds) {
    namespace py = pybind11;
    const std::string& suffix = words.suffix;
    register_turbid_domain_bindings(m);
    m.def(("_preflight_turbid_sampling" + suffix).c_str(),
          [](const Scene&, const py::dict& config) {
              parse_turbid_domain_descriptor(config);
              return kTurbidMaxSampleBudget;
          },
          py::arg("scene"), py::arg("config"),
          "Validates a Turbid sampling configuration and returns the largest accepted sample budget.");
    m.def(("_set_turbid_commit_failure" + suffix).c_str(),
          [](Scene& scene, std::string stage) {
              const bindings::CallTurns turns(scene);
              scene.set_turbid_commit_failure(std::move(stage));
          },
          py::arg("scene"), py::arg("stage"), py::pos_only(),
          "Arms a one-shot failure at the next Turbid commit checkpoint of that name.");
    m.def(("_debug_turbid_residency" + suffix).c_str(),
          [](const Scene& scene) {
              const bindings::CallTurns turns(scene);
              return turbid_domain_residency_dict(scene.turbid_domain_residency());
          },
          py::arg("scene"), py::pos_only(), "Reports the resident generation of every committed Turbid domain.");
    define_builds();
    m.def(("_turbid_domain_revisions" + suffix).c_str(),
          [words](const Scene& scene, std::uint64_t domain_id) {
              const bindings::CallTurns turns(scene);
              return turbid_domain_dict(scene.turbid_tables().domains.summary(domain_id), words);
          },
          py::arg("scene"), py::arg("domain_id"), py::pos_only(), "Reports a committed Turbid domain.");
    m.def(("_debug_turbid_domain_samples" + suffix).c_str(),
          [](const Scene& scene, std::uint64_t domain_id) {
              const bindings::CallTurns turns(scene);
              return make_turbid_samples_payload(scene.turbid_tables().domains.find(domain_id).pool);
          },
          py::arg("scene"), py::arg("domain_id"), py::pos_only(),
          "Returns the resident leaf-area samples of a committed Turbid domain.");
    m.def(("_debug_turbid_scene_relations" + suffix).c_str(),
          [](const Scene& scene) {
              const bindings::CallTurns turns(scene);
              return turbid_scene_relations_dict(scene.turbid_tables().domains.relations());
          },
          py::arg("scene"), py::pos_only(), "Reports the committed Turbid scene relations.");
}

// The module without a device: the build entries take the scene first and
// sample with sampler.
template <class Scene>
void register_turbid_domain_bindings(pybind11::module_& m, const TurbidDomainModuleWords& words,
                                     TurbidSampler sampler) {
    namespace py = pybind11;
    register_turbid_domain_entries<Scene>(m, words, [&] {
        const std::string& suffix = words.suffix;
        m.def(("_build_turbid_domains" + suffix).c_str(),
              [words, sampler](Scene& scene, const py::sequence& descriptions, const py::object& scene_relations) {
                  return build_turbid_domains(scene, descriptions, scene_relations, sampler, words);
              },
              py::arg("scene"), py::arg("descriptions"), py::arg("scene_relations") = py::none(),
              kBuildTurbidDomainsDoc);
        m.def(("_build_turbid_domain" + suffix).c_str(),
              [words, sampler](Scene& scene, const py::dict& request, const py::dict& config) {
                  return build_turbid_domain(scene, request, config, sampler, words);
              },
              py::arg("scene"), py::arg("request"), py::arg("config"), kBuildTurbidDomainDoc);
        m.def(("_extend_turbid_samples" + suffix).c_str(),
              [words, sampler](Scene& scene, std::uint64_t domain_id, const py::dict& config) {
                  return extend_turbid_samples(scene, domain_id, config, sampler, words);
              },
              py::arg("scene"), py::arg("domain_id"), py::arg("config"), kExtendTurbidSamplesDoc);
    });
}

// The sampler of a device module for one call: its context and the path of
// the sampling program the caller names.
template <class Context>
using TurbidDeviceSamplerFactory = std::function<TurbidSampler(Context& context, const std::string& artifact)>;

// A device module: the build entries take (context, scene, artifact, ...)
// and sample with the factory's sampler for that context and artifact.
template <class Scene, class Context>
void register_turbid_domain_bindings(pybind11::module_& m, const TurbidDomainModuleWords& words,
                                     TurbidDeviceSamplerFactory<Context> sampler_for) {
    namespace py = pybind11;
    register_turbid_domain_entries<Scene>(m, words, [&] {
        const std::string& suffix = words.suffix;
        m.def(("_build_turbid_domains" + suffix).c_str(),
              [words, sampler_for](Context& context, Scene& scene, const std::string& artifact,
                                   const py::sequence& descriptions, const py::object& scene_relations) {
                  return build_turbid_domains(scene, descriptions, scene_relations, sampler_for(context, artifact),
                                              words);
              },
              py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("descriptions"),
              py::arg("scene_relations") = py::none(), kBuildTurbidDomainsDoc);
        m.def(("_build_turbid_domain" + suffix).c_str(),
              [words, sampler_for](Context& context, Scene& scene, const std::string& artifact, const py::dict& request,
                                   const py::dict& config) {
                  return build_turbid_domain(scene, request, config, sampler_for(context, artifact), words);
              },
              py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("request"), py::arg("config"),
              kBuildTurbidDomainDoc);
        m.def(("_extend_turbid_samples" + suffix).c_str(),
              [words, sampler_for](Context& context, Scene& scene, const std::string& artifact, std::uint64_t domain_id,
                                   const py::dict& config) {
                  return extend_turbid_samples(scene, domain_id, config, sampler_for(context, artifact), words);
              },
              py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("domain_id"), py::arg("config"),
              kExtendTurbidSamplesDoc);
    });
}

// _debug_turbid_samples + suffix from one body, twice: a module function
// taking the scene first, and a method of the scene class, which must be
// registered already (the native model bindings run before the classes).
// The scene is neither read nor changed; the interpreter lock is held
// throughout.
template <class Scene>
void register_turbid_sampling_debug(pybind11::module_& m, const std::string& suffix, TurbidSampler sampler) {
    namespace py = pybind11;
    const std::string name = "_debug_turbid_samples" + suffix;
    auto body = [sampler = std::move(sampler)](const Scene&, const py::dict& request, const std::string& quality,
                                               std::uint64_t seed, std::uint32_t sample_budget,
                                               std::uint64_t max_candidates) {
        return debug_turbid_samples(request, quality, seed, sample_budget, max_candidates, sampler);
    };
    m.def(name.c_str(), body, py::arg("scene"), py::arg("request"), py::arg("quality"), py::arg("seed").noconvert(),
          py::arg("sample_budget").noconvert() = 0, py::arg("max_candidates").noconvert() = 0);
    const py::object scene_class = py::type::of<Scene>();
    py::setattr(scene_class, name.c_str(),
                py::cpp_function(body, py::name(name.c_str()), py::is_method(scene_class),
                                 py::sibling(py::getattr(scene_class, name.c_str(), py::none())), py::arg("request"),
                                 py::arg("quality"), py::arg("seed").noconvert(),
                                 py::arg("sample_budget").noconvert() = 0, py::arg("max_candidates").noconvert() = 0));
}

// _debug_turbid_samples + suffix of a device module: a module function
// (context, scene, <path_name>, request, ...) sampling with the factory's
// sampler for that context and program path. The scene is neither read nor
// changed: sampling depends on the request, the program file and the
// context alone. `documented` false registers it without a docstring.
template <class Scene, class Context>
void register_device_turbid_sampling_debug(pybind11::module_& m, const std::string& suffix, const char* path_name,
                                           TurbidDeviceSamplerFactory<Context> sampler_for, bool documented = true) {
    namespace py = pybind11;
    const std::string doc = "Samples a Turbid request with the device candidate generator at " +
                            std::string(path_name) + "; registers nothing.";
    m.def(
        ("_debug_turbid_samples" + suffix).c_str(),
        [sampler_for = std::move(sampler_for)](Context& context, const Scene&, const std::string& path,
                                               const py::dict& request, const std::string& quality, std::uint64_t seed,
                                               std::uint32_t sample_budget, std::uint64_t max_candidates) {
            return debug_turbid_samples(request, quality, seed, sample_budget, max_candidates,
                                        sampler_for(context, path));
        },
        py::arg("context"), py::arg("scene"), py::arg(path_name), py::arg("request"), py::arg("quality"),
        py::arg("seed").noconvert(), py::arg("sample_budget").noconvert() = 0,
        py::arg("max_candidates").noconvert() = 0, documented ? doc.c_str() : nullptr);
}

}  // namespace orvik::turbid
