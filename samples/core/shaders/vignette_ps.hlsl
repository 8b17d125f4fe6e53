// Black, more opaque towards the corners: nothing near the centre, vignette_strength
// at the corners.
cbuffer vignette : register(b0) {
    float vignette_strength;
};

struct Input {
    float4 position : SV_Position;
    float2 uv : TEXCOORD0;
};

float4 main(Input input) : SV_Target {
    float from_centre = length((input.uv - 0.5) * 1.41421356);
    return float4(0.0, 0.0, 0.0, vignette_strength * smoothstep(0.3, 1.0, from_centre));
}
