#include "particles/vector_field_world.h"

#include "foundation/seam_trace.h"

namespace korvalin {

namespace {

class StandInVectorFieldWorld final : public VectorFieldWorld {
public:
    StandInVectorFieldWorld() { seam_trace("VectorFieldWorld::VectorFieldWorld"); }
    ~StandInVectorFieldWorld() override { seam_trace("VectorFieldWorld::~VectorFieldWorld"); }
    VectorField* create(u32) override { return nullptr; }
    void remove(u32) override {}
    VectorField* find(u32) override { return nullptr; }
    void update(f32) override {}
};

} // namespace

VectorFieldWorld* make_vector_field_world(Allocator& allocator) {
    return make_object<StandInVectorFieldWorld>(allocator);
}

} // namespace korvalin
