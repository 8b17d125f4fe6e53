cbuffer frame : register(b0) {
    float4x4 world_view_projection;
};

struct Input {
    float3 position : POSITION0;
    float2 uv : TEXCOORD0;
};

struct Output {
    float4 position : SV_Position;
    float2 uv : TEXCOORD0;
};

Output main(Input input) {
    Output output;
    output.position = mul(float4(input.position, 1.0), world_view_projection);
    output.uv = input.uv;
    return output;
}
