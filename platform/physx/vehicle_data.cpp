/*
 * Evaluates the vehicle kit's curves and keeps its table of tire friction. The three curve lookups
 * (tire friction over slip, engine torque over speed, steering over forward speed) share one
 * interpolation. A friction table is made by allocate, filled by setup, adjusted pair by pair and
 * ended with release. A reader first turns a material into a surface type, then looks that type up
 * together with the tire type; a surface the table does not know has friction 1.
 */
#include "platform/physx/vehicle_data.h"

#include "platform/physx/allocation.h"

namespace korvalin::physx {

namespace {

// Linear between the points, flat outside them.
template <class Point> float interpolate(const Point* points, uint32_t count, float x) {
    // A curve without points is a factor that changes nothing. Points must come in rising x. With
    // the default torque curve, x = 0.5 lies between (0.33, 1.0) and (1.0, 0.8): t = 0.17 / 0.67 =
    // 0.25, giving about 0.95.
    if (count == 0)
        return 1.0f;
    if (x <= points[0].x)
        return points[0].y;
    for (uint32_t i = 1; i < count; ++i) {
        if (x < points[i].x) {
            float span = points[i].x - points[i - 1].x;
            float t = span > 0.0f ? (x - points[i - 1].x) / span : 1.0f;
            return points[i - 1].y + t * (points[i].y - points[i - 1].y);
        }
    }
    return points[count - 1].y;
}

// Two floats laid out like a row of the slip graph or a pair of the steering table, so both arrays
// are read in place.
struct XY {
    float x, y;
};

} // namespace

VehicleWheelsSimData* VehicleWheelsSimData::allocate(uint32_t nb_wheels) {
    if (nb_wheels > vehicle_max_wheels) {
        report_error(error_invalid_parameter, "VehicleWheelsSimData::allocate: too many wheels");
        return nullptr;
    }
    VehicleWheelsSimData* data = create<VehicleWheelsSimData>("VehicleWheelsSimData");
    if (data)
        data->nb_wheels_ = nb_wheels;
    return data;
}

void VehicleWheelsSimData::free() {
    destroy(this);
}

float VehicleTireData::friction_at(float slip) const {
    return interpolate(reinterpret_cast<const XY*>(friction_vs_slip_graph), 3, slip);
}

float VehicleEngineData::torque_factor(float normalised_speed) const {
    XY points[max_curve_points];
    for (uint32_t i = 0; i < nb_curve_points; ++i)
        points[i] = {torque_curve[i].speed, torque_curve[i].factor};
    return interpolate(points, nb_curve_points, normalised_speed);
}

float VehicleSteerVsForwardSpeedTable::factor(float speed) const {
    // An empty table gives 1 and leaves steering as it is.
    return interpolate(reinterpret_cast<const XY*>(data), nb_data_pairs, speed);
}

VehicleDrivableSurfaceToTireFrictionPairs*
VehicleDrivableSurfaceToTireFrictionPairs::allocate(uint32_t nb_tire_types, uint32_t nb_surfaces) {
    if (nb_tire_types == 0) {
        report_error(error_invalid_parameter,
                     "VehicleDrivableSurfaceToTireFrictionPairs::allocate: no tire type");
        return nullptr;
    }
    auto* pairs = create<VehicleDrivableSurfaceToTireFrictionPairs>(
        "VehicleDrivableSurfaceToTireFrictionPairs");
    if (!pairs)
        return nullptr;
    // Room for at least one entry even when the table has no surfaces.
    size_t n = nb_surfaces > 0 ? nb_surfaces : 1;
    pairs->materials_ = static_cast<const Material**>(
        physx::allocate(n * sizeof(Material*), "VehicleDrivableSurfaceToTireFrictionPairs"));
    pairs->surface_types_ = static_cast<uint32_t*>(
        physx::allocate(n * sizeof(uint32_t), "VehicleDrivableSurfaceToTireFrictionPairs"));
    if (!pairs->materials_ || !pairs->surface_types_) {
        // release also ends the table itself, so a half-made one is not left behind.
        pairs->release();
        return nullptr;
    }
    pairs->nb_tire_types_ = nb_tire_types;
    return pairs;
}

void VehicleDrivableSurfaceToTireFrictionPairs::setup(uint32_t nb_tire_types, uint32_t nb_surfaces,
                                                      const Material* const* materials,
                                                      const uint32_t* surface_types) {
    // materials_ and surface_types_ keep the size allocate gave them; only the friction grid is
    // made anew, so frictions set after an earlier setup are lost.
    nb_tire_types_ = nb_tire_types;
    nb_surfaces_ = nb_surfaces;
    max_surface_type_ = 0;
    for (uint32_t i = 0; i < nb_surfaces; ++i) {
        materials_[i] = materials[i];
        surface_types_[i] = surface_types[i];
        // Rows follow the highest type, not the number of surfaces: types 0 and 2 with two tire
        // types give 3 rows and 6 floats.
        if (surface_types[i] + 1 > max_surface_type_)
            max_surface_type_ = surface_types[i] + 1;
    }
    deallocate(frictions_);
    size_t n = size_t(max_surface_type_ > 0 ? max_surface_type_ : 1) * nb_tire_types_;
    frictions_ = static_cast<float*>(
        physx::allocate(n * sizeof(float), "VehicleDrivableSurfaceToTireFrictionPairs"));
    if (!frictions_) {
        // With no rows, type_pair_friction answers 1 before it would touch the null grid, and
        // surface_type finds nothing.
        nb_surfaces_ = max_surface_type_ = 0;
        return;
    }
    for (size_t i = 0; i < n; ++i)
        frictions_[i] = 1.0f;
}

void VehicleDrivableSurfaceToTireFrictionPairs::release() {
    deallocate(materials_);
    deallocate(surface_types_);
    deallocate(frictions_);
    destroy(this);
}

void VehicleDrivableSurfaceToTireFrictionPairs::set_type_pair_friction(uint32_t surface_type,
                                                                       uint32_t tire_type,
                                                                       float friction) {
    // Surface type 2 and tire type 1, out of 3 tire types, are entry 2 * 3 + 1 = 7.
    if (surface_type < max_surface_type_ && tire_type < nb_tire_types_)
        frictions_[surface_type * nb_tire_types_ + tire_type] = friction;
}

float VehicleDrivableSurfaceToTireFrictionPairs::type_pair_friction(uint32_t surface_type,
                                                                    uint32_t tire_type) const {
    // vehicle_unknown_surface is the largest 32-bit value, so it ends here too, as does a lookup
    // before setup.
    if (surface_type >= max_surface_type_)
        return 1.0f;
    // An unknown tire type drives with the frictions of type 0.
    if (tire_type >= nb_tire_types_)
        tire_type = 0;
    return frictions_[surface_type * nb_tire_types_ + tire_type];
}

uint32_t VehicleDrivableSurfaceToTireFrictionPairs::surface_type(const Material* material) const {
    // Compares addresses; a material listed twice gets the type of its first entry.
    for (uint32_t i = 0; i < nb_surfaces_; ++i) {
        if (materials_[i] == material)
            return surface_types_[i];
    }
    return vehicle_unknown_surface;
}

} // namespace korvalin::physx
