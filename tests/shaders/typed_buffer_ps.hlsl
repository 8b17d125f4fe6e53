Buffer<float4> values : register(t0);

float4 main(float4 position : SV_Position, float2 uv : TEXCOORD0) : SV_Target {
    return values.Load(1);
}
