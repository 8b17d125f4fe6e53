// The vertex colour, times the material's diffuse map when TEXTURED.
#ifdef TEXTURED
Texture2D diffuse_map : register(t0);
SamplerState diffuse_sampler : register(s0);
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
    return color;
}
