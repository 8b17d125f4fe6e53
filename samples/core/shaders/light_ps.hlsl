// One light's share of a pixel: the surface is rebuilt from the frame's depth (its position
// through the inverse view and projection, its normal from the position's screen derivatives),
// taken as a mid grey, and lit by the light's falloff, a spot's cone and, with SHADOWED, the
// spot's tile of the shadow atlas (a shadowed light is a spot light).
#ifdef SHADOWED
#define SPOT
#endif

Texture2D depth_stencil_buffer : register(t0);
#ifdef SHADOWED
Texture2D shadow_atlas : register(t1);
#endif

cbuffer object : register(b0) {
    float4x4 world;
    float4x4 inv_view;
    float4x4 inv_view_proj;
};

cbuffer light : register(b1) {
    float3 light_position;
    float3 light_color;
    float3 light_falloff;
    float3 light_spot_falloff;
    float4x4 world_to_shadow_map;
};

float4 main(float4 screen : SV_Position) : SV_Target {
    uint width, height;
    depth_stencil_buffer.GetDimensions(width, height);
    float z = depth_stencil_buffer.Load(int3(int2(screen.xy), 0)).r;
    float2 ndc = float2(screen.x / width * 2.0 - 1.0, 1.0 - screen.y / height * 2.0);
    float4 rebuilt = mul(float4(ndc, z, 1.0), inv_view_proj);
    float3 position = rebuilt.xyz / rebuilt.w;
    float3 n = normalize(cross(ddy(position), ddx(position)));
    float3 eye = mul(float4(0.0, 0.0, 0.0, 1.0), inv_view).xyz;
    if (dot(n, eye - position) < 0.0)
        n = -n;
    if (z >= 1.0)
        return float4(0.0, 0.0, 0.0, 0.0);

    float3 to_light = light_position - position;
    float distance = length(to_light);
    float3 l = to_light / max(distance, 1e-4);
    float strength = pow(saturate(1.0 - (distance - light_falloff.x) * light_falloff.y),
                         light_falloff.z);
#ifdef SPOT
    float3 axis = normalize(mul(float4(0.0, 1.0, 0.0, 0.0), world).xyz);
    float off_axis = 1.0 - dot(-l, axis);
    float cone = saturate((light_spot_falloff.x - off_axis) * (light_spot_falloff.y - 1.0) + 1.0);
    strength *= pow(cone, light_spot_falloff.z);
#endif
#ifdef SHADOWED
    uint atlas_width, atlas_height;
    shadow_atlas.GetDimensions(atlas_width, atlas_height);
    float4 shadow = mul(float4(position, 1.0), world_to_shadow_map);
    float3 texel = shadow.xyz / shadow.w;
    float stored =
        shadow_atlas.Load(int3(int2(texel.xy * float2(atlas_width, atlas_height)), 0)).r;
    strength *= texel.z - 0.001 <= stored ? 1.0 : 0.0;
#endif
    return float4(0.5 * light_color * strength * saturate(dot(n, l)), 0.0);
}
