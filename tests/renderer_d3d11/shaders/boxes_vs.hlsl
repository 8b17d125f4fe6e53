// A box's corner, placed by the box's own matrix and coloured by its own colour: from the draw's
// constants, or, drawn instanced, from the box's record in the instance buffer (the matrix's
// rows, then the colour), the group's records starting at its first element.
cbuffer object : register(b0) {
    float4x4 world_view_proj;
    float4 colour;
    float first_instance;
};

#ifdef INSTANCED
Buffer<float4> instances : register(t0);
#endif

struct Corner {
    float4 position : SV_Position;
    float4 colour : COLOR0;
};

Corner main(float3 position : POSITION0, uint instance : SV_InstanceID) {
    Corner corner;
#ifdef INSTANCED
    uint at = uint(first_instance) + instance * 5;
    float4x4 placed = float4x4(instances.Load(at), instances.Load(at + 1), instances.Load(at + 2),
                               instances.Load(at + 3));
    corner.colour = instances.Load(at + 4);
#else
    float4x4 placed = world_view_proj;
    corner.colour = colour;
#endif
    corner.position = mul(float4(position, 1.0), placed);
    return corner;
}
