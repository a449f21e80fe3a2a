/*
 * Pins down which joint thermo-physiology requests pass validation, which message a bad one gets,
 * and which check wins when a request has two faults. Table rows change a valid three-element
 * request, and run renews its fingerprint before validating, because a stale fingerprint is itself
 * a refusal and could mask the result a row is after. The later tests rebuild the fingerprint from
 * its bytes and check which request values enter it, then derive medium reflectances from the
 * emissivities of the leaves that the media carry.
 */
#include "physiology/joint_request.h"
#include "tests/physiology/joint_fixtures.h"
#include "tests/support/expect_error.h"
#include "tests/support/test_values.h"
#include "tests/support/fnv1a_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace orvik::physiology;
using orvik::test::joint_element;
using orvik::test::joint_request;
using orvik::test::outcome;
using orvik::test::refingerprint;

using orvik::test::kMesh;
using orvik::test::kNaN;
using orvik::test::kTerrain;
using orvik::test::kTurbid;

// Element 0 a dynamic Farquhar mesh element on primitive 1, element 1 an
// energy-only terrain element over primitives 2 and 3, element 2 a
// prescribed mesh element on primitive 0.
JointThermoPhysiologyRequest base_request() {
    JointThermoPhysiologyRequest q =
        joint_request({joint_element(11, kMesh, 3, 1), joint_element(12, kTerrain, 1), joint_element(13, kMesh, 0, 0)});
    // Set after joint_request has computed the fingerprint, which stays valid: the terrain indices
    // are not among the values it is computed from.
    q.terrain_primitive_indices = {2, 3};
    return q;
}

// Appends e with a copy of element 0's columns.
void append_element(JointThermoPhysiologyRequest& q, const JointElement& e) {
    // Keeps the request's parallel arrays at one length. The fingerprint is stale afterwards,
    // since it covers the elements; run renews it once the change is done.
    q.elements.push_back(e);
    // Pushing a vector's own first element is well defined even when the push reallocates; the
    // standard library has to handle that aliasing.
    for (const JointFloatColumn& c : kJointFloatColumns) (q.*c.member).push_back((q.*c.member)[0]);
    // The integer columns and the formulation are not part of kJointFloatColumns and need their
    // own lines. Leaving one out would end in a length mismatch instead of the refusal a case
    // expects.
    q.domain_ids.push_back(q.domain_ids[0]);
    q.owner_ids.push_back(q.owner_ids[0]);
    q.transport_medium_ids.push_back(q.transport_medium_ids[0]);
    q.transport_instance_ids.push_back(q.transport_instance_ids[0]);
    q.formulation.push_back(q.formulation[0]);
}

// One row of a validation table: a change to the valid base request and the outcome of validating
// it, which is "ok" or the error kind followed by the message.
struct JointRequestCase {
    const char* what;
    std::function<void(JointThermoPhysiologyRequest&)> change;
    std::string expected;
    bool refingerprint = true;  // false: the case is about the fingerprint itself
};

void run(const std::vector<JointRequestCase>& cases) {
    for (const JointRequestCase& c : cases) {
        // A new request per row, so that changes do not add up from one row to the next.
        JointThermoPhysiologyRequest q = base_request();
        c.change(q);
        // Without this step a valid change to a fingerprinted value, such as humidity 0, would be
        // refused for its stale fingerprint instead of giving "ok".
        if (c.refingerprint) refingerprint(q);
        EXPECT_EQ(outcome([&] { q.validate(); }), c.expected) << c.what;
    }
}

