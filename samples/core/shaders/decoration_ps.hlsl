// The material's colour, from a darker shade at the ground to its full tint at the tips, lit by
// the shading environment's ambient term and sun as the terrain under it is (without the sun's
// shadow: a tuft is too thin to test against the cascades), so the grass darkens at dusk with the
// ground. The deferred lamps light it as the same colour.
cbuffer decoration_material : register(b1) {
    float3 tint;
    float tip_height;
    float3 ambient_color;
    float3 sun_color;
    float3 sun_direction; // where the sun's light travels
};

#include "surface_output.hlsli"

struct Input {
    float4 position : SV_Position;
    float3 normal : NORMAL0;
    float height : TEXCOORD0;
};

SurfaceOutput main(Input input) {
    float along = saturate(input.height / max(tip_height, 0.001));
    float3 n = normalize(input.normal);
    float3 albedo = tint * lerp(0.45, 1.0, along) * (0.8 + 0.2 * abs(n.z));
    // Blades are lit from either side: the sun through a blade is nearly as bright as on it.
    float sun = lerp(0.6, 1.0, abs(dot(n, -normalize(sun_direction))));
    return surface_output(albedo * (ambient_color + sun_color * sun), n, albedo);
}
