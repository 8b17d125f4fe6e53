// VectorField: one named field of a world's VectorFieldWorld (wind, currents): a list of
// programs that give a vector at any point, evaluated many points at a time.
//
// Owned by its VectorFieldWorld; evaluated on the main thread.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class VectorField;

// Evaluates field at n points into n results. min and max bound the points (x, y, z of four
// floats; w is not read); points and results are n vectors of four floats, 16-byte aligned.
void evaluate_vector_fields(VectorField* field, const f32* min, const f32* max, u32 n,
                            const f32* points, f32* results);

} // namespace korvalin
