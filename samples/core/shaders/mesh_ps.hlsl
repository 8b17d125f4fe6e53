// The diffuse map, tinted by its material, lit by the world's shading environment: its ambient
// term and sun, and the omni and spot lights that the view sees ("frustum_lights", filled per
// view). The environment's values replace whatever a material gives under the same names.
// Darkened when the "shadows" setting chose the shaded program.
Texture2D diffuse_map : register(t0);
SamplerState diffuse_sampler : register(s0);

#define MAX_FRUSTUM_LIGHTS 50

cbuffer lighting : register(b1) {
    float3 tint;
    float3 ambient_color;
    float3 sun_color;
    float3 sun_direction; // where the sun's light travels
    float n_frustum_lights;
    // One record a light: position and type (0 omni, 1 spot); direction and the cone's start
    // term; falloff start, inverse falloff range, falloff exponent and the cone's range term;
    // colour times intensity and the cone's exponent.
    float4x4 frustum_lights[MAX_FRUSTUM_LIGHTS];
};

struct Input {
    float4 position : SV_Position;
    float3 world_position : TEXCOORD1;
    float3 normal : NORMAL0;
    float2 uv : TEXCOORD0;
};

// What one light adds to a surface at position with unit normal n.
float3 frustum_light(float4x4 light, float3 position, float3 n) {
    float3 to_light = light[0].xyz - position;
    float distance = length(to_light);
    float3 l = to_light / max(distance, 1e-4);
    float falloff = saturate(1.0 - (distance - light[2].x) * light[2].y);
    float strength = pow(falloff, light[2].z);
    if (light[0].w > 0.5) {
        // 1 inside the cone's start, 0 outside its end, linear between.
        float off_axis = 1.0 - dot(-l, normalize(light[1].xyz));
        float cone = saturate((light[1].w - off_axis) * (light[2].w - 1.0) + 1.0);
        strength *= pow(cone, light[3].w);
    }
    return light[3].xyz * strength * saturate(dot(n, l));
}

float4 main(Input input) : SV_Target {
    float3 albedo = diffuse_map.Sample(diffuse_sampler, input.uv).rgb * tint;
    float3 n = normalize(input.normal);
    float3 light = ambient_color + sun_color * saturate(dot(n, -normalize(sun_direction)));
    int count = int(min(n_frustum_lights, float(MAX_FRUSTUM_LIGHTS)));
    for (int i = 0; i < count; ++i)
        light += frustum_light(frustum_lights[i], input.world_position, n);
    float3 color = albedo * light;
#ifdef SHADED
    color *= 0.5;
#endif
    return float4(color, 1.0);
}
