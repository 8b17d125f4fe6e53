// The diffuse map, tinted by its material, lit by the world's shading environment: its ambient
// term and its sun, which the sun's cascades shadow. The environment's values
// replace whatever a material gives under the same names. The lamps are added over the frame by
// the deferred lights. Darkened when the "shadows" setting chose the shaded program.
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

// How much of the sun reaches a world position: 0 where a caster of the sun's cascades stands
// between, else 1. The near cascade fills the left half of "sun_shadow_map", the far one the
// right half; a position neither covers is in the light, as is every position before the
// cascades have run (their matrices are zero then). terrain_ps.hlsl reads them the same way.
Texture2D sun_shadow_map : register(t1);

bool in_cascade(float4x4 world_to_shadow, float3 position, float left, out float3 texel) {
    float4 shadow = mul(float4(position, 1.0), world_to_shadow);
    texel = shadow.xyz / max(shadow.w, 1e-6);
    return shadow.w > 0.0 && texel.x >= left && texel.x <= left + 0.5 && texel.y >= 0.0 &&
           texel.y <= 1.0 && texel.z <= 1.0;
}

float sun_visibility(float3 position) {
    float3 texel;
    if (!in_cascade(sun_world_to_shadow_near, position, 0.0, texel) &&
        !in_cascade(sun_world_to_shadow_far, position, 0.5, texel))
        return 1.0;
    uint width, height;
    sun_shadow_map.GetDimensions(width, height);
    float stored = sun_shadow_map.Load(int3(int2(texel.xy * float2(width, height)), 0)).r;
    return texel.z - 0.002 <= stored ? 1.0 : 0.0;
}

struct Input {
    float4 position : SV_Position;
    float3 world_position : TEXCOORD1;
    float3 normal : NORMAL0;
    float2 uv : TEXCOORD0;
};

float4 main(Input input) : SV_Target {
    float3 albedo = diffuse_map.Sample(diffuse_sampler, input.uv).rgb * tint;
    float3 n = normalize(input.normal);
    float sun = saturate(dot(n, -normalize(sun_direction))) * sun_visibility(input.world_position);
    float3 color = albedo * (ambient_color + sun_color * sun);
#ifdef SHADED
    color *= 0.5;
#endif
    return float4(color, 1.0);
}
