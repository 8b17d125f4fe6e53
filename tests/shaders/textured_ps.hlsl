Texture2D diffuse : register(t0);
SamplerState linear_sampler : register(s0);

float4 main(float4 position : SV_Position, float2 uv : TEXCOORD0) : SV_Target {
    return diffuse.Sample(linear_sampler, uv);
}