TEST(JointRequest, ElementAndControlChecksInOrder) {
    const std::string nonfarquhar_row = "invalid: non-farquhar element cannot reference a model row";
    const std::string damping = "invalid: damping must be in (0, 1]";
    // Rows with two faults fix the order: an empty element list is reported before max_iterations
    // 0, a negative max_iterations before a bad tolerance, and a model row on a prescribed element
    // before its dynamic flag. The damping rows probe the interval (0, 1]: 1 passes, while 0 and
    // the next float above 1, about 1.00000012, do not. NaN needs its own row because comparisons
    // with it are false, so a check written as "below or above the limits" would let it through.
    run({
        {"valid", [](auto&) {}, "ok"},
        {"no elements",
         [](auto& q) {
             // Two faults at once: the message must be the one about the elements, not the one
             // about max_iterations.
             q.elements.clear();
             q.max_iterations = 0;
         },
         "invalid: joint elements must be a non-empty buffer"},
        {"max_iterations 0", [](auto& q) { q.max_iterations = 0; }, "invalid: max_iterations must be positive"},
        {"negative max_iterations before a bad tolerance",
         [](auto& q) {
             q.max_iterations = -1;
             q.convergence_tolerance = 0.0f;
         },
         "invalid: max_iterations must be positive"},
        {"NaN convergence tolerance", [](auto& q) { q.convergence_tolerance = kNaN; },
         "invalid: convergence_tolerance must be finite and positive"},
        {"zero energy tolerance", [](auto& q) { q.energy_tolerance = 0.0f; },
         "invalid: energy_tolerance must be finite and positive"},
        {"infinite physiology tolerance", [](auto& q) { q.physiology_tolerance = INFINITY; },
         "invalid: physiology_tolerance must be finite and positive"},
        {"damping 1", [](auto& q) { q.damping = 1.0f; }, "ok"},
        {"damping 0", [](auto& q) { q.damping = 0.0f; }, damping},
        {"damping just above 1", [](auto& q) { q.damping = std::nextafter(1.0f, 2.0f); }, damping},
        {"NaN damping", [](auto& q) { q.damping = kNaN; }, damping},
        {"stable_id 0", [](auto& q) { q.elements[2].stable_id = 0; },
         "invalid: joint element stable_id must be non-zero"},
        {"repeated stable_id", [](auto& q) { q.elements[2].stable_id = 11; },
         "invalid: joint element stable_id must be unique"},
        {"zero area", [](auto& q) { q.elements[1].area = 0.0f; },
         "invalid: joint element area must be finite and positive"},
        {"NaN area", [](auto& q) { q.elements[1].area = kNaN; },
         "invalid: joint element area must be finite and positive"},
        {"Farquhar without a model row", [](auto& q) { q.elements[0].farquhar_index = kJointNoModelRow; },
         "invalid: farquhar element requires a model row"},
        {"mode 1 with row 0", [](auto& q) { q.elements[1].farquhar_index = 0; }, nonfarquhar_row},
        {"prescribed and dynamic", [](auto& q) { q.elements[2].dynamic = 1; },
         "invalid: prescribed temperature element cannot be dynamic"},
        {"prescribed, dynamic and a model row: the row first",
         [](auto& q) {
             // The prescribed element breaks two rules, and the model row is the one reported.
             q.elements[2].dynamic = 1;
             q.elements[2].farquhar_index = 5;
         },
         nonfarquhar_row},
        {"mode 7 not dynamic",
         [](auto& q) { q.elements[1] = joint_element(12, kTerrain, 7), q.elements[1].dynamic = 0; },
         "invalid: non-prescribed element must be dynamic"},
        {"Farquhar not dynamic", [](auto& q) { q.elements[0].dynamic = 0; },
         "invalid: non-prescribed element must be dynamic"},
    });
}

