// The diffuse map lit by one directional light and an ambient term, all three material
// parameters until worlds carry lights of their own; darkened when the "shadows" setting chose
// the shaded program.
Texture2D diffuse_map : register(t0);
SamplerState diffuse_sampler : register(s0);

cbuffer lighting : register(b1) {
    float3 light_direction; // where the light travels
    float3 light_color;
    float3 ambient_color;
};

struct Input {
    float4 position : SV_Position;
    float3 normal : NORMAL0;
    float2 uv : TEXCOORD0;
};

float4 main(Input input) : SV_Target {
    float3 albedo = diffuse_map.Sample(diffuse_sampler, input.uv).rgb;
    float facing = saturate(dot(normalize(input.normal), -normalize(light_direction)));
    float3 color = albedo * (ambient_color + light_color * facing);
#ifdef SHADED
    color *= 0.5;
#endif
    return float4(color, 1.0);
}
