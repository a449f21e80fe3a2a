// The boundary lookup that the tracer's skip filter and the region
// collection share: broken table entries count as no boundary.
#include "backends/cpu/scene/embree_tracer.h"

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
        bool by_instance;  // id names an instance, else a material
        int32_t id;
        int32_t medium;
    };
    const Case cases[] = {
        {"boundary material", false, 0, 1},
        {"material without a medium", false, 1, -1},
        {"medium past the table", false, 2, -1},
        {"negative material", false, -1, -1},
        {"material past the table", false, 3, -1},
        {"boundary instance", true, 0, 1},
        {"plain instance", true, 1, -1},
        {"instance of an unknown material", true, 2, -1},
        {"no instance (Embree's invalid id)", true, -1, -1},
        {"instance past the table", true, 3, -1},
    };
    for (const Case& c : cases) {
        const int32_t medium =
            c.by_instance ? tracer.boundary_medium_of_instance(c.id) : tracer.boundary_medium_of_material(c.id);
        EXPECT_EQ(medium, c.medium) << c.what;
    }
}

TEST(EmbreeTracerBoundary, UnbuiltSceneTracesNothing) {
    const orvik::embree::EmbreeTracer tracer;
    const orvik::PreliminaryHit hit = tracer.closest({0, 0, 0}, {0, 0, 1}, 0.0f, 5.0f, true);
    EXPECT_EQ(hit.primitive, -1);
    EXPECT_EQ(hit.t, 5.0f);
    EXPECT_FALSE(tracer.occluded({0, 0, 0}, {0, 0, 1}, 5.0f));
}

}  // namespace
