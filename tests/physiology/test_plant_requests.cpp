/*
 * Checks the validation of five request structs by damaging valid input and comparing the message
 * that comes back. A buffer struct owns a small valid input and builds a request from it; check()
 * takes a fresh one for each table row, applies the row's change, builds the request and calls
 * validate(). Rows that break two rules at once fix the order of the checks, so moving a check
 * inside validate() can fail a row although every rule is still there. The photosynthesis and
 * absorbed-PAR requests share one table, and two more tests call the size functions directly,
 * because those check the counts on their own.
 */
#include "physiology/plant_requests.h"

#include "tests/support/expect_error.h"
#include "tests/support/plant_request_buffers.h"
#include "tests/support/test_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

namespace {

using orvik::physiology::AbsorbedParRequest;
using orvik::physiology::DynamicPhotosynthesisRequest;
using orvik::physiology::EnergyBalanceProcessRequest;
using orvik::physiology::PhotosynthesisProcessRequest;
using orvik::physiology::PhysiologyRequest;
using orvik::test::expect_error;
using orvik::test::PhysiologyBuffers;

using Floats = std::vector<float>;
using Bytes = std::vector<std::uint8_t>;

using orvik::test::kNaN;

// One row of a validation table: a change to valid buffers and the message
// it must raise (nullptr: still valid).
template <typename Buffers>
struct BufferCase {
    const char* name;
    // A lambda without captures converts to this pointer, so a row works on the buffers it is
    // given and carries no state of its own.
    void (*change)(Buffers&);
    const char* message;
};

// The message is the whole text or, where a row gives only the rule's
// message, its start before the value at fault (": name[index] = ...").
template <typename Buffers, typename Build>
void check(std::span<const BufferCase<Buffers>> cases, Build build) {
    // Fresh buffers for each row keep the changes from adding up. The change has to run before
    // build(): the request holds spans over the vectors in b, and a later pop_back() or clear()
    // would not shorten a span already taken. For the same reason b must outlive the request.
    for (const BufferCase<Buffers>& c : cases) {
        SCOPED_TRACE(c.name);
        Buffers b;
        c.change(b);
        const auto request = build(b);
        if (c.message) {
            try {
                request.validate();
                // ADD_FAILURE records the failure and goes on, so the remaining rows still run. An
                // exception of a type other than std::invalid_argument is not caught here and ends
                // the whole test.
                ADD_FAILURE() << "expected: " << c.message;
            } catch (const std::invalid_argument& e) {
                const std::string text = e.what();
                if (text != c.message) {
                    // Reached when the texts differ. The row then passes only if it gives exactly
                    // the part before the first ": ". A row that spells out a value or an index
                    // therefore fails when either is wrong, since its own text is longer than that
                    // part. If the text has no ": ", find() returns npos and the whole text is
                    // compared.
                    EXPECT_EQ(text.substr(0, text.find(": ")), c.message);
                }
            }
        } else {
            EXPECT_NO_THROW(request.validate());
        }
    }
}

// The buffers hold two elements and three bands. Setting n_elements to 0 leaves the vectors too
// long, so the count has to be checked before the lengths to give its own message. After that the
// rows with two faults fix the order: lengths, finiteness, the sign of apar, and then the domain
// rules element by element.
TEST(PhysiologyRequest, ValidationStopsAtTheFirstBrokenRule) {
    using B = PhysiologyBuffers;
    const BufferCase<B> cases[] = {
        {"valid", [](B&) {}, nullptr},
        {"no elements", [](B& b) { b.n_elements = 0; }, "n_elements must be positive"},
        {"no bands", [](B& b) { b.n_bands = 0; }, "n_bands must be positive"},
        {"neither", [](B& b) { b.n_elements = b.n_bands = 0; }, "n_elements must be positive"},
        {"no iterations", [](B& b) { b.max_iterations = 0; }, "max_iterations must be positive"},
        {"many iterations", [](B& b) { b.max_iterations = 100000; }, nullptr},
        {"NaN tolerance", [](B& b) { b.tolerance = kNaN; }, "tolerance must be finite and positive"},
        {"zero tolerance", [](B& b) { b.tolerance = 0.0f; }, "tolerance must be finite and positive"},
        {"short apar", [](B& b) { b.apar.pop_back(); }, "apar buffer length mismatch"},
        {"lengths before values",
         [](B& b) {
             // The short quantum_yield wins over the NaN in co2, so the lengths are compared
             // before a value is read and the value loops can rely on them.
             b.co2[0] = kNaN;
             b.quantum_yield.pop_back();
         },
         "quantum_yield buffer length mismatch"},
        {"finiteness before sign",
         [](B& b) {
             // apar is scanned before co2, yet its negative entry is not the one reported: signs
             // are tested after the finiteness scan is over.
             b.co2[1] = kNaN;
             b.apar[4] = -1.0f;
         },
         "co2 contains a non-finite value"},
        {"apar checked first",
         [](B& b) {
             b.apar[5] = kNaN;
             b.temperature[0] = kNaN;
         },
         "apar contains a non-finite value"},
        {"negative apar",
         [](B& b) {
             // Flat entry 2 is reported as [0, 2]: with three bands per element the element is 2 /
             // 3 = 0 and the band 2 % 3 = 2. The sign of apar also comes before the domain of
             // wind.
             b.apar[2] = -1.0f;
             b.wind[0] = -1.0f;
         },
         "apar cannot be negative: apar[0, 2] = -1"},
        {"negative wind", [](B& b) { b.wind[1] = -1.0f; },
         "physiology input is outside its physical domain: wind[1] = -1, must not be negative"},
        // A mole fraction of at most the whole air, 1e6 ppm.
        {"all CO2", [](B& b) { b.co2[1] = 1e6f; }, nullptr},
        {"CO2 above the air", [](B& b) { b.co2[1] = 1.01e6f; },
         "physiology input is outside its physical domain: co2[1] = 1010000, must lie in (0, 1e6] ppm"},
        {"humidity above 1", [](B& b) { b.relative_humidity[0] = 1.01f; },
         "physiology input is outside its physical domain: relative_humidity[0] = 1.01, must lie in [0, 1]"},
        {"closed ranges",
         [](B& b) {
             // Both ends of [0, 1] are valid, for the humidity and for the quantum yield.
             b.relative_humidity = {0.0f, 1.0f};
             b.quantum_yield = {1.0f, 0.0f};
         },
         nullptr},
        {"zero temperature", [](B& b) { b.temperature[1] = 0.0f; },
         "physiology input is outside its physical domain: temperature[1] = 0, must lie in [100, 1e4] K"},
        // Without the energy balance its spans are never read.
        {"energy spans ignored",
         [](B& b) {
             // Flag 0 must lift the length, finiteness and domain rules together:
             // absorbed_shortwave has one entry and that is NaN, emissivity is empty, and both
             // sidedness values are negative.
             b.dynamic_energy_balance = 0;
             b.absorbed_shortwave = {kNaN};
             b.emissivity.clear();
             b.sidedness = {-1.0f, -1.0f};
         },
         nullptr},
        {"half-sided leaf", [](B& b) { b.sidedness[0] = 0.5f; }, nullptr},
        {"zero sidedness", [](B& b) { b.sidedness[0] = 0.0f; },
         "dynamic physiology input is outside its physical domain: sidedness[0] = 0, must be positive"},
        {"black body", [](B& b) { b.emissivity[1] = 1.0f; }, nullptr},
        {"zero emissivity", [](B& b) { b.emissivity[1] = 0.0f; },
         "dynamic physiology input is outside its physical domain: emissivity[1] = 0, must lie in (0, 1]"},
        {"energy lengths before values",
         [](B& b) {
             // The energy spans follow the same plan as the others: the missing entry in
             // stomata_sides is found before the NaN in absorbed_shortwave.
             b.absorbed_shortwave[0] = kNaN;
             b.stomata_sides.pop_back();
         },
         "stomata_sides buffer length mismatch"},
        {"energy values in order",
         [](B& b) {
             // air_temperature is scanned before leaf_width, and infinity counts as non-finite
             // just as NaN does.
             b.leaf_width[1] = kNaN;
             b.air_temperature[0] = INFINITY;
         },
         "air_temperature contains a non-finite value"},
        {"energy finiteness before apar sign",
         [](B& b) {
             // The energy spans belong to the same finiteness stage as the physiology ones, so
             // that stage is complete before the sign of apar is tested.
             b.leaf_width[1] = kNaN;
             b.apar[0] = -1.0f;
         },
         "leaf_width contains a non-finite value"},
        // Element by element: the first leaf's energy rules come before the
        // second leaf's physiology rules, and the other way round.
        {"first leaf's energy",
         [](B& b) {
             // One loop over the elements applies both rule sets, so element 0 is finished before
             // element 1. With two separate loops, running physiology first would report co2[1]
             // here, and running energy first would report emissivity[1] in the next row.
             b.emissivity[0] = 2.0f;
             b.co2[1] = 0.0f;
         },
         "dynamic physiology input is outside its physical domain: emissivity[0] = 2, must lie in (0, 1]"},
        {"first leaf's physiology",
         [](B& b) {
             b.co2[0] = 0.0f;
             b.emissivity[1] = 2.0f;
         },
         "physiology input is outside its physical domain: co2[0] = 0, must lie in (0, 1e6] ppm"},
        {"flags unchecked",
         [](B& b) {
             // These two flags accept values other than 0 and 1, unlike the activity flags of the
             // requests further down, where 2 is an error.
             b.solve_leaf_temperature = 7;
             b.return_photosynthesis = 9;
         },
         nullptr},
    };
    // Naming B lets the array convert to the span parameter; Buffers could not be deduced from a
    // plain array.
    check<B>(cases, [](const B& b) { return b.request(); });
}

// Two elements times three bands give 6. apar_size() checks the counts itself, bands before
// elements, which is the reverse of validate(). A caller that sizes a buffer first therefore gets
// a different message when both counts are 0.
TEST(PhysiologyRequest, AparSizeChecksBandsFirst) {
    PhysiologyBuffers b;
    EXPECT_EQ(b.request().apar_size(), 6u);
    b.n_elements = 0;
    b.n_bands = 0;
    expect_error<std::invalid_argument>([&] { b.request().apar_size(); }, "n_bands must be positive");
    b.n_bands = 1;
    expect_error<std::invalid_argument>([&] { b.request().apar_size(); }, "n_elements must be positive");
    // The product has to be formed in 64 bits: (2^31 - 1)^2 = 2^62 - 2^32 + 1 =
    // 0x3FFFFFFF00000001. Even this size is returned without an error, so the function does not
    // say whether such a buffer can be indexed or allocated.
    b.n_elements = b.n_bands = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(b.request().apar_size(), 0x3FFFFFFF00000001u);
}

// Two elements, two bands and two materials: a Scope material 0 and a
// Farquhar material 1, both active; element 1 has no material.
struct AbsorptionBuffers {
    // The counts are kept apart from the vectors so that a row can make the two disagree. A
    // spectrum has n_elements * n_bands = 4 entries.
    std::int32_t n_elements = 2;
    std::int32_t n_bands = 2;
    std::int32_t n_materials = 2;
    Floats absorbed_top{10.0f, 20.0f, 30.0f, 40.0f}, absorbed_bottom{1.0f, 2.0f, 3.0f, 4.0f},
        absorbed_direct{5.0f, 5.0f, 5.0f, 5.0f}, wavelengths{500.0f, 600.0f}, sunlit_fraction{0.5f, 1.0f};
    // -1 marks an element without a material. Other values index the material arrays and must lie
    // between 0 and n_materials - 1.
    std::vector<std::int32_t> material_ids{0, -1};
    // The formulation codes and jmax25 have to agree while a material is active: code 0 needs
    // jmax25 = 0 and code 1 needs a positive value, hence the pair {0, 120} below. A row that
    // changes one of them usually has to change the other.
    Bytes material_active{1, 1}, material_fluorescent{1, 0}, formulation{0, 1};
    // One value per material and band, so its size is n_materials * n_bands and does not depend on
    // the number of elements.
    Floats absorption_driver_fraction{1.0f, 0.5f, 0.2f, 0.0f};
    // Empty by default, which stands for no selected set. select() fills these together with
    // absorption_partition_valid, because a partly filled set is rejected.
    Floats selected_absorbed_top, selected_absorbed_bottom, selected_absorbed_direct;
    Bytes absorption_partition_valid;
    Floats element_temperature{300.0f, 300.0f}, element_temperature_shaded{295.0f, 295.0f};
    Floats vcmax25{60.0f, 60.0f}, jmax25{0.0f, 120.0f}, rd25{1.0f, 1.0f}, ball_berry_slope{8.0f, 8.0f},
        ball_berry_intercept{0.01f, 0.01f}, quantum_yield{0.01f, 0.01f};
    float co2 = 400.0f, relative_humidity = 0.6f, pressure = 101325.0f, oxygen = 209.0f, vapor_pressure = 1500.0f;
    // Must stay at or below 100 while a Scope material is active, or the valid row would fail.
    std::int32_t max_iterations = 50;
    float tolerance = 1e-3f;

