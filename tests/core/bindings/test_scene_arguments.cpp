// The argument conversions behind the scene-manager methods, reached without
// a Python module: arrays come from NumPy through the embedded interpreter.
#include "core/bindings/scene_arguments.h"

#include "tests/support/python_test_support.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <stdexcept>
#include <string>

namespace py = pybind11;
using namespace orvik::bindings;

namespace {

using orvik::test::message_of;

py::array eval_array(const char* expression) { return orvik::test::numpy_eval(expression); }

TEST(MeshArguments, ReadsStridedViewsAsTheirContiguousCopies) {
    // A transposed view of a (3, 4) array has rows [0, 4, 8], [1, 5, 9], ...
    const F32Array vertices = eval_array("np.arange(12, dtype=np.float32).reshape(3, 4).T");
    // Normals are left out by passing zero rows, texcoords by passing None.
    const auto mesh = mesh_arguments(vertices, eval_array("np.zeros((0, 3))"), eval_array("[[0, 1, 2]]"), py::none());
    ASSERT_EQ(mesh.vertices.size(), 4u);
    // Row 1 is (1, 5, 9) only if the strides are followed; reading the underlying buffer straight
    // through would give (3, 4, 5).
    EXPECT_EQ(mesh.vertices[1], (orvik::Float3{1, 5, 9}));
    EXPECT_TRUE(mesh.normals.empty());
    EXPECT_TRUE(mesh.texcoords.empty());
    EXPECT_EQ(mesh.indices[0], (orvik::Int3{0, 1, 2}));
}

TEST(MeshArguments, ShapeFaults) {
    // np.zeros makes 64-bit floats, and the declared array types convert them to 32-bit floats or
    // integers, so the faults below concern shape alone.
    const F32Array v = eval_array("np.zeros((4, 3))");
    const F32Array n = eval_array("np.zeros((0, 3))");
    const I32Array i = eval_array("np.zeros((2, 3))");
    const std::string shape = "vertices, normals, and indices must have shape (N, 3)";
    const std::string uv = "texcoords must have shape (N, 2) matching vertices";
    // Being empty is not enough: np.zeros(0) has no rows, but it lacks the second axis of length
    // 3.
    EXPECT_EQ(message_of([&] { mesh_arguments(v, eval_array("np.zeros(0)"), i, py::none()); }), shape);
    EXPECT_EQ(message_of([&] { mesh_arguments(eval_array("np.zeros((4, 2))"), n, i, py::none()); }), shape);
    EXPECT_EQ(message_of([&] { mesh_arguments(v, n, eval_array("np.zeros(3)"), py::none()); }), shape);
    // One message serves both faults: 3 rows against 4 vertices here, and 3 columns in place of 2
    // in the next check.
    EXPECT_EQ(message_of([&] { mesh_arguments(v, n, i, eval_array("np.zeros((3, 2))")); }), uv);
    EXPECT_EQ(message_of([&] { mesh_arguments(v, n, i, eval_array("np.zeros((4, 3))")); }), uv);
    // A list of pairs converts through NumPy.
    py::list pairs;
    for (int k = 0; k < 4; ++k) pairs.append(py::make_tuple(k, 0.5));
    EXPECT_EQ(mesh_arguments(v, n, i, pairs).texcoords[3], (orvik::Float2{3, 0.5f}));
}

TEST(TransformArguments, ShapeChecks) {
    EXPECT_EQ(transform_argument(eval_array("np.arange(12.0)"))[11], 11.0f);
    // A (3, 4) array also holds 12 values, but it is refused because the transform must be flat.
    EXPECT_EQ(message_of([] { transform_argument(eval_array("np.zeros((3, 4))")); }), "xform must have shape (12,)");
    // Two transforms of 12 values come back as one flat run of 24. Zero rows are valid, while a
    // single flat transform is not taken as one row.
    EXPECT_EQ(transforms_argument(eval_array("np.ones((2, 12))")).size(), 24u);
    EXPECT_TRUE(transforms_argument(eval_array("np.ones((0, 12))")).empty());
    EXPECT_THROW(transforms_argument(eval_array("np.ones(12)")), std::runtime_error);
}

TEST(DirectionAndSensorArguments, DimensionChecks) {
    // The prefix names the number of axes found, so it fits the two cases with two-axis arrays;
    // the scalar case spells out its own 0.
    const std::string two_dims = "array has incorrect number of dimensions: 2; expected 1: ";
    EXPECT_EQ(message_of([] { direction_argument(eval_array("np.zeros((1, 3))")); }),
              two_dims + "direction must have shape (3,), got shape (1, 3)");
    EXPECT_EQ(message_of([] { direction_argument(eval_array("np.float32(1)")); }),
              "array has incorrect number of dimensions: 0; expected 1: direction must have shape (3,), got shape ()");
    // One axis passes the dimension check, and the length is tested after it.
    EXPECT_EQ(message_of([] { direction_argument(eval_array("np.zeros(2)")); }),
              "direction must have at least 3 values");
    // Three is a minimum length: the fourth value, 9, is ignored.
    EXPECT_EQ(direction_argument(eval_array("np.array([0, 0.6, 0.8, 9])")), (orvik::Float3{0, 0.6f, 0.8f}));
    // np.eye(4) has the 16 values needed but on two axes, so a caller has to flatten the matrix
    // first.
    EXPECT_EQ(message_of([] { sensor_argument(1, 2, 2, 0, 0, eval_array("np.eye(4)"), 60, 0); }),
              two_dims + "cam_xform must have shape (16,), got shape (4, 4)");
}

}  // namespace
