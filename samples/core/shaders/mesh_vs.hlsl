// Places a mesh in the view and hands on its world-space normal and texture coordinate; the
// engine writes the object's matrices by name.
cbuffer object : register(b0) {
    float4x4 world;
    float4x4 world_view_proj;
};

struct Input {
    float3 position : POSITION0;
    float3 normal : NORMAL0;
    float2 uv : TEXCOORD0;
};

struct Output {
    float4 position : SV_Position;
    float3 normal : NORMAL0;
    float2 uv : TEXCOORD0;
};

Output main(Input input) {
    Output output;
    output.position = mul(float4(input.position, 1.0), world_view_proj);
    output.normal = mul(float4(input.normal, 0.0), world).xyz;
    output.uv = input.uv;
    return output;
}
