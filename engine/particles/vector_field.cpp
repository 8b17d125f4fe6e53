// Stands in until vector fields are built: a field gives the zero vector everywhere.
#include "particles/vector_field.h"

#include <cstring>

namespace korvalin {

void evaluate_vector_fields(VectorField*, const f32*, const f32*, u32 n, const f32*, f32* results) {
    std::memset(results, 0, u64(n) * 4 * sizeof(f32));
}

} // namespace korvalin
