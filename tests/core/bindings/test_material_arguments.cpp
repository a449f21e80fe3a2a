// The argument conversions behind the material and texture methods, reached
// without a Python module through the embedded interpreter.
#include "core/bindings/material_arguments.h"

#include "tests/support/python_test_support.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <stdexcept>
#include <string>

namespace py = pybind11;
using namespace orvik::bindings;

namespace {

using orvik::test::message_of;

using orvik::test::numpy_eval;

// An array argument as the binding layer converts it.
orvik::bindings::F32CArray array_argument(const char* expression) {
    // The expression may have another dtype, such as the float64 that np.zeros gives by default;
    // the result is a float array either way.
    return orvik::bindings::checked_array_argument<float>(numpy_eval(expression), "array");
}

TEST(MaterialArguments, ScalarParamsTakeTheFirstEight) {
    // Python numbers, NumPy scalars and bools may be mixed, and a short list keeps its length
    // instead of being padded to eight.
    EXPECT_EQ(scalar_params_argument(numpy_eval("[1, 2.5, np.float64(3), True]").cast<py::list>()),
              (std::vector<float>{1, 2.5f, 3, 1}));
    // The ninth entry is dropped without an error.
    EXPECT_EQ(scalar_params_argument(numpy_eval("list(range(1, 10))").cast<py::list>()),
              (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Entries after the eighth are not even converted.
    EXPECT_EQ(scalar_params_argument(numpy_eval("[0] * 8 + ['ignored']").cast<py::list>()).size(), 8u);
    // Within the first eight, an entry that is not a number does fail.
    EXPECT_THROW(scalar_params_argument(numpy_eval("[1, 'x']").cast<py::list>()), py::cast_error);
    // Narrowed through a Python float: 0.1 becomes the nearest f32.
    EXPECT_EQ(scalar_params_argument(numpy_eval("[0.1]").cast<py::list>())[0], 0.1f);
}

TEST(MaterialArguments, TextureArrayShapes) {
    // Each refused row bends one argument and leaves the others acceptable. The number of
    // dimensions counts, not just the size: np.zeros((2, 2)) has the right four values and
    // np.eye(2, 3) has six coefficients, yet both are refused. A plain list or tuple is as good as
    // an array for the last two columns.
    const struct {
        const char* values;
        const char* wavelengths;
        const char* world_to_texel;
        const char* validity;
        const char* error;
    } cases[] = {
        {"np.zeros(4)", "np.zeros(0)", "None", "None", ""},
        {"np.zeros((2, 2))", "np.zeros(0)", "None", "None", "texture values and wavelengths must be flat arrays"},
        {"np.zeros(4)", "np.zeros((1, 1))", "None", "None", "texture values and wavelengths must be flat arrays"},
        {"np.zeros(4)", "np.zeros(0)", "[1, 0, 0, 0, 1]", "None",
         "world_to_texel must be a flat array of six coefficients"},
        {"np.zeros(4)", "np.zeros(0)", "np.eye(2, 3)", "None",
         "world_to_texel must be a flat array of six coefficients"},
        {"np.zeros(4)", "np.zeros(0)", "(2, 0, 0, 0, 2, 0)", "None", ""},
        {"np.zeros(4)", "np.zeros(0)", "None", "np.ones((2, 2))", "texture validity must be a flat array"},
        {"np.zeros(4)", "np.zeros(0)", "None", "[1.0, 0.0, 1.0, 1.0]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.values) + " " + c.wavelengths + " " + c.world_to_texel + " " + c.validity);
        // An empty message stands for a call that threw nothing, which is how the accepted rows
        // are expressed.
        const std::string error = message_of([&] {
            texture2d_arguments(2, 2, 1, array_argument(c.values), array_argument(c.wavelengths), 0, 0, 0, 0.0f,
                                numpy_eval(c.world_to_texel), 1, numpy_eval(c.validity));
        });
        EXPECT_EQ(error, c.error);
    }
}

TEST(MaterialArguments, TextureArgumentsAreCopied) {
    // The slice is a strided float64 view, so its elements are not adjacent in memory. The copy
    // has to follow the stride and convert each element; reading the buffer straight through would
    // pick up the skipped odd numbers.
    const orvik::TextureInput t = texture2d_arguments(2, 1, 2, array_argument("np.arange(8, dtype=np.float64)[::2]"),
                                                      array_argument("[400, 500]"), 1, 2, 0, -1.0f, numpy_eval("None"),
                                                      1, numpy_eval("np.array([1, 0], dtype=np.int64)"));
    EXPECT_EQ(t.values, (std::vector<float>{0, 2, 4, 6}));
    EXPECT_EQ(t.wavelengths, (std::vector<float>{400, 500}));
    // None becomes the identity transform, as the two rows 1, 0, 0 and 0, 1, 0.
    EXPECT_EQ(t.sampling.world_to_texel, (std::array<float, 6>{1, 0, 0, 0, 1, 0}));
    EXPECT_EQ(t.sampling.validity, (std::vector<std::uint8_t>{1, 0}));
    // Mapping and filter were given different numbers, so swapping the two arguments would be
    // caught.
    EXPECT_EQ(t.sampling.mapping, 1);
    EXPECT_EQ(t.sampling.filter, 2);
    EXPECT_EQ(t.encoding, orvik::kTextureEncodingTabulated);
}

TEST(MaterialArguments, RgbArraysMustBeFlat) {
    // One array per pass gets a second dimension but keeps its element count: 1 x 3 for 3, 2 x 1
    // for 2 and 8 x 9 for 72. Only the shape can therefore cause the refusal, and the message is
    // the same for all three.
    for (const char* bad : {"values", "scale", "data"}) {
        const std::string b = bad;
        const std::string error = message_of([&] {
            rgb_texture2d_arguments(1, 1, array_argument(b == "values" ? "np.zeros((1, 3))" : "np.zeros(3)"), false,
                                    array_argument(b == "scale" ? "np.zeros((2, 1))" : "np.zeros(2)"),
                                    array_argument(b == "data" ? "np.zeros((8, 9))" : "np.zeros(72)"), 0, 0, 0, 0.0f,
                                    numpy_eval("None"), 1, numpy_eval("None"));
        });
        EXPECT_EQ(error, "RGB values and RGB2Spec model arrays must be flat") << bad;
    }
}

TEST(MaterialArguments, ValidityEntriesThatTheByteCastWouldChangeStayInvalid) {
    // In these cases an entry other than 0 or 1 comes out as 2, which stays distinct from both
    // valid values instead of turning into one of them.
    const struct {
        const char* validity;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"[1, 0, True, False]", {1, 0, 1, 0}},
        {"np.array([1.0, 0.0])", {1, 0}},
        {"[2, 1]", {2, 1}},
        // 256 would wrap to a valid 0, 0.5 and NaN would truncate to 0, -1 wraps to 255.
        {"np.array([256, 1])", {2, 1}},
        {"[0.5, float('nan'), -1]", {2, 2, 2}},
        {"[]", {}},
    };
    // The empty list must give an empty mask, not one filled with defaults.
    for (const auto& c : cases) EXPECT_EQ(validity_argument(numpy_eval(c.validity)), c.bytes) << c.validity;
}

TEST(MaterialArguments, FailedConversionRaisesThePythonError) {
    // Six entries satisfy the length rule, so the failure comes from converting the strings. It
    // surfaces as pybind11's own type_error, whereas the validity call below passes on the
    // exception Python raised.
    EXPECT_THROW(world_to_texel_argument(numpy_eval("['a', 'b', 'c', 'd', 'e', 'f']")), py::type_error);
    EXPECT_THROW(validity_argument(numpy_eval("['x']")), py::error_already_set);
}

}  // namespace