TEST(JointRequest, ColumnsScalarsAndFingerprintInOrder) {
    // Shared by the rows in which a finite scalar leaves its range. Oxygen and vapor pressure have
    // a message of their own, which covers NaN as well as zero.
    const std::string outside = "invalid: joint microclimate scalars are outside their domain";
    const std::string fingerprint = "invalid: joint scientific environment fingerprint mismatch";
    run({
        {"short owner_ids before short areas",
         [](auto& q) {
             // Both columns are one entry short, and the message shows which length is compared
             // first.
             q.owner_ids.pop_back();
             q.sidedness.pop_back();
         },
         "invalid: joint owner_ids length mismatch"},
        {"short jmax25 before short formulation",
         [](auto& q) {
             // Together with the next row this places the formulation between jmax25 and rd25 in
             // the order of the length checks: jmax25 is reported before it, and rd25 after it.
             q.jmax25.pop_back();
             q.formulation.pop_back();
         },
         "invalid: joint jmax25 length mismatch"},
        {"short formulation before short rd25",
         [](auto& q) {
             q.formulation.pop_back();
             q.rd25.pop_back();
         },
         "invalid: joint formulation length mismatch"},
        {"long quantum_yield", [](auto& q) { q.quantum_yield.push_back(0.3f); },
         "invalid: joint quantum_yield length mismatch"},
        {"terrain indices of any length", [](auto& q) { q.terrain_primitive_indices = {2, 3, 4, 5, 6}; }, "ok"},
        {"no rays", [](auto& q) { q.rays_per_element = 0; }, "invalid: joint transport controls must be positive"},
        {"negative depth", [](auto& q) { q.max_depth = -2; }, "invalid: joint transport controls must be positive"},
        {"NaN sky radiance before co2 0",
         [](auto& q) {
             // Finiteness is checked before the ranges, so the NaN is reported although co2 is out
             // of its domain too. The co2 range also has an upper end: 1e22 is a finite float and
             // is refused further down.
             q.sky_lw_radiance = kNaN;
             q.co2 = 0.0f;
         },
         "invalid: joint microclimate and transport scalars must be finite"},
        {"infinite air temperature", [](auto& q) { q.air_temperature = -INFINITY; },
         "invalid: joint microclimate and transport scalars must be finite"},
        {"humidity 0", [](auto& q) { q.relative_humidity = 0.0f; }, "ok"},
        {"humidity 1", [](auto& q) { q.relative_humidity = 1.0f; }, "ok"},
        {"wind 0", [](auto& q) { q.wind_speed = 0.0f; }, "ok"},
        {"any air temperature", [](auto& q) { q.air_temperature = -40.0f; }, "ok"},
        {"sky radiance 0", [](auto& q) { q.sky_lw_radiance = 0.0f; }, "ok"},
        // A negative sky radiance would give negative absorbed longwave.
        {"negative sky radiance", [](auto& q) { q.sky_lw_radiance = -1.0f; }, outside},
        {"co2 0", [](auto& q) { q.co2 = 0.0f; }, outside},
        {"co2 1e22", [](auto& q) { q.co2 = 1e22f; }, outside},
        {"humidity above 1", [](auto& q) { q.relative_humidity = std::nextafter(1.0f, 2.0f); }, outside},
        {"negative wind", [](auto& q) { q.wind_speed = -0.5f; }, outside},
        {"pressure 0 before oxygen 0",
         [](auto& q) {
             // Pressure belongs to the microclimate ranges, which are checked before oxygen, so
             // the oxygen message does not appear.
             q.pressure = 0.0f;
             q.oxygen = 0.0f;
         },
         outside},
        {"NaN oxygen", [](auto& q) { q.oxygen = kNaN; },
         "invalid: joint oxygen and vapor pressure must be finite and positive"},
        {"vapor pressure 0", [](auto& q) { q.vapor_pressure = 0.0f; },
         "invalid: joint oxygen and vapor pressure must be finite and positive"},
        {"co2 0 before a stale fingerprint", [](auto& q) { q.co2 = 0.0f; }, outside, false},
        {"fingerprint 0", [](auto& q) { q.environment_fingerprint = 0; }, fingerprint, false},
        {"stale fingerprint", [](auto& q) { q.pressure = 90000.0f; }, fingerprint, false},
    });
}

