// The boundary lookup that the tracer's skip filter and the region
// collection share: broken table entries count as no boundary.
#include "backends/cpu/embree_tracer.h"

#include <gtest/gtest.h>

namespace {

TEST(EmbreeTracerBoundary, BrokenEntriesCountAsNoBoundary) {
    // Materials: 0 bounds medium 1, 1 bounds none, 2 names a medium past
    // the two-medium table.
    const int32_t material_medium_ids[] = {1, -1, 2};
    orvik::InstanceRecord instances[3];
    instances[0].material_id = 0;
    instances[1].material_id = 1;
    instances[2].material_id = 7;  // outside the material table
    orvik::embree::EmbreeTracer tracer;
    tracer.instances = instances;
    tracer.instance_count = 3;
    tracer.material_medium_ids = material_medium_ids;
    tracer.material_medium_id_count = 3;
    tracer.medium_count = 2;

    struct Case {
        const char* what;
        int32_t id;  // material or instance
        int32_t medium;
    };
    const Case materials[] = {
        {"boundary", 0, 1},
        {"no medium", 1, -1},
        {"medium past the table", 2, -1},
        {"negative material", -1, -1},
        {"material past the table", 3, -1},
    };
    for (const Case& c : materials) EXPECT_EQ(tracer.boundary_medium_of_material(c.id), c.medium) << c.what;

    const Case by_instance[] = {
        {"boundary instance", 0, 1},
        {"plain instance", 1, -1},
        {"instance of an unknown material", 2, -1},
        {"no instance (Embree's invalid id)", -1, -1},
        {"instance past the table", 3, -1},
    };
    for (const Case& c : by_instance) EXPECT_EQ(tracer.boundary_medium_of_instance(c.id), c.medium) << c.what;
}

TEST(EmbreeTracerBoundary, UnbuiltSceneTracesNothing) {
    const orvik::embree::EmbreeTracer tracer;
    const orvik::PreliminaryHit hit = tracer.closest({0, 0, 0}, {0, 0, 1}, 0.0f, 5.0f, true);
    EXPECT_EQ(hit.primitive, -1);
    EXPECT_EQ(hit.t, 5.0f);
    EXPECT_FALSE(tracer.occluded({0, 0, 0}, {0, 0, 1}, 5.0f));
}

}  // namespace
