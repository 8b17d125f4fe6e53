// The diffuse map, tinted by its material, lit by the world's shading environment: its ambient
// term and its sun, which the sun's cascades shadow (sun_visibility.hlsli). The environment's
// values replace whatever a material gives under the same names. The lamps are added over the
// frame by the deferred lights, from the normal and colour written beside the lit colour.
// Darkened when the "shadows" setting chose the shaded program. BAKED scales the light by the
// vertex's baked light (its occlusion, baked with the level).
Texture2D diffuse_map : register(t0);
SamplerState diffuse_sampler : register(s0);

cbuffer lighting : register(b1) {
    float3 tint;
    float3 ambient_color;
    float3 sun_color;
    float3 sun_direction; // where the sun's light travels
    float4x4 sun_world_to_shadow_near;
    float4x4 sun_world_to_shadow_far;
};

#include "sun_visibility.hlsli"
#include "surface_output.hlsli"

struct Input {
    float4 position : SV_Position;
    float3 world_position : TEXCOORD1;
    float3 normal : NORMAL0;
    float2 uv : TEXCOORD0;
#ifdef BAKED
    float4 baked : COLOR1;
#endif
};

SurfaceOutput main(Input input) {
    float3 albedo = diffuse_map.Sample(diffuse_sampler, input.uv).rgb * tint;
    float3 n = normalize(input.normal);
    float sun = saturate(dot(n, -normalize(sun_direction))) *
                sun_visibility(input.world_position, sun_world_to_shadow_near,
                               sun_world_to_shadow_far);
    float3 color = albedo * (ambient_color + sun_color * sun);
#ifdef BAKED
    // Colour streams hold a vertex's colour as 0xAARRGGBB, which the vertex stage reads as
    // (blue, green, red, alpha).
    color *= input.baked.zyx;
#endif
#ifdef SHADED
    color *= 0.5;
    albedo *= 0.5;
#endif
    return surface_output(color, n, albedo);
}
