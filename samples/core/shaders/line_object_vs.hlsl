// Places a line vertex: world space through the camera, or, for screen-space sets, pixels through
// the matrices the engine writes in their place. The colour arrives as the stored 0xAARRGGBB word
// read byte by byte in memory order: blue, green, red, alpha.
cbuffer object : register(b0) {
    float4x4 world_view_proj;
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
    output.position = mul(float4(input.position, 1.0), world_view_proj);
    output.color = input.color.zyxw;
    return output;
}
