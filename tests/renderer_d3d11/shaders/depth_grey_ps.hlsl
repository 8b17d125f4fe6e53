// Shows its first input, a depth target, as grey: its depth stretched from [0.975, 1] to
// [1, 0], near things light; with BANDS, as bands of grey rising from black to white every
// 1/32 of depth, which show a shape at any depth.
Texture2D input_texture0 : register(t0);
cbuffer inputs : register(b0) {
    float2 input_texture0_size;
};

float4 main(float4 position : SV_Position, float2 uv : TEXCOORD0) : SV_Target {
    float depth = input_texture0.Load(int3(int2(uv * input_texture0_size), 0)).r;
#ifdef BANDS
    return float4(frac(depth * 32.0).xxx, 1.0);
#else
    return float4(saturate((1.0 - depth) * 40.0).xxx, 1.0);
#endif
}
