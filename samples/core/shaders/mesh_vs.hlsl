// Positions a mesh by one matrix and hands its colour on.
cbuffer object : register(b0) {
    float4x4 world_view_projection;
};

struct Input {
    float3 position : POSITION0;
    float4 color : COLOR0;
};

struct Output {
    float4 position : SV_Position;
    float4 color : COLOR0;
};

Output main(Input input) {
    Output output;
    output.position = mul(float4(input.position, 1.0), world_view_projection);
    output.color = input.color;
    return output;
}
