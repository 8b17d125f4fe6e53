// The fullscreen triangle pushed to the far plane, so that anything drawn before it hides it; its
// clip-space position goes on for the pixel stage to unproject.
struct Input {
    float3 position : POSITION0;
    float2 uv : TEXCOORD0;
};

struct Output {
    float4 position : SV_Position;
    float2 clip : TEXCOORD0;
};

Output main(Input input) {
    Output output;
    output.position = float4(input.position.xy, 1.0, 1.0);
    output.clip = input.position.xy;
    return output;
}
