// The blend mask's four channels weight the four sub-layers' colours, lit by the shading
// environment's sun (in the shadow of the sun's cascades) and ambient term like the sample's
// meshes; a texel of no weight shows the first colour.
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

// The sun's cascades, read as mesh_ps.hlsl reads them.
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
    float4 weights = blend_mask.Sample(blend_sampler, input.uv);
    float total = dot(weights, float4(1.0, 1.0, 1.0, 1.0));
    float3 albedo = color_0;
    if (total > 0.001)
        albedo = (weights.x * color_0 + weights.y * color_1 + weights.z * color_2 +
                  weights.w * color_3) / total;
    float facing = saturate(dot(normalize(input.normal), -normalize(sun_direction))) *
                   sun_visibility(input.world_position);
    return float4(albedo * (ambient_color + sun_color * facing), 1.0);
}