    // Half of each absorbed value selected, element 0 valid.
    void select() {
        // Clearing first lets select() run again without appending to an earlier selection. It
        // halves the absorbed values as they stand at the time of the call, so a row that lowers
        // them has to do so before it, or the selection may exceed the new totals.
        for (Floats* s : {&selected_absorbed_top, &selected_absorbed_bottom, &selected_absorbed_direct}) s->clear();
        for (std::size_t i = 0; i < absorbed_top.size(); ++i) {
            selected_absorbed_top.push_back(0.5f * absorbed_top[i]);
            selected_absorbed_bottom.push_back(0.5f * absorbed_bottom[i]);
            selected_absorbed_direct.push_back(0.5f * absorbed_direct[i]);
        }
        // One flag per element, not per band.
        absorption_partition_valid = {1, 0};
    }

    // The fields are filled by position, and many neighbours have the same type, so a swapped pair
    // would compile and feed the wrong rule. Keep the list in the order of the struct. The request
    // refers to the vectors of this object and must not outlive it.
    PhotosynthesisProcessRequest photosynthesis() const {
        return {n_elements,
                n_bands,
                n_materials,
                absorbed_top,
                absorbed_bottom,
                absorbed_direct,
                wavelengths,
                sunlit_fraction,
                material_ids,
                material_active,
                material_fluorescent,
                formulation,
                absorption_driver_fraction,
                selected_absorbed_top,
                selected_absorbed_bottom,
                selected_absorbed_direct,
                absorption_partition_valid,
                element_temperature,
                element_temperature_shaded,
                vcmax25,
                jmax25,
                rd25,
                ball_berry_slope,
                ball_berry_intercept,
                quantum_yield,
                co2,
                relative_humidity,
                pressure,
                oxygen,
                vapor_pressure,
                max_iterations,
                tolerance};
    }