// Unlike the scalars, the arrays are checked element by element. Some rows are valid on purpose,
// to fix which limits are inclusive and which inputs an element's mode leaves unused.
TEST(JointRequest, PhysicalValuesPerElement) {
    const std::string coefficients = "invalid: joint physical coefficients are outside their domain";
    // The message also covers a formulation code out of range. That check applies to a prescribed
    // element as well, as the row with code 2 shows, although such an element does not use its
    // capacities.
    const std::string capacity = "invalid: joint formulation capacity input is outside its domain";
    run({
        {"NaN shaded apar", [](auto& q) { q.apar_shaded[2] = kNaN; }, "invalid: joint physical arrays must be finite"},
        {"infinite ground heat", [](auto& q) { q.ground_heat[1] = INFINITY; },
         "invalid: joint physical arrays must be finite"},
        {"element 0's domain before element 1's NaN",
         [](auto& q) {
             // Element 0 has a finite value outside its domain and element 1 a NaN. A first pass
             // over the arrays for finiteness would report the NaN; the expected message shows
             // that element 0 is finished before element 1 is looked at.
             q.emissivity[0] = 0.0f;
             q.rd25[1] = kNaN;
         },
         coefficients},
        {"emissivity 1", [](auto& q) { q.emissivity[0] = 1.0f; }, "ok"},
        {"sunlit fraction above 1", [](auto& q) { q.sunlit_fraction[1] = 1.5f; }, coefficients},
        {"zero sidedness", [](auto& q) { q.sidedness[1] = 0.0f; }, coefficients},
        // A start below absolute zero, in any of the three temperatures.
        {"initial temperature -5 K", [](auto& q) { q.initial_temperature[0] = -5.0f; }, coefficients},
        {"sunlit initial temperature 0 K", [](auto& q) { q.initial_temperature_sunlit[1] = 0.0f; }, coefficients},
        {"shaded initial temperature -5 K", [](auto& q) { q.initial_temperature_shaded[2] = -5.0f; }, coefficients},
        {"zero leaf width", [](auto& q) { q.leaf_width[2] = 0.0f; }, coefficients},
        {"no aerodynamic resistance", [](auto& q) { q.aerodynamic_resistance[0] = 0.0f; }, "ok"},
        {"negative aerodynamic resistance", [](auto& q) { q.aerodynamic_resistance[0] = -1.0f; }, coefficients},
        {"ground heat fraction above 1", [](auto& q) { q.ground_heat_fraction[0] = 1.01f; }, coefficients},
        {"code 2 on a prescribed mesh element", [](auto& q) { q.formulation[2] = 2; }, capacity},
        {"Farquhar Scope code with jmax25 0", [](auto& q) { q.formulation[0] = 0, q.jmax25[0] = 0.0f; }, "ok"},
        {"Farquhar Scope code with jmax25 -0", [](auto& q) { q.formulation[0] = 0, q.jmax25[0] = -0.0f; }, "ok"},
        {"Farquhar Scope code with jmax25 1e-6", [](auto& q) { q.formulation[0] = 0, q.jmax25[0] = 1e-6f; }, capacity},
        {"Farquhar code 1 with jmax25 0", [](auto& q) { q.jmax25[0] = 0.0f; }, capacity},
        {"Farquhar without vcmax25", [](auto& q) { q.vcmax25[0] = 0.0f; }, capacity},
        {"Scope without Ball-Berry slope",
         [](auto& q) {
             // A Farquhar element with code 0 must have jmax25 equal to zero, where -0 counts as
             // zero and 1e-6 does not. The base value of 100 would be refused for capacity before
             // the Ball-Berry slope is reached.
             q.formulation[0] = 0, q.jmax25[0] = 0.0f;
             q.ball_berry_slope[0] = 0.0f;
         },
         "invalid: joint Scope input is outside its domain"},
        {"Scope without Ball-Berry intercept",
         [](auto& q) {
             // The jmax25 of 0 is again what lets validation get as far as the Ball-Berry input,
             // here a negative intercept.
             q.formulation[0] = 0, q.jmax25[0] = 0.0f;
             q.ball_berry_intercept[0] = -1.0f;
         },
         "invalid: joint Scope input is outside its domain"},
        {"Farquhar with ground heat", [](auto& q) { q.ground_heat[0] = 5.0f; },
         "invalid: joint Farquhar element cannot take ground heat"},
        {"Farquhar with a ground heat fraction", [](auto& q) { q.ground_heat_fraction[0] = 0.1f; },
         "invalid: joint Farquhar element cannot take ground heat"},
        {"energy-only element with ground heat",
         [](auto& q) {
             // Element 1 has mode 1, so it may take the ground heat that the two rows above refuse
             // for Farquhar element 0.
             q.ground_heat[1] = 5.0f;
             q.ground_heat_fraction[1] = 0.1f;
         },
         "ok"},
        {"non-Farquhar elements do not use their capacities",
         [](auto& q) {
             // Code 0 with the base jmax25 of 100 and no vcmax25 would be refused on a Farquhar
             // element. Elements 1 and 2 have modes 1 and 0, so neither these values nor the zero
             // slope matter.
             q.formulation[1] = 0;
             q.vcmax25[1] = 0.0f;
             q.ball_berry_slope[2] = 0.0f;
         },
         "ok"},
    });
}

