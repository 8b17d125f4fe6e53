// Places a gui vertex: its position is (x, depth, y) in the gui's plane, which the object's
// matrices take to the screen (screen guis) or into the world and the view (world guis). The
// colour arrives as the bytes of an ARGB word stored little-endian (blue first), hence the swizzle.
cbuffer object : register(b0) {
    float4x4 world_view_proj;
};

struct Input {
    float3 position : POSITION0;
    float4 color : COLOR0;
    float2 uv : TEXCOORD0;
};

struct Output {
    float4 position : SV_Position;
    float4 color : COLOR0;
    float2 uv : TEXCOORD0;
};

Output main(Input input) {
    Output output;
    output.position = mul(float4(input.position, 1.0), world_view_proj);
    output.color = input.color.bgra;
    output.uv = input.uv;
    return output;
}