    // Again by position. The list matches photosynthesis() up to material_active, then goes
    // straight on to the driver table and the selected set and ends there; temperatures, leaf
    // parameters and scalars are not passed.
    AbsorbedParRequest absorbed_par() const {
        return {n_elements,
                n_bands,
                n_materials,
                absorbed_top,
                absorbed_bottom,
                absorbed_direct,
                wavelengths,
                sunlit_fraction,
                material_ids,
                material_active,
                absorption_driver_fraction,
                selected_absorbed_top,
                selected_absorbed_bottom,
                selected_absorbed_direct,
                absorption_partition_valid};
    }
};

// The largest selected value that still fits inside a total of top + bottom
// (at entry 0 of the buffers), and the next float above it.
float margin_limit(const AbsorptionBuffers& b, float total) {
    // The slack is 2e-5 of top + bottom, but at least 2e-5. The default entry 0 gives max(1, 10 +
    // 1) * 2e-5 = 2.2e-4, so a total of 10 allows 10.00022. For the direct part the slack still
    // comes from top and bottom, and only the total differs.
    return total + std::fmax(1.0f, b.absorbed_top[0] + b.absorbed_bottom[0]) * 2e-5f;
}

// Near 10.00022 one step is about 9.5e-7, so the rows below pin the limit down to a single float.
float above(float v) { return std::nextafter(v, INFINITY); }

// The rules that the photosynthesis and absorbed-PAR requests share, with
// the message each raises (nullptr: still valid).
TEST(AbsorptionRequests, SharedRulesStopAtTheFirstBrokenOne) {
    using B = AbsorptionBuffers;
    // Each row holds one change and two messages, since both requests apply the same rule but word
    // it differently.
    const struct {
        const char* name;
        void (*change)(B&);
        const char* photosynthesis;
        const char* absorbed_par;
    } shared[] = {
        {"valid", [](B&) {}, nullptr, nullptr},
        {"valid with a selection", [](B& b) { b.select(); }, nullptr, nullptr},
        {"no elements", [](B& b) { b.n_elements = 0; }, "photosynthesis n_elements must be positive",
         "absorbed PAR n_elements must be positive"},
        {"no bands", [](B& b) { b.n_bands = -1; }, "photosynthesis n_bands must be positive",
         "absorbed PAR n_bands must be positive"},
        {"no materials", [](B& b) { b.n_materials = 0; }, "photosynthesis n_materials must be positive",
         "absorbed PAR n_materials must be positive"},
        {"spectrum beyond int32",
         [](B& b) {
             // 65536 * 32768 = 2^31, one more than int32 can hold. A product formed in 32 bits
             // would overflow, so the test needs wider arithmetic. The buffers still have four
             // entries, which means that the size limit has to be checked before their lengths.
             b.n_elements = 65536;
             b.n_bands = 32768;
         },
         "photosynthesis spectrum exceeds native device indexing",
         "absorbed PAR spectrum exceeds native device indexing"},
        {"spectrum at the int32 limit",
         [](B& b) {
             // 1 * 2147483647 is the largest size allowed, so validation goes on to the lengths.
             // n_materials drops to 1 as well: two materials would need a driver table of
             // 4294967294 entries, and that limit would be reported instead.
             b.n_elements = 1;
             b.n_bands = 2147483647;
             b.n_materials = 1;
         },
         "absorbed_top buffer length mismatch", "absorbed_top buffer length mismatch"},
        {"driver table beyond int32",
         [](B& b) {
             // The spectrum needs just 32768 entries, but 65536 materials * 32768 bands is 2^31
             // again. absorbed_top is too short here as well, so the limit on the driver table
             // comes before that length check.
             b.n_elements = 1;
             b.n_bands = 32768;
             b.n_materials = 65536;
         },
         "absorption_driver_fraction exceeds native device indexing",
         "absorption_driver_fraction exceeds native device indexing"},
        {"short direct", [](B& b) { b.absorbed_direct.pop_back(); }, "absorbed_direct buffer length mismatch",
         "absorbed_direct buffer length mismatch"},
        {"short driver", [](B& b) { b.absorption_driver_fraction.pop_back(); },
         "absorption_driver_fraction buffer length mismatch", "absorption_driver_fraction buffer length mismatch"},
        // Any selected span makes the whole set required.
        {"validity alone", [](B& b) { b.absorption_partition_valid = {1, 1}; },
         "selected_absorbed_top buffer length mismatch", "selected_absorbed_top buffer length mismatch"},
        {"short validity",
         [](B& b) {
             // The three selected spectra are complete, so what remains to be found is the flag
             // vector with one entry for two elements.
             b.select();
             b.absorption_partition_valid.pop_back();
         },
         "absorption_partition_valid buffer length mismatch", "absorption_partition_valid buffer length mismatch"},
        {"selection before spectra values",
         [](B& b) {
             // The selected set is scanned before the totals it is later compared with, so its NaN
             // is reported and the one in absorbed_top is not.
             b.select();
             b.selected_absorbed_bottom[3] = kNaN;
             b.absorbed_top[0] = kNaN;
         },
         "selected_absorbed_bottom contains a non-finite value",
         "selected_absorbed_bottom contains a non-finite value"},
        {"spectra values in order",
         [](B& b) {
             // wavelengths comes before the driver table in the scan for finite values.
             b.absorption_driver_fraction[1] = INFINITY;
             b.wavelengths[0] = kNaN;
         },
         "wavelengths contains a non-finite value", "wavelengths contains a non-finite value"},
        {"negative bottom",
         [](B& b) {
             // The signs of the absorbed spectra are tested before the range of the driver
             // fractions.
             b.absorbed_bottom[2] = -1.0f;
             b.absorption_driver_fraction[0] = 2.0f;
         },
         "photosynthesis absorbed spectra cannot be negative", "absorbed PAR spectra cannot be negative"},
        {"selected at the margin",
         [](B& b) {
             // The three limits are 10.00022, 1.00022 and 5.00022, with the same slack of 2.2e-4
             // each, and a value exactly on its limit passes. select() has to come first, because
             // it would overwrite these entries.
             b.select();
             b.selected_absorbed_top[0] = margin_limit(b, b.absorbed_top[0]);
             b.selected_absorbed_bottom[0] = margin_limit(b, b.absorbed_bottom[0]);
             b.selected_absorbed_direct[0] = margin_limit(b, b.absorbed_direct[0]);
         },
         nullptr, nullptr},
        {"selected top above the margin",
         [](B& b) {
             // One float above the limit must fail. margin_limit() therefore has to round as the
             // rule itself does; the same formula in double could differ in the last bit and break
             // this row or the one before.
             b.select();
             b.selected_absorbed_top[0] = above(margin_limit(b, b.absorbed_top[0]));
         },
         "photosynthesis selected absorption is outside total absorbed energy",
         "selected absorbed PAR spectra are outside total absorbed energy"},
        {"selected direct above the margin",
         [](B& b) {
             // The direct part is held against absorbed_direct, so a value just above 5.00022
             // fails although it would fit easily under the 10 of absorbed_top.
             b.select();
             b.selected_absorbed_direct[0] = above(margin_limit(b, b.absorbed_direct[0]));
         },
         "photosynthesis selected absorption is outside total absorbed energy",
         "selected absorbed PAR spectra are outside total absorbed energy"},
        {"nothing absorbed, margin 2e-5",
         [](B& b) {
             // The totals are set to 0 before select(), so the selection starts at 0 too. The
             // slack is then max(1, 0) * 2e-5 = 2e-5; a purely relative one would shrink to 0 and
             // reject the smallest rounding error.
             b.absorbed_top[0] = b.absorbed_bottom[0] = 0.0f;
             b.select();
             b.selected_absorbed_bottom[0] = 2e-5f;
         },
         nullptr, nullptr},
        {"nothing absorbed, above 2e-5",
         [](B& b) {
             // The same zero totals, one float higher: the lower bound on the slack is itself an
             // exact limit.
             b.absorbed_top[0] = b.absorbed_bottom[0] = 0.0f;
             b.select();
             b.selected_absorbed_bottom[0] = above(2e-5f);
         },
         "photosynthesis selected absorption is outside total absorbed energy",
         "selected absorbed PAR spectra are outside total absorbed energy"},
        {"negative selection",
         [](B& b) {
             // The slack works upwards only. Below zero nothing is tolerated, not even -1e-30.
             b.select();
             b.selected_absorbed_direct[1] = -1e-30f;
         },
         "photosynthesis selected absorption is outside total absorbed energy",
         "selected absorbed PAR spectra are outside total absorbed energy"},
        {"validity 2",
         [](B& b) {
             // The flag has to be exactly 0 or 1, although C++ would read 2 as true.
             b.select();
             b.absorption_partition_valid[1] = 2;
         },
         "absorption_partition_valid must be boolean", "absorption_partition_valid must be boolean"},
        {"driver above 1",
         [](B& b) {
             // The whole driver table is checked before the element inputs, so the sunlit fraction
             // of 2 is not reached.
             b.absorption_driver_fraction[3] = 1.5f;
             b.sunlit_fraction[0] = 2.0f;
         },
         "absorption_driver_fraction must be in [0, 1]", "absorption_driver_fraction must be in [0, 1]"},
        {"material id past the table", [](B& b) { b.material_ids[1] = 2; },
         "photosynthesis element input is outside its domain", "absorbed PAR element input is outside its domain"},
        {"material id below -1", [](B& b) { b.material_ids[1] = -2; },
         "photosynthesis element input is outside its domain", "absorbed PAR element input is outside its domain"},
        {"sunlit above 1", [](B& b) { b.sunlit_fraction[0] = 1.01f; },
         "photosynthesis element input is outside its domain", "absorbed PAR element input is outside its domain"},
        {"elements before materials",
         [](B& b) {
             // Both faults sit at index 0, but one is an element and the other a material. The
             // element message shows that the elements are finished before the material arrays are
             // checked.
             b.material_ids[0] = 2;
             b.material_active[0] = 2;
         },
         "photosynthesis element input is outside its domain", "absorbed PAR element input is outside its domain"},
        {"activity 2", [](B& b) { b.material_active[1] = 2; }, "photosynthesis material input is outside its domain",
         "absorbed PAR material activity must be boolean"},
    };
    // BufferCase has room for one message, so the shared table is split into one table per
    // request. Both keep the row's name and change, which means that a new shared rule needs just
    // one new row above.
    std::vector<BufferCase<B>> photosynthesis, absorbed_par;
    for (const auto& c : shared) {
        photosynthesis.push_back({c.name, c.change, c.photosynthesis});
        absorbed_par.push_back({c.name, c.change, c.absorbed_par});
    }
    check<B>(photosynthesis, [](const B& b) { return b.photosynthesis(); });
    check<B>(absorbed_par, [](const B& b) { return b.absorbed_par(); });
}

// Covers the rules that the photosynthesis request adds to the shared ones. The rows with two
// faults fix the order in which input is read: selected set, temperature lengths, leaf parameters,
// spectra values, temperature values. They also put the scalars before the signs of the spectra.
TEST(PhotosynthesisProcessRequest, ValidationStopsAtTheFirstBrokenRule) {
    using B = AbsorptionBuffers;
    const BufferCase<B> cases[] = {
        {"short formulation", [](B& b) { b.formulation.pop_back(); }, "formulation buffer length mismatch"},
        {"selection before temperatures",
         [](B& b) {
             // The selected set is finished, values included, before the length of a temperature
             // vector is looked at.
             b.select();
             b.selected_absorbed_bottom[3] = kNaN;
             b.element_temperature.pop_back();
         },
         "selected_absorbed_bottom contains a non-finite value"},
        {"temperatures before parameters",
         [](B& b) {
             // The temperature lengths come before the first leaf parameter, so the short rd25 is
             // not reported.
             b.element_temperature_shaded.pop_back();
             b.rd25.pop_back();
         },
         "element_temperature_shaded buffer length mismatch"},
        {"parameter by parameter",
         [](B& b) {
             // Each parameter has its length and its values checked before the next one, so the
             // NaN in vcmax25 comes ahead of the missing entry in jmax25. PhysiologyRequest works
             // the other way and compares the lengths of its spans first.
             b.vcmax25[1] = kNaN;
             b.jmax25.pop_back();
         },
         "vcmax25 contains a non-finite value"},
        {"parameters before spectra",
         [](B& b) {
             // quantum_yield is the last parameter in the list, and even its values are scanned
             // before those of absorbed_top.
             b.absorbed_top[0] = kNaN;
             b.quantum_yield[0] = kNaN;
         },
         "quantum_yield contains a non-finite value"},
        {"temperatures after spectra",
         [](B& b) {
             // The temperatures are handled in two steps: their lengths before the parameters,
             // their values after the spectra. That is why the NaN in the driver table wins here.
             b.element_temperature[1] = INFINITY;
             b.absorption_driver_fraction[0] = kNaN;
         },
         "absorption_driver_fraction contains a non-finite value"},
        {"temperature values", [](B& b) { b.element_temperature_shaded[0] = kNaN; },
         "element_temperature_shaded contains a non-finite value"},
        {"pressure",
         [](B& b) {
             // Pressure, oxygen and vapor pressure each have a message of their own. Pressure is
             // tested before the group of scalars that share one message, to which co2 belongs.
             b.pressure = 0.0f;
             b.co2 = 0.0f;
         },
         "photosynthesis pressure must be finite and positive"},
        {"oxygen", [](B& b) { b.oxygen = kNaN; }, "photosynthesis oxygen must be finite and positive"},
        {"dry air", [](B& b) { b.vapor_pressure = 0.0f; }, "photosynthesis vapor_pressure must be finite and positive"},
        {"co2", [](B& b) { b.co2 = 0.0f; }, "photosynthesis scalar input is outside its physical domain"},
        {"co2 1e22", [](B& b) { b.co2 = 1e22f; }, "photosynthesis scalar input is outside its physical domain"},
        {"humidity", [](B& b) { b.relative_humidity = 1.5f; },
         "photosynthesis scalar input is outside its physical domain"},
        {"iterations", [](B& b) { b.max_iterations = 0; },
         "photosynthesis scalar input is outside its physical domain"},
        {"tolerance", [](B& b) { b.tolerance = -1.0f; }, "photosynthesis scalar input is outside its physical domain"},
        {"scalars before spectra signs",
         [](B& b) {
             // A tolerance of 0 is found first, so the scalars are done before the spectra are
             // searched for negative values.
             b.tolerance = 0.0f;
             b.absorbed_top[1] = -1.0f;
         },
         "photosynthesis scalar input is outside its physical domain"},
        {"cold shade", [](B& b) { b.element_temperature_shaded[1] = 0.0f; },
         "photosynthesis element input is outside its domain"},
        {"unknown code on an inactive material",
         [](B& b) {
             // A formulation code has to be known even when its material is inactive. Being
             // inactive lifts the capacity and Scope rules, as a row below shows, but not this
             // one.
             b.material_active[1] = 0;
             b.formulation[1] = 2;
         },
         "photosynthesis formulation enum is outside its domain"},
        // Material by material: material 0's rules before material 1's code.
        {"material order",
         [](B& b) {
             // The code of material 1 is wrong as well, but it is not read until material 0 has
             // passed its own rules.
             b.material_fluorescent[0] = 2;
             b.formulation[1] = 3;
         },
         "photosynthesis material input is outside its domain"},
        {"negative rd25", [](B& b) { b.rd25[0] = -1.0f; }, "photosynthesis material input is outside its domain"},
        {"Scope with a capacity", [](B& b) { b.jmax25[0] = 0.001f; },
         "photosynthesis formulation capacity is inconsistent"},
        {"Farquhar without one", [](B& b) { b.jmax25[1] = 0.0f; },
         "photosynthesis formulation capacity is inconsistent"},
        {"inactive materials are exempt",
         [](B& b) {
             // With active materials each of these values would break a rule: jmax25 = 5 for
             // Scope, jmax25 = 0 for Farquhar, a Scope intercept of 0, and 1000 iterations against
             // the Scope cap of 100.
             b.material_active = {0, 0};
             b.jmax25 = {5.0f, 0.0f};
             b.ball_berry_intercept[0] = 0.0f;
             b.max_iterations = 1000;
         },
         nullptr},
        {"Scope iteration cap", [](B& b) { b.max_iterations = 101; },
         "photosynthesis Scope input is outside its domain"},
        {"Scope at the cap", [](B& b) { b.max_iterations = 100; }, nullptr},
        {"cap without an active Scope material",
         [](B& b) {
             // With code 1 for material 0, no Scope material is left and 101 iterations pass. The
             // positive jmax25 is needed along with the new code, or the capacity rule would fail
             // first.
             b.formulation[0] = 1;
             b.jmax25[0] = 1.0f;
             b.max_iterations = 101;
         },
         nullptr},
        {"Scope intercept 0", [](B& b) { b.ball_berry_intercept[0] = 0.0f; },
         "photosynthesis Scope input is outside its domain"},
        {"Farquhar intercept 0", [](B& b) { b.ball_berry_intercept[1] = 0.0f; }, nullptr},
        {"Scope vcmax25 0", [](B& b) { b.vcmax25[0] = 0.0f; }, "photosynthesis Scope input is outside its domain"},
    };
    check<B>(cases, [](const B& b) { return b.photosynthesis(); });
}

TEST(AbsorbedParRequest, ReadsOnlyItsOwnFields) {
    using B = AbsorptionBuffers;
    const BufferCase<B> cases[] = {
        {"photosynthesis fields unread",
         [](B& b) {
             // absorbed_par() does not pass these fields on, so wrong lengths, an unknown code, a
             // NaN and a zero pressure must leave the request valid.
             b.formulation = {7};
             b.material_fluorescent.clear();
             b.element_temperature.clear();
             b.vcmax25 = {kNaN};
             b.pressure = 0.0f;
         },
         nullptr},
        {"activity before the driver table",
         [](B& b) {
             // The driver table is empty, but the missing activity flag is reported first.
             b.material_active.pop_back();
             b.absorption_driver_fraction.clear();
         },
         "material_active buffer length mismatch"},
    };
    check<B>(cases, [](const B& b) { return b.absorbed_par(); });
}

// Two elements times two bands give 4. Both requests check the elements before the bands, the
// reverse of PhysiologyRequest::apar_size(), and each puts its own name into the message.
TEST(AbsorptionRequests, SpectrumSizeChecksElementsFirst) {
    AbsorptionBuffers b;
    EXPECT_EQ(b.photosynthesis().spectrum_size(), 4u);
    EXPECT_EQ(b.absorbed_par().spectrum_size(), 4u);
    b.n_elements = b.n_bands = 0;
    expect_error<std::invalid_argument>([&] { b.photosynthesis().spectrum_size(); },
                                        "photosynthesis n_elements must be positive");
    expect_error<std::invalid_argument>([&] { b.absorbed_par().spectrum_size(); },
                                        "absorbed PAR n_elements must be positive");
    // With a valid element count the bands, still 0, become the first broken rule.
    b.n_elements = 1;
    expect_error<std::invalid_argument>([&] { b.photosynthesis().spectrum_size(); },
                                        "photosynthesis n_bands must be positive");
    expect_error<std::invalid_argument>([&] { b.absorbed_par().spectrum_size(); },
                                        "absorbed PAR n_bands must be positive");
}

// Two elements with the sunlit and shaded split.
struct DynamicBuffers {
    // Element 1 is inactive but has to be valid all the same, because the element rules make no
    // exception for it. Its emissivity of 0 and jmax25 of 0 pass.
    std::int32_t n_elements = 2;
    Bytes active{1, 0}, fluorescent{1, 1};
    Floats apar{800.0f, 0.0f}, absorbed_shortwave{500.0f, 0.0f}, initial_temperature{298.0f, 298.0f},
        emissivity{0.97f, 0.0f}, sidedness{2.0f, 1.0f}, leaf_width{0.05f, 0.05f}, stomata_sides{1.0f, 2.0f},
        vcmax25{60.0f, 60.0f}, jmax25{120.0f, 0.0f}, rd25{1.0f, 1.0f}, ball_berry_slope{8.0f, 8.0f},
        ball_berry_intercept{0.01f, 0.01f}, quantum_yield{0.01f, 0.01f};
    // With 1 the split in the five vectors below is required; with 0 they may be empty.
    std::uint8_t conditional = 1;
    // The split agrees with the element means above. For element 0 the light is 0.6 * 1000 + 0.4 *
    // 500 = 800, and the shortwave is 0.6 * 600 + 0.4 * 350 = 500.
    Floats sunlit_fraction{0.6f, 1.0f}, apar_sunlit{1000.0f, 0.0f}, apar_shaded{500.0f, 0.0f},
        shortwave_sunlit{600.0f, 0.0f}, shortwave_shaded{350.0f, 0.0f};
    float co2 = 400.0f, relative_humidity = 0.6f, air_temperature = 298.0f, vapor_pressure = 1500.0f,
          pressure = 101325.0f, wind = 1.0f, sky_lw_radiance = 100.0f;
    std::int32_t n_samples = 16, max_iterations = 10;
    float convergence_tolerance = 0.01f, damping = 0.5f;
    std::int32_t physiology_max_iterations = 50;
    float physiology_tolerance = 1e-3f;

