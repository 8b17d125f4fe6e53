// Expands one corner of a particle's camera-facing quad. The quad's four corners come from the
// shared corner stream (POSITION1, -1 to 1); everything else is the particle's instance vertex:
// POSITION0 its centre in the world, TEXCOORD0 the quad's half width and half height. OPTIONS
// picks the optional elements the shader variant reads:
//   1 PIVOT         TEXCOORD6, the point of the quad (in corner units) placed at the centre
//   2 ROTATION      TEXCOORD1, x: the quad's angle about the viewing direction, in radians
//   4 VERTEX_COLOR  COLOR0, the particle's opacity, then its red, green and blue, in the order the
//                   effects' float colour instruction writes them (white and opaque without it)
#ifndef OPTIONS
#define OPTIONS 0
#endif

cbuffer object : register(b0) {
    float4x4 inv_view; // rows: the camera's right, forward and up axes, then its position
    float4x4 view_proj;
};

struct Input {
    float2 corner : POSITION1;
    float3 centre : POSITION0;
    float2 half_size : TEXCOORD0;
#if OPTIONS & 1
    float2 pivot : TEXCOORD6;
#endif
#if OPTIONS & 2
    float2 rotation : TEXCOORD1;
#endif
#if OPTIONS & 4
    float4 color : COLOR0;
#endif
};

struct Output {
    float4 position : SV_Position;
    float2 corner : TEXCOORD0;
    float4 color : COLOR0;
};

Output main(Input input) {
    float2 at = input.corner;
#if OPTIONS & 1
    at -= input.pivot;
#endif
#if OPTIONS & 2
    float c = cos(input.rotation.x);
    float s = sin(input.rotation.x);
    at = float2(at.x * c - at.y * s, at.x * s + at.y * c);
#endif
    at *= input.half_size;
    float3 world = input.centre + at.x * inv_view[0].xyz + at.y * inv_view[2].xyz;

    Output output;
    output.position = mul(float4(world, 1.0), view_proj);
    output.corner = input.corner;
#if OPTIONS & 4
    output.color = input.color.yzwx;
#else
    output.color = float4(1.0, 1.0, 1.0, 1.0);
#endif
    return output;
}
