/*
 * Turns a description of height samples into a field that keeps them twice: row by row for its own
 * lookups, and column by column for the library's collision shape, which reads that second array
 * in place. The two arrays and the height bounds must change together, so creation and
 * modification write both and work out the bounds from the samples. The shape is built last, from
 * the stored sizes and bounds, and is built again when the bounds move. Surface and material
 * queries read the row-major copy.
 */
#include "platform/physx/height_field.h"

#include "platform/physx/allocation.h"

#include <BulletCollision/CollisionShapes/btHeightfieldTerrainShape.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvalin::physx {

// Two rows and two columns make the smallest grid with a cell, which height() relies on when it
// subtracts 2 from each. The product is taken in 64 bits so that it cannot wrap, and its limit of
// 2^28 keeps sample indices and face numbers (two per sample) within 32 bits.
bool HeightFieldDesc::is_valid() const {
    return nb_rows >= 2 && nb_columns >= 2 && format == height_field_format_s16_tm &&
           samples.data && samples.stride >= sizeof(HeightFieldSample) &&
           uint64_t(nb_rows) * nb_columns <= (uint64_t(1) << 28) && convex_edge_threshold >= 0.0f &&
           std::isfinite(thickness) && std::isfinite(convex_edge_threshold);
}

const HeightFieldSample* cooked_height_field_samples(const void* blob, uint64_t size, uint32_t rows,
                                                     uint32_t columns) {
    if (!blob || size < height_field_header_bytes)
        return nullptr;
    uint32_t header[4];
    std::memcpy(header, blob, sizeof header);
    if (header[0] != height_field_tag || header[1] != cooked_version || header[2] != rows ||
        header[3] != columns)
        return nullptr;
    uint64_t bytes = uint64_t(rows) * columns * sizeof(HeightFieldSample);
    // The subtraction cannot wrap, since the size was checked against the header above. Bytes
    // after the samples are accepted. The result points into the blob, so it lives only as long as
    // the blob does.
    if (bytes > size - height_field_header_bytes)
        return nullptr;
    return reinterpret_cast<const HeightFieldSample*>(static_cast<const uint8_t*>(blob) +
                                                      height_field_header_bytes);
}

HeightField::~HeightField() {
    // The shape goes before the heights it reads in place.
    delete shape_;
    deallocate(bullet_heights_);
    deallocate(samples_);
}

HeightField* HeightField::create(const HeightFieldDesc& description) {
    if (!description.is_valid()) {
        report_error(error_invalid_parameter, "create_height_field: invalid description");
        return nullptr;
    }
    HeightField* field = physx::create<HeightField>("HeightField");
    if (!field)
        return nullptr;
    uint32_t rows = description.nb_rows, columns = description.nb_columns;
    size_t count = size_t(rows) * columns;
    field->samples_ =
        static_cast<HeightFieldSample*>(allocate(count * sizeof(HeightFieldSample), "HeightField"));
    field->bullet_heights_ = static_cast<int16_t*>(allocate(count * 2, "HeightField heights"));
    if (!field->samples_ || !field->bullet_heights_) {
        field->release();
        return nullptr;
    }
    const auto* source = static_cast<const uint8_t*>(description.samples.data);
    int16_t lowest = INT16_MAX, highest = INT16_MIN;
    for (size_t i = 0; i < count; ++i) {
        HeightFieldSample sample;
        std::memcpy(&sample, source + i * description.samples.stride, sizeof sample);
        field->samples_[i] = sample;
        // The collision shape reads its heights column by column.
        size_t row = i / columns, column = i % columns;
        // With 3 rows and 4 columns, i = 6 is row 1, column 2, and its height goes to 2 * 3 + 1 =
        // 7.
        field->bullet_heights_[column * rows + row] = sample.height;
        lowest = std::min(lowest, sample.height);
        highest = std::max(highest, sample.height);
    }
    field->rows_ = rows;
    field->columns_ = columns;
    field->thickness_ = description.thickness;
    field->convex_edge_threshold_ = description.convex_edge_threshold;
    field->flags_ = description.flags;
    field->min_height_ = lowest;
    field->max_height_ = highest;
    // make_bullet_shape reads the sizes, the bounds and the heights from the field, so all of them
    // must be set by now.
    field->shape_ = field->make_bullet_shape();
    return field;
}

