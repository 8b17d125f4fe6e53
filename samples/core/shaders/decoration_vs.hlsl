// One vertex of one decoration instance. Each instance has three four-half elements in
// instance_data, from instance_offset on: element k holds column k of its matrix (rows 0 to 2
// and the translation), so the world position's k-th coordinate is that element dotted with
// (position, 1). The engine draws instances with the identity as world: world_view_proj is the
// view and projection.
cbuffer object : register(b0) {
    float4x4 world_view_proj;
};

cbuffer decoration : register(b1) {
    float instance_offset;
};

Buffer<float4> instance_data : register(t0);

struct Input {
    float3 position : POSITION0;
    float3 normal : NORMAL0;
    float2 uv : TEXCOORD0;
    uint instance : SV_InstanceID;
};

struct Output {
    float4 position : SV_Position;
    float3 normal : NORMAL0;
    float height : TEXCOORD0;
};

Output main(Input input) {
    int first = (int(instance_offset) + int(input.instance)) * 3;
    float4 x = instance_data.Load(first);
    float4 y = instance_data.Load(first + 1);
    float4 z = instance_data.Load(first + 2);
    float4 local = float4(input.position, 1.0);
    float4 direction = float4(input.normal, 0.0);
    float3 placed = float3(dot(x, local), dot(y, local), dot(z, local));

    Output output;
    output.position = mul(float4(placed, 1.0), world_view_proj);
    output.normal = float3(dot(x, direction), dot(y, direction), dot(z, direction));
    output.height = input.position.z;
    return output;
}
