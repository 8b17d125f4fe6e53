// A fullscreen pass's vertex: already in clip space, with its texture coordinate.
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
    output.position = float4(input.position.xy, 0.0, 1.0);
    output.uv = input.uv;
    return output;
}
