// One light's share of a pixel. The surface's position is rebuilt from the frame's depth (through
// the inverse view and projection); its normal and unlit colour are what the opaque layer left in
// "surface_normals" and "surface_albedo". The light reaching it falls off as the inverse square
// of its distance, brought smoothly to nothing at the light's range by the light's falloff, and
// with a spot's cone and, with SHADOWED, the spot's tile of the shadow atlas (a shadowed light
// is a spot light). However strong the light, it is exposed as 1 - exp(-light): the surface
// tends to its own colour and never past it, and the program screens it over the frame, so a
// lamp's pool brightens what it lights without blowing it out.
#ifdef SHADOWED
#define SPOT
#endif

Texture2D depth_stencil_buffer : register(t0);
Texture2D surface_normals : register(t2);
Texture2D surface_albedo : register(t3);
#ifdef SHADOWED
Texture2D shadow_atlas : register(t1);
#endif

cbuffer object : register(b0) {
    float4x4 world;
    float4x4 inv_view_proj;
};

cbuffer light : register(b1) {
    float3 light_position;
    float3 light_color;
    float3 light_falloff; // start, 1 / (end - start), exponent
    float3 light_spot_falloff;
    float4x4 world_to_shadow_map;
};

// The distance at which the inverse square has halved the light, as a share of its range.
static const float half_light_share = 0.3;

float4 main(float4 screen : SV_Position) : SV_Target {
    int3 pixel = int3(int2(screen.xy), 0);
    float z = depth_stencil_buffer.Load(pixel).r;
    if (z >= 1.0)
        return float4(0.0, 0.0, 0.0, 0.0);
    uint width, height;
    depth_stencil_buffer.GetDimensions(width, height);
    float2 ndc = float2(screen.x / width * 2.0 - 1.0, 1.0 - screen.y / height * 2.0);
    float4 rebuilt = mul(float4(ndc, z, 1.0), inv_view_proj);
    float3 position = rebuilt.xyz / rebuilt.w;
    float3 n = normalize(surface_normals.Load(pixel).xyz * 2.0 - 1.0);
    float3 albedo = surface_albedo.Load(pixel).rgb;

    float3 to_light = light_position - position;
    float distance = length(to_light);
    float3 l = to_light / max(distance, 1e-4);
    float range = light_falloff.x + 1.0 / max(light_falloff.y, 1e-6);
    float window = pow(saturate(1.0 - (distance - light_falloff.x) * light_falloff.y),
                       light_falloff.z);
    float from_half = distance / (half_light_share * range);
    float strength = window / (1.0 + from_half * from_half);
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
    float3 light = 2.0 * light_color * strength * saturate(dot(n, l));
    return float4(albedo * (1.0 - exp(-light)), 0.0);
}