    // Filled by position, with long runs of float vectors and then of plain floats, so the
    // compiler would not notice two that changed places. The request refers to these vectors and
    // must not outlive the buffers.
    DynamicPhotosynthesisRequest request() const {
        return {n_elements,
                active,
                fluorescent,
                apar,
                absorbed_shortwave,
                initial_temperature,
                emissivity,
                sidedness,
                leaf_width,
                stomata_sides,
                vcmax25,
                jmax25,
                rd25,
                ball_berry_slope,
                ball_berry_intercept,
                quantum_yield,
                conditional,
                sunlit_fraction,
                apar_sunlit,
                apar_shaded,
                shortwave_sunlit,
                shortwave_shaded,
                co2,
                relative_humidity,
                air_temperature,
                vapor_pressure,
                pressure,
                wind,
                sky_lw_radiance,
                n_samples,
                max_iterations,
                convergence_tolerance,
                damping,
                physiology_max_iterations,
                physiology_tolerance};
    }
};

// The ranges differ from those of the other requests, so a rule cannot simply be moved between
// them. A vapor pressure of 0 passes here but fails in the photosynthesis request, and a sidedness
// of 0.5 fails here but passes in PhysiologyRequest.
TEST(DynamicPhotosynthesisRequest, ValidationStopsAtTheFirstBrokenRule) {
    using B = DynamicBuffers;
    const BufferCase<B> cases[] = {
        {"valid", [](B&) {}, nullptr},
        {"no elements", [](B& b) { b.n_elements = 0; }, "dynamic photosynthesis n_elements must be positive"},
        {"short fluorescent", [](B& b) { b.fluorescent.pop_back(); }, "fluorescent buffer length mismatch"},
        // Each span's length and then its values, before the next span.
        {"span by span",
         [](B& b) {
             b.apar[1] = kNaN;
             b.absorbed_shortwave.pop_back();
         },
         "apar contains a non-finite value"},
        {"last parameter", [](B& b) { b.quantum_yield.pop_back(); }, "quantum_yield buffer length mismatch"},
        {"split ignored",
         [](B& b) {
             // Without the flag an empty sunlit_fraction passes, and so do a NaN and a negative
             // value in apar_shaded. The last row of the table shows the one limit to this.
             b.conditional = 0;
             b.sunlit_fraction.clear();
             b.apar_shaded = {kNaN, -1.0f};
         },
         nullptr},
        {"split required", [](B& b) { b.sunlit_fraction.clear(); }, "sunlit_fraction buffer length mismatch"},
        {"split values", [](B& b) { b.shortwave_sunlit[0] = kNaN; }, "shortwave_sunlit contains a non-finite value"},
        {"wind NaN",
         [](B& b) {
             // The scalars are tested for finiteness before their ranges, so wind is reported
             // although damping is wrong too. Comparisons with NaN are false, so a range test
             // alone could let one through, depending on how it is written.
             b.wind = kNaN;
             b.damping = 0.0f;
         },
         "dynamic photosynthesis scalar must be finite"},
        {"damping 0", [](B& b) { b.damping = 0.0f; }, "dynamic photosynthesis scalar is outside its domain"},
        {"damping 1", [](B& b) { b.damping = 1.0f; }, nullptr},
        {"no samples", [](B& b) { b.n_samples = 0; }, "dynamic photosynthesis scalar is outside its domain"},
        {"co2 1e22", [](B& b) { b.co2 = 1e22f; }, "dynamic photosynthesis scalar is outside its domain"},
        {"dry air", [](B& b) { b.vapor_pressure = 0.0f; }, nullptr},
        {"half-sided leaf", [](B& b) { b.sidedness[0] = 0.5f; },
         "dynamic photosynthesis element is outside its domain"},
        {"three sides", [](B& b) { b.sidedness[0] = 2.5f; }, "dynamic photosynthesis element is outside its domain"},
        // Inactive elements are checked like active ones.
        {"inactive element", [](B& b) { b.leaf_width[1] = 0.0f; },
         "dynamic photosynthesis element is outside its domain"},
        {"activity 2", [](B& b) { b.active[0] = 2; }, "dynamic photosynthesis element is outside its domain"},
        {"sunlit above 1", [](B& b) { b.sunlit_fraction[1] = 1.5f; },
         "conditional photosynthesis input is outside its domain"},
        {"element before split",
         [](B& b) {
             // The split of element 0 is checked in the same pass as its other inputs, before
             // element 1 begins. The quantum yield of 2 at element 1 is therefore not reached.
             b.apar_shaded[0] = -1.0f;
             b.quantum_yield[1] = 2.0f;
         },
         "conditional photosynthesis input is outside its domain"},
        // Unread without the flag, but never a fraction.
        {"sunlit 7 without the split",
         [](B& b) {
             // sunlit_fraction keeps its two entries here, unlike the empty one further up, and
             // its values are then still held to the range of a fraction. With the flag set, a
             // value out of range raises the message for conditional input instead.
             b.conditional = 0;
             b.sunlit_fraction[0] = 7.0f;
         },
         "dynamic photosynthesis sunlit_fraction is outside its domain"},
    };
    check<B>(cases, [](const B& b) { return b.request(); });
}

// Two elements with supplied absorbed shortwave.
struct EnergyBalanceCaseBuffers {
    std::int32_t n_elements = 2;
    Bytes active{1, 0};
    // Element 1 sits on several edges that must stay valid: emissivity 1, sidedness 1, and
    // coefficients and albedo of 0. Its ground heat of -1e6 passes because a heat flow may have
    // either sign.
    Floats initial_temperature{298.0f, 290.0f}, emissivity{0.97f, 1.0f}, sidedness{2.0f, 1.0f},
        sensible_derivative{20.0f, 0.0f}, latent_coefficient{0.005f, 0.0f}, ground_heat{10.0f, -1e6f},
        sw_albedo{0.2f, 0.0f};
    // With 1 the two absorbed shortwave vectors are read and checked; with 0 even missing or
    // negative entries pass.
    std::uint8_t precomputed_shortwave = 1;
    Floats absorbed_shortwave_top{400.0f, 0.0f}, absorbed_shortwave_bottom{50.0f, 0.0f};
    float air_temperature = 298.0f, vapor_pressure = 1500.0f, sky_lw_radiance = 100.0f, sw_direct = 800.0f,
          sw_diffuse_radiance = 30.0f;
    // The length is sqrt(0.25 + 0.64) = 0.94, so the valid row already shows that the direction
    // need not be a unit vector.
    float sun_dir[3] = {0.0f, 0.5f, 0.8f};
    std::int32_t n_samples = 16, max_iterations = 10;
    float convergence_tolerance = 0.01f, damping = 0.5f;
    std::int32_t newton_max_iterations = 20;
    float newton_tolerance = 1e-3f;
    // Empty here, so messages name a value by its element. Once filled, it gives the material
    // table entry from which each element took its values.
    std::vector<std::int32_t> element_material;

