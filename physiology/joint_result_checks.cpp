/*
 * Decides whether a finished joint solve may be committed, by recomputing the relations its
 * arrays, staged scene slots and Turbid tokens must satisfy and throwing at the first mismatch.
 * validate_joint_result() starts with identity and array sizes, because the energy, thermal and
 * Turbid checks after them index the arrays without bounds tests. inject_joint_result_fault()
 * damages a result in one chosen way for tests of these checks. Failed checks share the message
 * prefix of throw_joint_precommit_failure(), while a fault that cannot be applied throws a
 * runtime_error with its own text. The checks take their inputs as const and change nothing.
 */
#include "physiology/joint_result_checks.h"
#include "physiology/joint_thermal_arrays.h"

#include "core/device/constants.h"
#include "turbid/domain_registry.h"
#include "turbid/state_store.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace orvik::process {

namespace {

using physiology::JointElement;
using physiology::JointElementRepresentation;
using physiology::JointStagedThermalArrays;
using physiology::JointThermalPublication;
using physiology::JointThermoPhysiologyRequest;
using turbid::TurbidState;
using turbid::TurbidStateToken;

// NaN compares false with everything, so a poisoned slot fails both the finiteness tests and the
// range rules.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The formulation byte of an owner no element has claimed yet.
constexpr std::uint8_t kUnclaimedOwner = 254;

// ---- fault injection ----

[[noreturn]] void refuse_injection(const char* message) { throw std::runtime_error(message); }

// Returns a reference to row 0, so a fault can assign or add in place. It must not be kept across
// a resize of the vector.
float& first(std::vector<float>& values, const char* refusal = "cannot inject malformed empty joint result") {
    if (values.empty()) refuse_injection(refusal);
    return values[0];
}

// The index of the first element of representation r, or -1.
std::ptrdiff_t first_element(const JointThermoPhysiologyRequest& request, JointElementRepresentation r) {
    for (std::size_t i = 0; i < request.elements.size(); ++i) {
        if (request.elements[i].is(r)) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

// The size changes in either case: an empty vector grows to one NaN and a vector of 5 shrinks to
// 4, so the comparison with the scene's count fails even for a scene with no slots.
void shorten_or_poison(std::vector<float>& values) {
    if (values.empty()) {
        values.push_back(kNaN);
    } else {
        values.pop_back();
    }
}

// ---- pre-commit validation ----

// |x - y| <= r |y| + a in f32, y derived from other arrays; NaN fails.
bool close(float x, float y, float r, float a) { return std::fabs(x - y) <= r * std::fabs(y) + a; }

// NaN fails both comparisons and so counts as outside.
bool in_unit(float v) { return v >= 0.0f && v <= 1.0f; }

using physiology::joint_fourth_power_mean;
using physiology::joint_radiative_temperature;

// Callers build the reason before ok is tested, so the messages with row numbers are assembled for
// passing rows too. A temporary string is fine as a reason, since it lives until the call ends.
void require(bool ok, std::string_view reason) {
    if (!ok) throw_joint_precommit_failure(reason);
}

// Runs a check of the Turbid contracts; its exception becomes the reason.
template <typename F>
decltype(auto) contract_check(F&& check) {
    // decltype(auto) passes a reference on as a reference: a lambda declared to return const
    // TurbidDomain& yields that object and not a copy. Lambdas used here must therefore spell out
    // a reference return type.
    try {
        return check();
    } catch (const std::exception& e) {
        throw_joint_precommit_failure(e.what());
    }
}

// After this passes, each array in kJointPackedArrays has n finite values, which the per-element
// checks rely on when they index by row.
void check_packed_state(const JointThermalPublication& r, std::size_t n) {
    for (const physiology::JointPackedArray& a : physiology::kJointPackedArrays) {
        const std::vector<float>& values = r.*a.member;
        require(values.size() == n, std::string("packed state cardinality: ") + a.key);
        for (std::size_t i = 0; i < n; ++i) {
            require(std::isfinite(values[i]),
                    std::string("non-finite packed state: ") + a.key + " row " + std::to_string(i));
        }
    }
    // The later checks use this fraction s and 1 - s as blending weights, so it has to lie in [0,
    // 1] before they run.
    for (std::size_t i = 0; i < n; ++i) {
        require(in_unit(r.sunlit_fraction[i]), "sunlit_fraction outside [0, 1] at row " + std::to_string(i));
    }
}

// |R - H - LE - (f R + G)| within the energy tolerance.
bool energy_closes(float net, float sensible, float latent, float f, float g, float tolerance) {
    // f is the share of net radiation that goes into the ground and g a fixed ground flux. With
    // net 400, sensible 150, latent 210, f 0.1 and g 0, the remainder 40 equals 0.1 * 400 and the
    // balance closes. The extra 1e-4 is slack on top of the solver's tolerance.
    return std::fabs(net - sensible - latent - (f * net + g)) <= tolerance + 1e-4f;
}

// Recomputes the combined values of element i from its sunlit and shaded sides, then closes the
// balance for the combined element and for each side. The sides need their own test because
// opposite errors in them can cancel in the blend. All relations share one failure reason, so the
// message does not tell which one broke.
bool dynamic_energy_holds(const JointThermoPhysiologyRequest& q, const JointThermalPublication& r, std::size_t i) {
    const float s = r.sunlit_fraction[i];
    const float u = 1.0f - s;
    // At 300 K these allow 300 * 2e-6 + 2e-4 = 0.0008 K of difference.
    constexpr float kR = 2e-6f, kA = 2e-4f;  // energy and temperature blends
    // The absolute part must be smaller here: with 2e-4, a conductance of 0.001 could be off by a
    // fifth and still pass.
    constexpr float kRp = 2e-5f, kAp = 2e-7f;  // an and gs, small magnitudes
    // Emission follows the fourth power of temperature, so the sides' fourth powers are blended.
    // The combined r.temperature[i] is a linear blend and would give a different flux when the
    // sides differ.
    const float emitted =
        static_cast<float>(joint_fourth_power_mean(s, r.temperature_sunlit[i], r.temperature_shaded[i]) *
                           q.emissivity[i] * q.sidedness[i] * double(kStefanBoltzmann));
    const float f = q.ground_heat_fraction[i];
    const float g = q.ground_heat[i];
    const float tol = q.energy_tolerance;
    // The result holds no shortwave per side, so the shortwave blend takes its two sides from the
    // request.
    return close(r.temperature[i], u * r.temperature_shaded[i] + s * r.temperature_sunlit[i], kR, kA) &&
           close(r.an[i], u * r.an_shaded[i] + s * r.an_sunlit[i], kRp, kAp) &&
           close(r.gs[i], s * r.gs_sunlit[i] + u * r.gs_shaded[i], kRp, kAp) &&
           close(r.absorbed_shortwave[i], u * q.absorbed_shortwave_shaded[i] + s * q.absorbed_shortwave_sunlit[i], kR,
                 kA) &&
           close(r.emitted_longwave[i], emitted, kR, kA) &&
           close(r.net_radiation[i], u * r.net_radiation_shaded[i] + s * r.net_radiation_sunlit[i], kR, kA) &&
           close(r.sensible_heat[i], u * r.sensible_heat_shaded[i] + s * r.sensible_heat_sunlit[i], kR, kA) &&
           close(r.latent_heat[i], s * r.latent_heat_sunlit[i] + u * r.latent_heat_shaded[i], kR, kA) &&
           close(r.net_radiation[i], r.absorbed_shortwave[i] + r.absorbed_longwave[i] - r.emitted_longwave[i], kR,
                 kA) &&
           energy_closes(r.net_radiation[i], r.sensible_heat[i], r.latent_heat[i], f, g, tol) &&
           energy_closes(r.net_radiation_sunlit[i], r.sensible_heat_sunlit[i], r.latent_heat_sunlit[i], f, g, tol) &&
           energy_closes(r.net_radiation_shaded[i], r.sensible_heat_shaded[i], r.latent_heat_shaded[i], f, g, tol);
}

// The sides are range-checked as well as the blend, because a valid blend can hide them: with s
// 0.5, a sunlit 2 and a shaded -1 give 0.5.
bool phi_f_holds(const JointThermalPublication& r, std::size_t i) {
    const float s = r.sunlit_fraction[i];
    return in_unit(r.phi_f[i]) && in_unit(r.phi_f_sunlit[i]) && in_unit(r.phi_f_shaded[i]) &&
           close(r.phi_f[i], (1.0f - s) * r.phi_f_shaded[i] + s * r.phi_f_sunlit[i], 2e-5f, 2e-7f);
}

// The finiteness test is needed beside the rule, since positive() accepts infinity. An empty
// vector passes, so callers compare the size themselves.
bool all_finite(const std::vector<float>& values, bool (*rule)(float)) {
    for (const float v : values) {
        if (!std::isfinite(v) || !rule(v)) return false;
    }
    return true;
}

bool positive(float v) { return v > 0.0f; }
bool emissivity_range(float v) { return v > 0.0f && v <= 1.0f; }

// The staged primitive slot p carries element i's radiative temperature and
// exactly its emissivity.
bool primitive_source_holds(const JointThermoPhysiologyRequest& q, const JointThermalPublication& r,
                            const JointStagedThermalArrays& staged, std::uint64_t n_primitives, std::size_t i,
                            std::uint64_t p) {
    // The bounds test comes first and guards both reads. The temperature is derived and gets a
    // tolerance, while the emissivity must equal the request's value exactly.
    return p < n_primitives &&
           close(staged.primitive_temperature[p], joint_radiative_temperature(r, i), 2e-6f, 2e-4f) &&
           staged.primitive_emissivity[p] == q.emissivity[i];
}

// First tests the arrays as a whole, including slots that no element names, then compares the
// slots that elements do name with their source values.
void check_thermal_publication(const JointThermoPhysiologyRequest& q, const JointThermalPublication& r,
                               const JointStagedThermalArrays& staged, std::uint64_t n_primitives,
                               std::uint64_t n_instances) {
    require(staged.primitive_temperature.size() == n_primitives && staged.primitive_emissivity.size() == n_primitives &&
                all_finite(staged.primitive_temperature, positive) &&
                all_finite(staged.primitive_emissivity, emissivity_range),
            "primitive thermal publication");
    for (std::size_t i = 0; i < q.elements.size(); ++i) {
        const JointElement& e = q.elements[i];
        if (e.is(JointElementRepresentation::mesh)) {
            require(primitive_source_holds(q, r, staged, n_primitives, i, e.local_index), "mesh source temperature");
        } else if (e.is(JointElementRepresentation::terrain)) {
            // Each listed primitive must carry the terrain element's temperature and emissivity,
            // so one index outside the scene refuses the result.
            for (const std::uint32_t p : q.terrain_primitive_indices) {
                require(primitive_source_holds(q, r, staged, n_primitives, i, p), "terrain source temperature");
            }
        }
    }
    const auto instance_array = [n_instances](const std::vector<float>& values, bool (*rule)(float)) {
        return values.size() == n_instances && all_finite(values, rule);
    };
    require(instance_array(staged.instance_temperature_sunlit, positive) &&
                instance_array(staged.instance_temperature_shaded, positive) &&
                instance_array(staged.instance_sunlit_fraction, in_unit) &&
                instance_array(staged.instance_emissivity, emissivity_range),
            "instance thermal publication");
    for (std::size_t i = 0; i < q.elements.size(); ++i) {
        if (!q.elements[i].is(JointElementRepresentation::turbid)) continue;
        const std::int32_t k = q.transport_instance_ids[i];
        // Request validation lets a negative instance pass, so the sign is tested before k is used
        // as an index.
        require(k >= 0 && static_cast<std::uint64_t>(k) < n_instances, "turbid instance index");
        // An instance keeps both side temperatures and the fraction as they are, with no blending,
        // so exact equality is required instead of close().
        require(staged.instance_temperature_sunlit[k] == r.temperature_sunlit[i] &&
                    staged.instance_temperature_shaded[k] == r.temperature_shaded[i] &&
                    staged.instance_sunlit_fraction[k] == r.sunlit_fraction[i] &&
                    staged.instance_emissivity[k] == q.emissivity[i],
                "turbid instance source");
    }
}

// The owner bytes a domain's derived state must carry: per owner its
// element's code when Farquhar, else 255.
std::vector<std::uint8_t> expected_owner_formulation(const JointThermoPhysiologyRequest& q,
                                                     const turbid::TurbidDomain& domain, std::uint64_t domain_id) {
    // 254 differs from the codes 0 and 1 and from 255, so a gap stays visible. With three owners,
    // of which owner 0 has code 1 and owner 2 has no model, the bytes end as 1, 254, 255.
    std::vector<std::uint8_t> bytes(domain.pool.owners.size(), kUnclaimedOwner);
    for (std::size_t i = 0; i < q.elements.size(); ++i) {
        if (!q.elements[i].is(JointElementRepresentation::turbid) || q.domain_ids[i] != domain_id) continue;
        const std::uint32_t owner = q.elements[i].local_index;
        // The range test guards the read after it. A second element claiming the same owner finds
        // a byte other than 254 and is refused.
        require(owner < bytes.size() && bytes[owner] == kUnclaimedOwner, "turbid owner formulation");
        bytes[owner] = physiology::joint_effective_formulation(q, i);
    }
    return bytes;
}

// Works outward from the token: its own contract, the domain it names, then the states in the
// store. The token, the store's index and the state id must all lead to the same token.
void check_turbid_entry(const JointThermoPhysiologyRequest& q, std::uint64_t key, const TurbidStateToken& token,
                        const std::unordered_set<std::uint64_t>& turbid_domains, const turbid::TurbidStateStore& store,
                        const turbid::TurbidDomainRegistry& domains) {
    // A std::exception from the contract is turned into a pre-commit failure that carries its text
    // as the reason.
    contract_check([&] { token.validate(); });
    require(token.stage == static_cast<std::uint8_t>(turbid::TurbidWorkflowStage::static_physiology) &&
                key == token.domain_id && token.scientific_fingerprint == q.environment_fingerprint &&
                turbid_domains.count(key) != 0,
            "turbid token stage");

    const turbid::TurbidDomain& domain = contract_check([&]() -> const turbid::TurbidDomain& {
        const turbid::TurbidDomain& d = domains.find(key);
        token.require_domain_revisions(d.request.view().view.revisions);
        return d;
    });
    // Sampling has a revision of its own in the domain's pool, compared here in addition to the
    // domain revisions above.
    require(token.sampling_revision == domain.pool.sampling_revision, "turbid sampling revision");

    // The state the token resolves to and the one the store indexes for the
    // domain must be one and the same current state.
    const TurbidState& resolved = contract_check([&]() -> const TurbidState& { return store.resolve(token, domains); });
    // Follows the index from the domain to a listed state, then looks up the id in that state's
    // token. Equal tokens on both show that the index and the state it names agree; a missing
    // state on either step is reported as a stale token.
    const TurbidState& indexed = contract_check([&]() -> const TurbidState& {
        const TurbidState* listed = store.find(store.indexed_state_id(key));
        if (listed == nullptr) turbid::throw_stale_turbid_state_token();
        const TurbidState* named = store.find(listed->token.state_id);
        if (named == nullptr) turbid::throw_stale_turbid_state_token();
        listed->token.validate();
        named->token.require_equal(listed->token);
        named->validate_against_domain(domains.find(named->domain_id));
        return *named;
    });

    const std::vector<std::uint8_t> owners = expected_owner_formulation(q, domain, key);
    // Both states must carry the expected owner bytes and the request's fingerprint, so a state
    // derived for other formulations or another environment is refused.
    bool formulation_holds = resolved.formulation == owners && indexed.formulation == owners &&
                             resolved.token.scientific_fingerprint == q.environment_fingerprint &&
                             indexed.token.scientific_fingerprint == q.environment_fingerprint;
    // Equality with owners is not enough: a state that also held 254 would match. This refuses a
    // domain with an owner that no element claimed.
    for (const std::uint8_t b : owners) formulation_holds = formulation_holds && b != kUnclaimedOwner;
    require(formulation_holds, "turbid formulation fingerprint");

    // Looks the state up a third time, now by the token's own id. The null test and contains()
    // come before the calls that depend on them.
    const TurbidState* published = store.find(token.state_id);
    require(published != nullptr && domains.contains(published->domain_id) && token == published->token &&
                published->matches_domain(domains.find(published->domain_id)) && resolved.token == token &&
                indexed.token == token,
            "turbid token compatibility");
}

// Compares the domains named by elements with those that have tokens, then checks the presence of
// Turbid storage, and only then looks at each token.
void check_turbid_states(const JointThermoPhysiologyRequest& q, const JointThermalPublication& r,
                         const turbid::TurbidStateStore& store, const turbid::TurbidDomainRegistry& domains,
                         bool has_turbid_values, bool has_turbid_convergence) {
    std::unordered_set<std::uint64_t> turbid_domains;
    for (std::size_t i = 0; i < q.elements.size(); ++i) {
        if (q.elements[i].is(JointElementRepresentation::turbid)) turbid_domains.insert(q.domain_ids[i]);
    }
    // The set also catches repeats: a second token for the same domain fails the insert.
    std::unordered_set<std::uint64_t> keys;
    for (const physiology::JointTurbidTokenEntry& entry : r.turbid_state_tokens) {
        require(entry.domain_id != 0 && entry.domain_id == entry.token.domain_id && keys.insert(entry.domain_id).second,
                "turbid token domain");
    }
    // Set equality works both ways: a Turbid domain without a token and a token without Turbid
    // elements are both refused.
    require(keys == turbid_domains, "turbid domain set");

    // The equality above means there are no tokens here either, so any staged state or Turbid
    // buffer would be a leftover that belongs to no element.
    if (turbid_domains.empty()) {
        require(!has_turbid_values && !has_turbid_convergence && store.state_ids().empty(),
                "unexpected turbid storage");
        return;
    }
    require(has_turbid_values && has_turbid_convergence, "missing turbid values");
    for (const physiology::JointTurbidTokenEntry& entry : r.turbid_state_tokens) {
        check_turbid_entry(q, entry.domain_id, entry.token, turbid_domains, store, domains);
    }
}

}  // namespace

// An empty reason leaves the bare prefix; otherwise the text reads like "native joint result
// failed pre-commit validation: mesh source temperature".
void throw_joint_precommit_failure(std::string_view reason) {
    std::string message = "native joint result failed pre-commit validation";
    if (!reason.empty()) message.append(": ").append(reason);
    throw std::runtime_error(message);
}

// Changes the result, the staged arrays or the tokens in place, so it has to run before
// validate_joint_result() for the damage to be noticed. Kinds are numbered from 0, whereas
// JointFaultInjection stores the kind plus 1.
void inject_joint_result_fault(const JointThermoPhysiologyRequest& request, JointThermalPublication& result,
                               JointStagedThermalArrays& staged, TurbidStateToken& staged_token, unsigned kind) {
    // This also covers the direct writes to temperature[0] in kinds 0 and 19.
    if (result.temperature.empty()) refuse_injection("cannot inject malformed empty joint result");
    if (kind >= kJointResultFaultKinds) refuse_injection("unknown joint validation fault");

    // Kinds 5, 6, 7 and 26 change the staged token and every entry alike.
    const auto each_token = [&](auto&& change) {
        // Tested before anything is changed, so a refused token fault leaves every token as it
        // was.
        if (staged_token.state_id == 0 || result.turbid_state_tokens.empty()) {
            refuse_injection("cannot inject malformed empty Turbid token");
        }
        change(staged_token);
        for (physiology::JointTurbidTokenEntry& entry : result.turbid_state_tokens) change(entry.token);
    };
    // Kinds 23 and 27 need a Turbid element and refuse when this is -1.
    const std::ptrdiff_t turbid = first_element(request, JointElementRepresentation::turbid);

    switch (kind) {
        case 0: result.temperature[0] = kNaN; break;
        case 1:
            if (result.an_sunlit.empty()) refuse_injection("cannot inject malformed empty joint result");
            // Leaves n - 1 rows, which the cardinality check of the packed state reports.
            result.an_sunlit.pop_back();
            break;
        // 0 is inside [0, 1], so only the blend with the two sides can expose it, and only if they
        // do not blend to 0 themselves. The 2 of kind 3 fails the range check outright.
        case 2: first(result.phi_f) = 0.0f; break;
        case 3: first(result.phi_f) = 2.0f; break;
        case 4: result.turbid_state_tokens.clear(); break;
        case 5:
            each_token([](TurbidStateToken& t) {
                t.stage = static_cast<std::uint8_t>(turbid::TurbidWorkflowStage::radiation);
            });
            break;
        case 6: each_token([](TurbidStateToken& t) { t.state_revision = 0; }); break;
        case 7: each_token([](TurbidStateToken& t) { t.state_revision += 1; }); break;
        case 8:
            first(staged.primitive_temperature, "cannot inject malformed empty primitive temperatures") = kNaN;
            break;
        case 9:
            // 2 is finite and positive, so it takes the upper bound in emissivity_range() to
            // refuse it.
            first(staged.primitive_emissivity, "cannot inject malformed empty primitive emissivities") = 2.0f;
            break;
        case 10: shorten_or_poison(staged.primitive_temperature); break;
        case 11:
            first(staged.instance_temperature_sunlit, "cannot inject malformed empty instance temperatures") = kNaN;
            break;
        case 12:
            first(staged.instance_sunlit_fraction, "cannot inject malformed empty instance sunlit fractions") = 2.0f;
            break;
        case 13: shorten_or_poison(staged.instance_temperature_shaded); break;
        // Kinds 14 to 16, 20 to 22 and 24 alter sums that dynamic_energy_holds() compares, and
        // that check runs only for dynamic elements. They therefore need a dynamic element 0 to be
        // noticed.
        case 14: first(result.absorbed_shortwave) += 10.0f; break;
        case 15: first(result.emitted_longwave) += 10.0f; break;
        case 16: first(result.net_radiation_sunlit) += 10.0f; break;
        case 17:
        case 18: {
            // One side leaves [0, 1] while the other is moved so that the
            // blend still equals phi_f: only the range check can notice.
            const float a = first(result.sunlit_fraction);
            // Reading the fraction, phi_f and both sides through first() before any write means an
            // empty array refuses the fault with nothing changed.
            const float b = first(result.phi_f);
            float& broken = kind == 17 ? first(result.phi_f_sunlit) : first(result.phi_f_shaded);
            float& other = kind == 17 ? first(result.phi_f_shaded) : first(result.phi_f_sunlit);
            const float other_weight = kind == 17 ? 1.0f - a : a;
            broken = 2.0f;
            // With a 0.25, b 0.6 and kind 17, the shaded side has weight 0.75 and becomes (0.6 - 2
            // * 0.25) / 0.75 = 0.133, and 0.75 * 0.133 + 0.25 * 2 is 0.6 again. A weight near 0
            // would make the division blow up, so the other side then stays as it is.
            if (other_weight > 1e-6f) other = (b - 2.0f * (1.0f - other_weight)) / other_weight;
            break;
        }
        case 19: result.temperature[0] += 10.0f; break;
        case 20: first(result.an) += 10.0f; break;
        case 21: first(result.gs) += 10.0f; break;
        case 22:
            // The radiation balance and Rn - H - LE of element 0 stay intact.
            first(result.net_radiation) += 10.0f;
            // 4 + 6 takes up the 10 added to net radiation, and emission falls by the same 10.
            // What gives the change away is the comparison with the sunlit and shaded sides.
            first(result.sensible_heat) += 4.0f;
            first(result.latent_heat) += 6.0f;
            first(result.emitted_longwave) -= 10.0f;
            break;
        case 23: {
            // Without a Turbid element the index is -1 and must not be used, so k becomes -1 and
            // the test below refuses.
            const std::int32_t k = turbid < 0 ? -1 : request.transport_instance_ids[turbid];
            if (k < 0 || static_cast<std::size_t>(k) >= staged.instance_temperature_sunlit.size()) {
                refuse_injection("cannot inject malformed empty instance temperatures");
            }
            // Instance slots are compared exactly with the element's sunlit temperature, so this
            // shift cannot fall within a tolerance.
            staged.instance_temperature_sunlit[k] += 10.0f;
            break;
        }
        case 24:
            // Net radiation is unchanged.
            first(result.absorbed_shortwave) += 10.0f;
            // Equal additions cancel in absorbed minus emitted. The fault shows only against the
            // request's shortwave and the emission recomputed from the side temperatures.
            first(result.emitted_longwave) += 10.0f;
            break;
        case 25: {
            const std::ptrdiff_t mesh = first_element(request, JointElementRepresentation::mesh);
            // The largest value stands for "no primitive found" and fails the size test below, so
            // that case needs no branch of its own.
            std::uint64_t p = std::numeric_limits<std::uint64_t>::max();
            if (mesh >= 0) {
                p = request.elements[mesh].local_index;
            } else if (!request.terrain_primitive_indices.empty()) {
                p = request.terrain_primitive_indices[0];
            }
            // Also catches a primitive index beyond the staged array, before it is used.
            if (p >= staged.primitive_temperature.size()) {
                refuse_injection("cannot inject malformed primitive temperatures");
            }
            staged.primitive_temperature[p] += 10.0f;
            break;
        }
        // Flipping one bit always yields a different fingerprint, which assigning a fixed value
        // could not promise.
        case 26: each_token([](TurbidStateToken& t) { t.scientific_fingerprint ^= 1u; }); break;
        case 27:
            if (turbid < 0) refuse_injection("cannot inject malformed Turbid formulation identity");
            if (static_cast<std::size_t>(turbid) >= result.formulation.size()) {
                refuse_injection("cannot inject malformed empty joint result");
            }
            // Turns 0 into 1, 1 into 0 and 255 into 254, so the byte no longer matches
            // joint_effective_formulation() in any of these cases.
            result.formulation[turbid] ^= 1u;
            break;
        // This is caught by the first comparison in validate_joint_result(), before any array is
        // examined.
        case 28: result.environment_fingerprint ^= 1u; break;
    }
}

// Returns normally only if every check holds; the first failure throws, so a caller must publish
// after this call and not before. The request is taken as already validated: its columns are
// indexed here without length checks.
void validate_joint_result(const JointThermoPhysiologyRequest& request, const JointThermalPublication& result,
                           const JointStagedThermalArrays& staged, std::uint64_t n_primitives,
                           std::uint64_t n_instances, const turbid::TurbidStateStore& staged_store,
                           const turbid::TurbidDomainRegistry& domains, bool has_turbid_values,
                           bool has_turbid_convergence) {
    const std::size_t n = request.elements.size();
    // The size is part of the condition, so the loop below does not read formulation when the row
    // count is wrong, and it stops at the first differing byte.
    bool identity_holds =
        result.environment_fingerprint == request.environment_fingerprint && result.formulation.size() == n;
    for (std::size_t i = 0; identity_holds && i < n; ++i) {
        identity_holds = result.formulation[i] == physiology::joint_effective_formulation(request, i);
    }
    require(identity_holds, "formulation or fingerprint");

    // Has to precede the loop below, whose helpers index the packed arrays by row without testing
    // their size.
    check_packed_state(result, n);
    for (std::size_t i = 0; i < n; ++i) {
        // A prescribed element keeps its given temperature, so its fluxes need not balance and are
        // not tested. A Farquhar element gets both checks, since check_element() requires it to be
        // dynamic.
        if (request.elements[i].dynamic != 0) {
            require(dynamic_energy_holds(request, result, i), "dynamic energy identity");
        }
        if (request.elements[i].farquhar()) require(phi_f_holds(result, i), "phi_f identity");
    }
    // Runs after the packed checks because it compares the staged slots with temperatures and
    // fractions from the result.
    check_thermal_publication(request, result, staged, n_primitives, n_instances);
    check_turbid_states(request, result, staged_store, domains, has_turbid_values, has_turbid_convergence);
}

}  // namespace orvik::process
