// Places decal vertices, kept in the space of the node they lie on, with that node's current
// world matrix: instance matrix (serial mod 50) of the draw. Its fourth column carries the
// decal's custom parameters and its age, which this shader turns into a fade.
cbuffer object : register(b0) {
    float4x4 world_view_proj;
    float4x4 instance_data[50];
    float2 sustain_release;
};

struct Input {
    float3 position : POSITION0;
    float2 uv : TEXCOORD0;
    float3 tangent : TANGENT0;
    float3 binormal : BINORMAL0;
    float serial : TEXCOORD1;
};

struct Output {
    float4 position : SV_Position;
    float2 uv : TEXCOORD0;
    float fade : TEXCOORD1;
};

Output main(Input input) {
    float4x4 node = instance_data[uint(input.serial) % 50];
    float3 p = input.position.x * node[0].xyz + input.position.y * node[1].xyz +
               input.position.z * node[2].xyz + node[3].xyz;
    float age = node[3].w;
    Output output;
    output.position = mul(float4(p, 1.0), world_view_proj);
    // Lifted a little towards the viewer, so the decal wins over the surface it lies on.
    output.position.z -= 0.0005 * output.position.w;
    output.uv = input.uv;
    output.fade = 1.0 - saturate((age - sustain_release.x) / max(sustain_release.y, 0.0001));
    return output;
}
