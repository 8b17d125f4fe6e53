// The blend mask's four channels weight the four sub-layers' colours, lit by the shading
// environment's sun (in the shadow of the sun's cascades, sun_visibility.hlsli) and ambient term
// like the sample's meshes; a texel of no weight shows the first colour. Its normal and colour
// go on to the deferred lamps.
Texture2D blend_mask : register(t0);
SamplerState blend_sampler : register(s0);

cbuffer sub_layers : register(b1) {
    float3 color_0;
    float3 color_1;
    float3 color_2;
    float3 color_3;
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
};

SurfaceOutput main(Input input) {
    float4 weights = blend_mask.Sample(blend_sampler, input.uv);
    float total = dot(weights, float4(1.0, 1.0, 1.0, 1.0));
    float3 albedo = color_0;
    if (total > 0.001)
        albedo = (weights.x * color_0 + weights.y * color_1 + weights.z * color_2 +
                  weights.w * color_3) / total;
    float3 n = normalize(input.normal);
    float facing = saturate(dot(n, -normalize(sun_direction))) *
                   sun_visibility(input.world_position, sun_world_to_shadow_near,
                                  sun_world_to_shadow_far);
    return surface_output(albedo * (ambient_color + sun_color * facing), n, albedo);
}