// The executor publishes one scene slot per mesh element, the first terrain
// element over the terrain primitives, and one instance per Turbid element:
// elements that would share a slot could never pass the pre-commit checks.
TEST(JointRequest, RefusesElementsSharingAPublicationSlot) {
    // Returns a change that appends one Turbid element of domain 5. The inner lambda captures by
    // value because it runs after this call has returned, when the parameters are gone.
    const auto turbid = [](std::uint64_t id, std::uint32_t owner, std::int32_t instance) {
        return [=](JointThermoPhysiologyRequest& q) {
            append_element(q, joint_element(id, kTurbid, 3, owner));
            q.domain_ids.back() = 5;
            // append_element copied element 0's instance, -1, so the instance under test has to be
            // written afterwards.
            q.transport_instance_ids.back() = instance;
        };
    };
    run({
        {"a second terrain element", [](auto& q) { append_element(q, joint_element(14, kTerrain, 0)); },
         "invalid: joint request can hold only one terrain element"},
        {"two mesh elements on one primitive", [](auto& q) { q.elements[2].local_index = 1; },
         "invalid: joint mesh elements must name distinct primitives"},
        {"a mesh primitive among the terrain primitives", [](auto& q) { q.terrain_primitive_indices = {3, 1}; },
         "invalid: joint mesh element primitive is also a terrain primitive"},
        {"terrain primitives without a terrain element",
         [](auto& q) {
             // Turning the terrain element into a mesh element leaves the terrain indices without
             // an owner. They then count for nothing, even though primitive 1 also belongs to mesh
             // element 0.
             q.elements[1].representation_code = static_cast<std::uint8_t>(kMesh);
             // Element 1 was built with local index 0, which is also the primitive of mesh element
             // 2. Without a new index the row would fail for a shared primitive.
             q.elements[1].local_index = 7;
             q.terrain_primitive_indices = {1};
         },
         "ok"},
        {"two Turbid elements on one instance",
         [&](auto& q) {
             // Different ids and owner indices but the same instance 4, so the shared instance is
             // the one rule broken.
             turbid(21, 0, 4)(q);
             turbid(22, 1, 4)(q);
         },
         "invalid: joint Turbid elements must use distinct transport instances"},
        {"two Turbid elements on distinct instances",
         [&](auto& q) {
             turbid(21, 0, 4)(q);
             turbid(22, 1, 3)(q);
         },
         "ok"},
        {"a negative instance is left to the executor",
         [&](auto& q) {
             // Two elements share the value -1, yet this is no clash: negative instances are left
             // out of the comparison for distinctness.
             turbid(21, 0, -1)(q);
             turbid(22, 1, -1)(q);
         },
         "ok"},
        {"a Turbid owner index equal to a mesh primitive", [&](auto& q) { turbid(21, 1, 0)(q); }, "ok"},
    });
}

using orvik::test::fnv1a;

// T decides how many bytes are appended, so callers name it for integer literals. Copying the raw
// bytes keeps a float's bit pattern instead of converting its value.
template <typename T>
void append_le(std::vector<std::uint8_t>& bytes, T value) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));  // the test machine is little-endian
    bytes.insert(bytes.end(), raw, raw + sizeof(T));
}

TEST(JointRequestFingerprint, IsFnv1aOverTheDocumentedBytes) {
    JointThermoPhysiologyRequest q = base_request();
    // Code 0 on Farquhar element 0 gives its bytes a value other than the default code 1. It also
    // requires the zero jmax25 set next, or the validation at the end of this part would fail.
    q.formulation = {0, 1, 1};
    q.jmax25[0] = 0.0f;
    std::vector<std::uint8_t> bytes;
    append_le<std::uint32_t>(bytes, 2);
    // The order is that of the arguments in refingerprint. FNV-1a depends on byte order, so
    // swapping two scalars gives another hash.
    for (const float v :
         {q.air_temperature, q.relative_humidity, q.wind_speed, q.pressure, q.co2, q.oxygen, q.vapor_pressure}) {
        append_le(bytes, v);
    }
    // A plain 3 would be deduced as int and append four bytes instead of eight. The stream has 4 +
    // 7 * 4 + 8 + 6 = 46 bytes, the last six being two per element.
    append_le<std::uint64_t>(bytes, 3);
    // Farquhar element 0 with code 0, then two elements without a model.
    bytes.insert(bytes.end(), {0x00, 0x01, 0xFF, 0x00, 0xFF, 0x00});
    refingerprint(q);
    EXPECT_EQ(q.environment_fingerprint, fnv1a(bytes));
    EXPECT_EQ(outcome([&] { q.validate(); }), "ok");

    struct Change {
        const char* what;
        std::function<void(JointThermoPhysiologyRequest&)> change;
        // Whether the fingerprint has to differ after the change. False is as much a requirement
        // as true: values outside the fingerprint must not disturb it.
        bool changes;
    };
    // The formulation code counts for Farquhar elements alone: element 1's code goes from 1 to 0
    // without effect, since an element without a model enters as 0xFF whatever its code, while
    // element 0's code alters the hash.
    const Change changes[] = {
        {"sky radiance", [](auto& r) { r.sky_lw_radiance = 10.0f; }, false},
        {"a non-Farquhar element's code", [](auto& r) { r.formulation[1] = 0; }, false},
        {"the rest of the request", [](auto& r) { r.rd25[0] = 2.0f, r.max_iterations = 3; }, false},
        {"a mode to Farquhar", [](auto& r) { r.elements[1].mode_code = 3; }, true},
        {"a mode from Farquhar", [](auto& r) { r.elements[0].mode_code = 1; }, true},
        {"a Farquhar element's code", [](auto& r) { r.formulation[0] = 1; }, true},
        {"humidity", [](auto& r) { r.relative_humidity = 0.51f; }, true},
    };
    for (const Change& c : changes) {
        JointThermoPhysiologyRequest changed = q;
        // The changed request is fingerprinted but not validated, so a row may leave it invalid:
        // code 1 on element 0 with jmax25 still 0 would be refused.
        c.change(changed);
        refingerprint(changed);
        EXPECT_EQ(changed.environment_fingerprint != q.environment_fingerprint, c.changes) << c.what;
    }
}

