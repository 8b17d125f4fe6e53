// Plain data of the physics layer: vectors, poses, the tolerance scale, error codes and the
// version word that creation calls check.
//
// Every number is the simulation library's own (error codes reach the engine's error filter,
// flags and formats are written by data tools), so that code written against the layer reads like
// the calls it stands for. Constants and plain structs only; no state, any thread.
#pragma once

#include <cstdint>

namespace korvalin::physx {

// The version the engine asks for; any other is refused at creation.
constexpr uint32_t physics_version = 0x03020400;

struct Vec3 {
    float x = 0.0f, y = 0.0f, z = 0.0f;
};

struct Quat {
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 1.0f;
};

struct Transform {
    Quat q;
    Vec3 p;
};

struct Bounds3 {
    Vec3 minimum;
    Vec3 maximum;
};

// The scale of the world's units: typical object length, mass and speed. Scene defaults and
// tolerances are multiples of these.
struct TolerancesScale {
    float length = 1.0f;
    float mass = 1000.0f;
    float speed = 10.0f;

    bool is_valid() const { return length > 0.0f && mass > 0.0f && speed > 0.0f; }
};

// Codes of the error callback: each a bit, as the engine's filter reads them.
enum ErrorCode : int32_t {
    error_no_error = 0,
    error_debug_info = 1,
    error_debug_warning = 2,
    error_invalid_parameter = 4,
    error_invalid_operation = 8,
    error_out_of_memory = 16,
    error_internal_error = 32,
    error_abort = 64,
    error_performance_warning = 128,
};

// Strided read access to caller memory (height samples, vertex arrays).
struct StridedData {
    const void* data = nullptr;
    uint32_t stride = 0;
};

} // namespace korvalin::physx
