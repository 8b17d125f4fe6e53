// A scene box's vertex for the deferred lighting test: placed in the view, with its world
// position handed on so that the pixel stage can take the face's normal from its derivatives.
cbuffer object : register(b0) {
    float4x4 world;
    float4x4 world_view_proj;
};

struct Output {
    float4 position : SV_Position;
    float3 world_position : TEXCOORD0;
};

Output main(float3 position : POSITION0) {
    Output output;
    output.position = mul(float4(position, 1.0), world_view_proj);
    output.world_position = mul(float4(position, 1.0), world).xyz;
    return output;
}
