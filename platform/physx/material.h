// A surface material: friction and restitution, and how two touching materials combine them.
//
// Made by Physics::create_material, shared (shared_object.h). Set and read on the main thread
// while no scene simulates with it.
#pragma once

#include "platform/physx/shared_object.h"

namespace korvalin::physx {

enum CombineMode : uint32_t {
    combine_average = 0,
    combine_min = 1,
    combine_multiply = 2,
    combine_max = 3,
};

class Material final : public SharedObject {
public:
    Material(float static_friction, float dynamic_friction, float restitution)
        : static_friction_(static_friction), dynamic_friction_(dynamic_friction),
          restitution_(restitution) {}

    float static_friction() const { return static_friction_; }
    float dynamic_friction() const { return dynamic_friction_; }
    float restitution() const { return restitution_; }
    CombineMode friction_combine_mode() const { return friction_combine_; }
    CombineMode restitution_combine_mode() const { return restitution_combine_; }

    void set_static_friction(float value) { static_friction_ = value; }
    void set_dynamic_friction(float value) { dynamic_friction_ = value; }
    void set_restitution(float value) { restitution_ = value; }
    void set_friction_combine_mode(CombineMode mode) { friction_combine_ = mode; }
    void set_restitution_combine_mode(CombineMode mode) { restitution_combine_ = mode; }

    // False for negative friction or a restitution outside 0 to 1 (or not a number).
    static bool valid(float static_friction, float dynamic_friction, float restitution) {
        return static_friction >= 0.0f && dynamic_friction >= 0.0f && restitution >= 0.0f &&
               restitution <= 1.0f;
    }

private:
    ~Material() override = default;

    float static_friction_;
    float dynamic_friction_;
    float restitution_;
    CombineMode friction_combine_ = combine_average;
    CombineMode restitution_combine_ = combine_average;
};

} // namespace korvalin::physx