// Three Turbid elements, two of domain 7 and one of domain 9, over a table
// of three media: each medium reflects 1 - emissivity of the leaves it
// carries, and leaves on one medium must agree.
TEST(JointMediumReflectance, OneLeafOpticsPerMedium) {
    const struct {
        const char* what;
        // Medium and emissivity of the three Turbid elements, in element order. Index 3 in the
        // last row is one past the end of a table of three.
        std::int32_t media[3];
        float emissivity[3];
        // 0 takes in the elements of every domain, another value those of that domain alone. With
        // media 1, 0, 1 and emissivities 0.9, 0.8, 0.95, domain 7 covers the first two elements
        // and gives medium 1 a reflectance of 0.1; with 0 the third element joins in and its 0.95
        // conflicts with 0.9.
        std::uint64_t domain;
        std::string outcome;
        // Indexed by medium, not by element: media 0, 2, 1 with emissivities 0.9, 0.95, 0.8 give
        // 0.1, 0.2, 0.05. A medium that carries no selected leaf stays at 0.
        std::vector<float> reflectance;
    } cases[] = {
        {"own media", {0, 2, 1}, {0.9f, 0.95f, 0.8f}, 0, "ok", {0.1f, 0.2f, 0.05f}},
        {"one medium, one emissivity", {1, 1, 0}, {0.9f, 0.9f, 0.8f}, 0, "ok", {0.2f, 0.1f, 0.0f}},
        {"one medium, two emissivities",
         {1, 1, 0},
         {0.9f, 0.95f, 0.8f},
         0,
         "invalid: shared Turbid transport medium has conflicting optics",
         {}},
        {"the other domain's leaf disagrees", {1, 0, 1}, {0.9f, 0.8f, 0.95f}, 7, "ok", {0.2f, 0.1f, 0.0f}},
        {"across domains",
         {1, 0, 1},
         {0.9f, 0.8f, 0.95f},
         0,
         "invalid: shared Turbid transport medium has conflicting optics",
         {}},
        {"outside the table",
         {0, 3, 1},
         {0.9f, 0.9f, 0.9f},
         0,
         "invalid: joint Turbid medium is outside the optical table",
         {}},
    };
    for (const auto& c : cases) {
        // Element 0 is a mesh element whose medium id is -1 from joint_request. It has to be
        // passed over, or that id would be refused as outside the table. The Turbid elements
        // therefore start at index 1, hence the k + 1 below.
        JointThermoPhysiologyRequest q =
            joint_request({joint_element(1, kMesh, 1), joint_element(2, kTurbid, 1), joint_element(3, kTurbid, 3, 1),
                           joint_element(4, kTurbid, 1, 0)});
        const std::uint64_t domains[] = {7, 7, 9};
        for (std::size_t k = 0; k < 3; ++k) {
            q.transport_medium_ids[k + 1] = c.media[k];
            q.emissivity[k + 1] = c.emissivity[k];
            q.domain_ids[k + 1] = domains[k];
        }
        // Stays empty when the call throws, because the assignment is then not reached; that
        // matches the empty expectation of the refused rows.
        std::vector<float> reflectance;
        EXPECT_EQ(outcome([&] { reflectance = joint_medium_reflectance(q, 3, c.domain); }), c.outcome) << c.what;
        // An ASSERT, since the loop below indexes both vectors with the same m.
        ASSERT_EQ(reflectance.size(), c.reflectance.size()) << c.what;
        for (std::size_t m = 0; m < reflectance.size(); ++m) {
            // Compared with a tolerance because 1 - 0.9f is about 0.10000002 in single precision
            // and not the float nearest to 0.1.
            EXPECT_NEAR(reflectance[m], c.reflectance[m], 1e-6f) << c.what << ", medium " << m;
        }
    }
}

}  // namespace
