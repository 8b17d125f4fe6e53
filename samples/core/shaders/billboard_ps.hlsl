// A round, soft-edged spot of the particle's colour: opacity falls from the centre of the quad to
// nothing at its inscribed circle.
struct Input {
    float4 position : SV_Position;
    float2 corner : TEXCOORD0;
    float4 color : COLOR0;
};

float4 main(Input input) : SV_Target {
    float fade = saturate(1.0 - dot(input.corner, input.corner));
    return float4(input.color.rgb, input.color.a * fade);
}
