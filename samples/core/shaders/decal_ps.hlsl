// A round mark in the material's colour, soft at its rim and faded with its age; a hidden decal's
// vertices collapse to a point and draw nothing.
cbuffer decal : register(b1) {
    float3 decal_color;
    float decal_opacity;
};

struct Input {
    float4 position : SV_Position;
    float2 uv : TEXCOORD0;
    float fade : TEXCOORD1;
};

float4 main(Input input) : SV_Target {
    float2 d = input.uv * 2.0 - 1.0;
    float coverage = saturate((1.0 - dot(d, d)) * 4.0);
    return float4(decal_color, coverage * decal_opacity * input.fade);
}
