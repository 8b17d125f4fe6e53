// The vertex colour, times the material's diffuse map when TEXTURED, or times the colour of a
// movie frame when VIDEO.
#if defined(TEXTURED) || defined(VIDEO)
Texture2D diffuse_map : register(t0);
SamplerState diffuse_sampler : register(s0);
#endif
#ifdef VIDEO
// The frame's chroma planes, each holding its 8-bit samples in red, centred on 0.5.
Texture2D normal_map : register(t1);
Texture2D material_map : register(t2);
#endif

struct Input {
    float4 position : SV_Position;
    float4 color : COLOR0;
    float2 uv : TEXCOORD0;
};

float4 main(Input input) : SV_Target {
    float4 color = input.color;
#ifdef TEXTURED
    color *= diffuse_map.Sample(diffuse_sampler, input.uv);
#endif
#ifdef VIDEO
    float y = diffuse_map.Sample(diffuse_sampler, input.uv).r;
    float cb = normal_map.Sample(diffuse_sampler, input.uv).r - 0.5;
    float cr = material_map.Sample(diffuse_sampler, input.uv).r - 0.5;
    float3 rgb = float3(y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb);
    color *= float4(saturate(rgb), 1.0);
#endif
    return color;
}
