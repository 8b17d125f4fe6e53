// How much of the sun reaches a world position: 0 where a caster of the sun's cascades stands
// between, 1 where none does, and shares between along a shadow's edge. The near cascade fills
// the left half of "sun_shadow_map", the far one the right half; a position neither covers is in
// the light, as is every position before the cascades have run (their matrices, which the
// including shader's constants carry, are zero then). Every lit shader of the sample reads the
// cascades through this one function, so that its meshes and its terrain fall into the same
// shadows.
//
// The edge is filtered: the depth test is made at the 4 x 4 texels around the position and the
// results weighted by a tent reaching two texels either side of it, so that a shadow's edge fades
// over a few texels instead of stepping texel by texel. Taps stay inside the cascade's half.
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
    float left = 0.0;
    if (!in_cascade(world_to_shadow_near, position, 0.0, texel)) {
        if (!in_cascade(world_to_shadow_far, position, 0.5, texel))
            return 1.0;
        left = 0.5;
    }
    uint width, height;
    sun_shadow_map.GetDimensions(width, height);
    float2 at = texel.xy * float2(width, height) - 0.5;
    float2 base = floor(at);
    float2 f = at - base;
    int2 low = int2(int(left * width), 0);
    int2 high = int2(int((left + 0.5) * width) - 1, int(height) - 1);
    float reference = texel.z - 0.002;
    float lit = 0.0;
    float total = 0.0;
    [unroll] for (int y = -1; y <= 2; ++y) {
        [unroll] for (int x = -1; x <= 2; ++x) {
            // A tent reaching two texels either side of the position, at each tap's centre.
            float2 along = saturate(1.0 - 0.5 * abs(float2(x, y) - f));
            float w = along.x * along.y;
            int2 tap = clamp(int2(base) + int2(x, y), low, high);
            float stored = sun_shadow_map.Load(int3(tap, 0)).r;
            lit += w * (reference <= stored ? 1.0 : 0.0);
            total += w;
        }
    }
    return lit / max(total, 1e-6);
}
