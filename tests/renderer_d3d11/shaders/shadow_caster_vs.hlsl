// A shadow caster's vertex, placed by the shadow view's matrices; depth is all it gives.
cbuffer object : register(b0) {
    float4x4 world_view_proj;
};

float4 main(float3 position : POSITION0) : SV_Position {
    return mul(float4(position, 1.0), world_view_proj);
}
