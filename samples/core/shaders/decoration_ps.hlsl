// The material's colour, from a darker shade at the ground to its full tint at the tips, lit a
// little by how much the surface faces up. The deferred lamps light it as the same colour.
cbuffer decoration_material : register(b1) {
    float3 tint;
    float tip_height;
};

#include "surface_output.hlsli"

struct Input {
    float4 position : SV_Position;
    float3 normal : NORMAL0;
    float height : TEXCOORD0;
};

SurfaceOutput main(Input input) {
    float along = saturate(input.height / max(tip_height, 0.001));
    float facing = abs(normalize(input.normal).z);
    float3 colour = tint * lerp(0.45, 1.0, along) * (0.8 + 0.2 * facing);
    return surface_output(colour, input.normal, colour);
}