    EnergyBalanceProcessRequest request() const {
        // The braces fill the leading fields by position and stop before sun_dir. The rest are
        // assigned by name below, so their order does not matter, but a field forgotten there
        // would silently keep its initial value.
        EnergyBalanceProcessRequest r{n_elements,
                                      active,
                                      initial_temperature,
                                      emissivity,
                                      sidedness,
                                      sensible_derivative,
                                      latent_coefficient,
                                      ground_heat,
                                      sw_albedo,
                                      precomputed_shortwave,
                                      absorbed_shortwave_top,
                                      absorbed_shortwave_bottom,
                                      air_temperature,
                                      vapor_pressure,
                                      sky_lw_radiance,
                                      sw_direct,
                                      sw_diffuse_radiance};
        // A C array cannot be assigned as a whole, so the three components are copied one by one.
        for (int i = 0; i < 3; ++i) r.sun_dir[i] = sun_dir[i];
        r.n_samples = n_samples;
        r.max_iterations = max_iterations;
        r.convergence_tolerance = convergence_tolerance;
        r.damping = damping;
        r.newton_max_iterations = newton_max_iterations;
        r.newton_tolerance = newton_tolerance;
        r.element_material = element_material;
        return r;
    }
};

// Inactive elements are held to the same ranges as active ones, as the rows that change index 1
// show. Most rows give the full message with name, index, value and range, so a change in wording
// or number format breaks them too.
TEST(EnergyBalanceProcessRequest, ValidationStopsAtTheFirstBrokenRule) {
    using B = EnergyBalanceCaseBuffers;
    const BufferCase<B> cases[] = {
        {"valid", [](B&) {}, nullptr},
        {"no elements", [](B& b) { b.n_elements = 0; }, "energy balance n_elements must be positive"},
        {"short active", [](B& b) { b.active.pop_back(); }, "active buffer length mismatch"},
        {"span by span",
         [](B& b) {
             // The values of emissivity are scanned before the length of sidedness is compared, so
             // a span is finished before the next one begins.
             b.emissivity[0] = kNaN;
             b.sidedness.pop_back();
         },
         "emissivity contains a non-finite value"},
        {"infinite ground heat", [](B& b) { b.ground_heat[0] = -INFINITY; }, "ground_heat contains a non-finite value"},
        {"shortwave ignored",
         [](B& b) {
             // Flag 0 skips the length, finiteness and sign rules for both vectors: one is empty,
             // the other holds -1 and NaN.
             b.precomputed_shortwave = 0;
             b.absorbed_shortwave_top.clear();
             b.absorbed_shortwave_bottom = {-1.0f, kNaN};
         },
         nullptr},
        {"shortwave lengths first",
         [](B& b) {
             // The two shortwave vectors are treated as a pair, unlike the spans before them: both
             // lengths are compared first, and the NaN in the top vector has to wait.
             b.absorbed_shortwave_top[0] = kNaN;
             b.absorbed_shortwave_bottom.pop_back();
         },
         "absorbed_shortwave_bottom buffer length mismatch"},
        {"shortwave values", [](B& b) { b.absorbed_shortwave_bottom[1] = kNaN; },
         "absorbed_shortwave_bottom contains a non-finite value"},
        {"NaN sun", [](B& b) { b.sun_dir[2] = kNaN; }, "energy balance scalar must be finite: sun_dir_z = nan"},
        {"no sun direction", [](B& b) { b.sun_dir[1] = b.sun_dir[2] = 0.0f; },
         "energy balance scalar is outside its domain: sun_dir = (0, 0, 0), must not be zero"},
        // The transport reads the sun's unit vector, whatever its length.
        {"sun direction of length 1e-30",
         [](B& b) {
             // Squared, 1e-30 becomes 1e-60, which is 0 in float. A zero test on a squared length
             // in float would reject this direction, so the components have to be compared
             // themselves or in a wider type.
             b.sun_dir[0] = 1e-30f;
             b.sun_dir[1] = b.sun_dir[2] = 0.0f;
         },
         nullptr},
        {"sun direction of the float maximum",
         [](B& b) {
             // The opposite end: these squares overflow float to infinity, so a length computed in
             // float could not be used for scaling either.
             b.sun_dir[0] = b.sun_dir[2] = 3.4028235e38f;
             b.sun_dir[1] = 0.0f;
         },
         nullptr},
        {"air below 100 K", [](B& b) { b.air_temperature = 99.0f; },
         "energy balance scalar is outside its domain: air_temperature = 99, must lie in [100, 1e4] K"},
        {"air at 100 K", [](B& b) { b.air_temperature = 100.0f; }, nullptr},
        {"air above 1e4 K", [](B& b) { b.air_temperature = 1.0001e4f; }, "energy balance scalar is outside its domain"},
        {"sky above 1e20", [](B& b) { b.sky_lw_radiance = 1.01e20f; }, "energy balance scalar is outside its domain"},
        {"leaf at 1e-45 K", [](B& b) { b.initial_temperature[0] = 1e-45f; },
         "energy balance element is outside its domain: initial_temperature[0] = 1e-45, must lie in [100, 1e4] K"},
        {"sensible derivative above 1e10", [](B& b) { b.sensible_derivative[1] = 1.01e10f; },
         "energy balance element is outside its domain: sensible_derivative[1] = 1.01e+10, must lie in [0, 1e10]"},
        {"damping 0", [](B& b) { b.damping = 0.0f; },
         "energy balance scalar is outside its domain: damping = 0, must lie in (0, 1]"},
        {"damping 1", [](B& b) { b.damping = 1.0f; }, nullptr},
        {"damping above 1", [](B& b) { b.damping = 1.5f; }, "energy balance scalar is outside its domain"},
        {"no Newton iterations", [](B& b) { b.newton_max_iterations = 0; },
         "energy balance scalar is outside its domain: newton_max_iterations = 0, must be at least 1"},
        {"half-sided leaf", [](B& b) { b.sidedness[0] = 0.5f; },
         "energy balance element is outside its domain: sidedness[0] = 0.5, must lie in [1, 2]"},
        {"albedo above 1", [](B& b) { b.sw_albedo[1] = 1.2f; },
         "energy balance element is outside its domain: sw_albedo[1] = 1.2, must lie in [0, 1]"},
        {"emissivity above 1", [](B& b) { b.emissivity[0] = 1.5f; },
         "energy balance element is outside its domain: emissivity[0] = 1.5, must lie in [0, 1]"},
        {"negative supplied shortwave", [](B& b) { b.absorbed_shortwave_top[1] = -1.0f; },
         "energy balance element is outside its domain: absorbed_shortwave_top[1] = -1, must lie in [0, 1.2566371e21] "
         "W m-2"},
        {"inactive element", [](B& b) { b.latent_coefficient[1] = -1.0f; },
         "energy balance element is outside its domain: latent_coefficient[1] = -1, must lie in [0, 1e10]"},
        {"activity 2", [](B& b) { b.active[1] = 2; },
         "energy balance element is outside its domain: active[1] = 2, must be 0 or 1"},
        // Values that came from a material table are named by their entry.
        {"material table entry",
         [](B& b) {
             // Element 1 maps to table entry 3, so its albedo is reported as material_sw_albedo[3]
             // instead of sw_albedo[1]. The value is still read from the element's own entry; the
             // mapping changes the name and the index in the message.
             b.element_material = {0, 3};
             b.sw_albedo[1] = 1.2f;
         },
         "energy balance element is outside its domain: material_sw_albedo[3] = 1.2, must lie in [0, 1]"},
    };
    check<B>(cases, [](const B& b) { return b.request(); });
}

}  // namespace
