// Places a mesh in the view and hands on its world-space position, normal and texture
// coordinate; the engine writes the object's matrices by name. SKINNED moves each vertex with up
// to four of the bones the engine writes for the batch, blended by the vertex's weights. BAKED
// hands on the vertex's baked light, the second colour stream a level's baked lighting binds.
cbuffer object : register(b0) {
    float4x4 world;
    float4x4 world_view_proj;
#ifdef SKINNED
    float4x4 bones[32];
#endif
};

struct Input {
    float3 position : POSITION0;
    float3 normal : NORMAL0;
    float2 uv : TEXCOORD0;
#ifdef SKINNED
    float4 bone_indices : BLENDINDICES0;
    float4 bone_weights : BLENDWEIGHTS0;
#endif
#ifdef BAKED
    float4 baked : COLOR1;
#endif
};

struct Output {
    float4 position : SV_Position;
    float3 world_position : TEXCOORD1;
    float3 normal : NORMAL0;
    float2 uv : TEXCOORD0;
#ifdef BAKED
    float4 baked : COLOR1;
#endif
};

Output main(Input input) {
    float4 position = float4(input.position, 1.0);
    float4 normal = float4(input.normal, 0.0);
#ifdef SKINNED
    float4 skinned_position = 0.0;
    float4 skinned_normal = 0.0;
    for (int i = 0; i < 4; ++i) {
        float4x4 bone = bones[int(input.bone_indices[i])];
        skinned_position += input.bone_weights[i] * mul(position, bone);
        skinned_normal += input.bone_weights[i] * mul(normal, bone);
    }
    position = float4(skinned_position.xyz, 1.0);
    normal = skinned_normal;
#endif
    Output output;
    output.position = mul(position, world_view_proj);
    output.world_position = mul(position, world).xyz;
    output.normal = mul(normal, world).xyz;
    output.uv = input.uv;
#ifdef BAKED
    output.baked = input.baked;
#endif
    return output;
}
