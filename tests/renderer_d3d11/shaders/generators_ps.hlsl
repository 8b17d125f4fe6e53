// One pixel shader per define; see generators.shader_library.
struct Input {
    float4 position : SV_Position;
    float2 uv : TEXCOORD0;
};

#if defined(TINT) || defined(LEVEL_TWO)
// The pass's first input and its size in texels, both written by the pass.
Texture2D input_texture0 : register(t0);
cbuffer inputs : register(b0) {
    float2 input_texture0_size;
};
#endif

float4 main(Input input) : SV_Target {
#if defined(PATTERN)
    const float3 quarters[4] = {float3(1.0, 0.25, 0.25), float3(0.25, 1.0, 0.25),
                                float3(0.25, 0.25, 1.0), float3(1.0, 1.0, 0.25)};
    int quarter = (input.uv.x >= 0.5 ? 1 : 0) + (input.uv.y >= 0.5 ? 2 : 0);
    int2 pixel = int2(input.position.xy);
    float lit = ((pixel.x + pixel.y) & 1) == 0 ? 1.0 : 0.0;
    return float4(quarters[quarter] * lit, 1.0);
#elif defined(SOLID)
    return float4(0.1, 0.6, 0.9, 1.0);
#elif defined(TINT)
    int2 texel = int2(input.uv * input_texture0_size);
    return float4(input_texture0.Load(int3(texel, 0)).rgb * float3(1.0, 0.6, 0.3), 1.0);
#else
    // Level 2 has a texel for every 4 x 4 of level 0.
    int2 texel = int2(input.uv * input_texture0_size) / 4;
    return float4(input_texture0.Load(int3(texel, 2)).rgb, 1.0);
#endif
}
