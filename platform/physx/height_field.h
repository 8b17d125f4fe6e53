// A height field: a grid of rows x columns height samples (cooked_format.h's HeightFieldSample),
// rows along local x, columns along local z, heights along local y. A cell is split into two
// triangles along its diagonal from (row + 1, column) to (row, column + 1), the one split that
// rays, bodies, movers (mesh_query.h) and height() all stand on: the collision shape splits its
// cells so, and the others follow cell_triangle() and cell_corners. Triangle 0 of a cell holds
// its corner (row, column), triangle 1 its corner (row + 1, column + 1). Bit 7 of material0 is
// kept as data.
//
// Made by Physics::create_height_field from a description, shared (shared_object.h). Read from
// any thread while nothing releases it or modifies its samples; modify on the main thread while no
// scene steps with it, then set the geometry of the shapes that use it again.
#pragma once

#include "platform/physx/cooked_format.h"
#include "platform/physx/shared_object.h"
#include "platform/physx/types.h"

class btHeightfieldTerrainShape;

namespace korvalin::physx {

constexpr uint32_t height_field_format_s16_tm = 1;

struct HeightFieldDesc {
    uint32_t nb_rows = 0;
    uint32_t nb_columns = 0;
    uint32_t format = height_field_format_s16_tm;
    StridedData samples; // rows x columns samples, row by row, stride 4 or more
    float thickness = -1.0f;
    float convex_edge_threshold = 0.0f;
    uint32_t flags = 0;

    bool is_valid() const;
};

// Where the samples of a cooked height field start, when the blob holds a whole one of exactly
// rows x columns; null otherwise.
const HeightFieldSample* cooked_height_field_samples(const void* blob, uint64_t size, uint32_t rows,
                                                     uint32_t columns);

class HeightField final : public SharedObject {
public:
    // Made by the reading or creating function below, never directly.
    HeightField() = default;

    uint32_t nb_rows() const { return rows_; }
    uint32_t nb_columns() const { return columns_; }
    uint32_t format() const { return height_field_format_s16_tm; }
    float thickness() const { return thickness_; }
    float convex_edge_threshold() const { return convex_edge_threshold_; }
    uint32_t flags() const { return flags_; }
    const HeightFieldSample& sample(uint32_t row, uint32_t column) const {
        return samples_[row * columns_ + column];
    }
    // The surface height at fractional sample coordinates (x along rows, z along columns),
    // clamped to the grid.
    float height(float x, float z) const;
    // Which triangle of a cell, 0 or 1, holds the point at fractions fx along the rows and fz
    // along the columns from the cell's corner (row, column).
    static uint32_t cell_triangle(float fx, float fz) { return fx + fz <= 1.0f ? 0u : 1u; }
    // The corners of a cell's triangles, as {row, column} steps from its corner (row, column), in
    // the order the collision shape gives them.
    static constexpr uint8_t cell_corners[2][3][2] = {{{0, 0}, {0, 1}, {1, 0}},
                                                      {{1, 0}, {0, 1}, {1, 1}}};
    // The material of a triangle numbered as a shape's raycast numbers it (shape.h): material0 of
    // the cell's sample for the even one, material1 for the odd one, without their top bit.
    uint16_t triangle_material_index(uint32_t face) const;

    // Replaces the samples of a block of rows x columns from (start_row, start_column) with those
    // of the description (its rows and columns give the block; what falls outside the field is
    // left out). False, reported as an invalid parameter, for a description that is not valid.
    bool modify_samples(int32_t start_column, int32_t start_row,
                        const HeightFieldDesc& description);

    // The collision shape the layer's shapes are built on. It centres itself on its bounds; a
    // shape places it at bullet_origin() (times the shape's scale) so that sample (0, 0) lies at
    // the local origin.
    btHeightfieldTerrainShape* bullet_shape() const { return shape_; }
    Vec3 bullet_origin() const;
    // A new collision shape over the field's samples, for a shape of its own scale; the caller
    // deletes it. It reads the samples in place, so a modification shows in it at once, but its
    // bounds only in one made afterwards.
    btHeightfieldTerrainShape* make_bullet_shape() const;

    static HeightField* create(const HeightFieldDesc& description);

private:
    ~HeightField() override;

    HeightFieldSample* samples_ = nullptr;
    int16_t* bullet_heights_ = nullptr; // column-major, as the collision shape reads them
    uint32_t rows_ = 0;
    uint32_t columns_ = 0;
    float thickness_ = -1.0f;
    float convex_edge_threshold_ = 0.0f;
    uint32_t flags_ = 0;
    int16_t min_height_ = 0;
    int16_t max_height_ = 0;
    btHeightfieldTerrainShape* shape_ = nullptr;
};

} // namespace korvalin::physx
