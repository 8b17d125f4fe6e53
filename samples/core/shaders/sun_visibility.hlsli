// How much of the sun reaches a world position: 0 where a caster of the sun's cascades stands
// between, else 1. The near cascade fills the left half of "sun_shadow_map", the far one the
// right half; a position neither covers is in the light, as is every position before the
// cascades have run (their matrices, which the including shader's constants carry, are zero
// then). Every lit shader of the sample reads the cascades through this one function, so that
// its meshes and its terrain fall into the same shadows.
Texture2D sun_shadow_map : register(t1);

bool in_cascade(float4x4 world_to_shadow, float3 position, float left, out float3 texel) {
    float4 shadow = mul(float4(position, 1.0), world_to_shadow);
    texel = shadow.xyz / max(shadow.w, 1e-6);
    return shadow.w > 0.0 && texel.x >= left && texel.x <= left + 0.5 && texel.y >= 0.0 &&
           texel.y <= 1.0 && texel.z <= 1.0;
}

float sun_visibility(float3 position, float4x4 world_to_shadow_near,
                     float4x4 world_to_shadow_far) {
    float3 texel;
    if (!in_cascade(world_to_shadow_near, position, 0.0, texel) &&
        !in_cascade(world_to_shadow_far, position, 0.5, texel))
        return 1.0;
    uint width, height;
    sun_shadow_map.GetDimensions(width, height);
    float stored = sun_shadow_map.Load(int3(int2(texel.xy * float2(width, height)), 0)).r;
    return texel.z - 0.002 <= stored ? 1.0 : 0.0;
}