btHeightfieldTerrainShape* HeightField::make_bullet_shape() const {
    // Unflipped, the shape splits every cell between (row + 1, column) and (row, column + 1),
    // first the triangle at (row, column): cell_triangle and cell_corners say the same.
    return new btHeightfieldTerrainShape(int(rows_), int(columns_), bullet_heights_, 1.0f,
                                         float(min_height_), float(max_height_), 1, false);
}

uint16_t HeightField::triangle_material_index(uint32_t face) const {
    // Faces are numbered two per sample, row by row: face 13 is the odd triangle of sample 6. The
    // face is not checked against the grid.
    const HeightFieldSample& cell = samples_[face / 2];
    return (face & 1) ? cell.material1 & 0x7f : cell.material0 & 0x7f;
}

bool HeightField::modify_samples(int32_t start_column, int32_t start_row,
                                 const HeightFieldDesc& description) {
    if (!description.is_valid()) {
        report_error(error_invalid_parameter, "HeightField::modify_samples: invalid description");
        return false;
    }
    const auto* source = static_cast<const uint8_t*>(description.samples.data);
    for (uint32_t r = 0; r < description.nb_rows; ++r) {
        // Widened to 64 bits so that a negative or very large start cannot wrap. With start_row =
        // -1 the block's row 0 is skipped and its row 1 lands on the field's row 0.
        int64_t row = int64_t(start_row) + r;
        for (uint32_t c = 0; c < description.nb_columns; ++c) {
            int64_t column = int64_t(start_column) + c;
            if (row < 0 || column < 0 || row >= rows_ || column >= columns_)
                continue;
            HeightFieldSample sample;
            std::memcpy(&sample,
                        source +
                            (size_t(r) * description.nb_columns + c) * description.samples.stride,
                        sizeof sample);
            samples_[size_t(row) * columns_ + size_t(column)] = sample;
            bullet_heights_[size_t(column) * rows_ + size_t(row)] = sample.height;
        }
    }
    // The whole field is scanned, not just the block, because an overwritten sample may have been
    // the only one at the old lowest or highest height.
    int16_t lowest = INT16_MAX, highest = INT16_MIN;
    for (size_t i = 0, count = size_t(rows_) * columns_; i < count; ++i) {
        lowest = std::min(lowest, samples_[i].height);
        highest = std::max(highest, samples_[i].height);
    }
    if (lowest != min_height_ || highest != max_height_) {
        // The collision shape keeps the bounds it was made with.
        min_height_ = lowest;
        max_height_ = highest;
        // A pointer taken from bullet_shape() earlier is dead after this, and bullet_origin()
        // moves with the bounds. With unchanged bounds the old shape stays and sees the new
        // heights in place.
        delete shape_;
        shape_ = make_bullet_shape();
    }
    return true;
}

Vec3 HeightField::bullet_origin() const {
    // The middle of the bounds: 5 rows, 3 columns and heights from -10 to 30 give (2, 10, 1).
    return {0.5f * float(rows_ - 1), 0.5f * (float(min_height_) + float(max_height_)),
            0.5f * float(columns_ - 1)};
}

float HeightField::height(float x, float z) const {
    x = std::clamp(x, 0.0f, float(rows_ - 1));
    z = std::clamp(z, 0.0f, float(columns_ - 1));
    // The far edge belongs to the last cell: with 5 rows, x = 4 gives row 3 and fx = 1, so row + 1
    // stays inside the grid.
    uint32_t row = std::min(uint32_t(x), rows_ - 2);
    uint32_t column = std::min(uint32_t(z), columns_ - 2);
    float fx = x - float(row), fz = z - float(column);
    float h00 = sample(row, column).height, h10 = sample(row + 1, column).height;
    float h01 = sample(row, column + 1).height, h11 = sample(row + 1, column + 1).height;
    if (cell_triangle(fx, fz) == 0)
        return h00 + fx * (h10 - h00) + fz * (h01 - h00);
    // Each triangle is a plane measured from its own right-angled corner, and the two agree along
    // the diagonal. With h00 = 0, h10 = 10, h01 = 20, h11 = 50 and fx = fz = 0.75, this gives 50 -
    // 7.5 - 10 = 32.5.
    return h11 + (1.0f - fx) * (h01 - h11) + (1.0f - fz) * (h10 - h11);
}

} // namespace korvalin::physx
