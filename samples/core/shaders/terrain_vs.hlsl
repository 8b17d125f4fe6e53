// Places one patch of the shared 33 x 33 grid per instance: the patch's record in idata (two
// four-float elements: centre x, y and size w, h; morph end, morph start, unused, depth) scales
// and moves the grid in terrain space, and the height map lifts each vertex, its red channel
// running from 0 to the terrain's height. The map covers the terrain's bounds, u along x and v
// along y, both from the lower corner, its first and last texels' centres on the bounds' edges:
// texel i lies i / (size - 1) of the way across, where the patch tree's heights and the physics
// height field put it, so the ground collides where it is drawn.
cbuffer object : register(b0) {
    float4x4 world;
    float4x4 world_view_proj;
};

cbuffer terrain : register(b1) {
    float2 hmap_size;
    float2 inv_hmap_size;
    float3 terrain_size;
    float3 lod_camera_pos;
};

Texture2D hmap : register(t0);
SamplerState hmap_sampler : register(s0);
Buffer<float4> idata : register(t1);

struct Input {
    float2 position : POSITION0;
    uint instance : SV_InstanceID;
};

struct Output {
    float4 position : SV_Position;
    float3 world_position : TEXCOORD1;
    float3 normal : NORMAL0;
    float2 uv : TEXCOORD0;
};

float height_at(float2 at) {
    return hmap.SampleLevel(hmap_sampler, at, 0).r * terrain_size.z;
}

// Where the map is sampled at uv across the bounds.
float2 texel_uv(float2 uv) {
    return (uv * (hmap_size - 1.0) + 0.5) * inv_hmap_size;
}

Output main(Input input) {
    float4 placement = idata.Load(int(input.instance * 2));
    float2 local = placement.xy + (input.position - 0.5) * placement.zw;
    float2 uv = local / terrain_size.xy + 0.5;
    float2 at = texel_uv(uv);
    float height = height_at(at);
    // The slope from the neighbouring texels, over their distance in terrain space.
    float2 texel = inv_hmap_size;
    float dx = height_at(at + float2(texel.x, 0.0)) - height_at(at - float2(texel.x, 0.0));
    float dy = height_at(at + float2(0.0, texel.y)) - height_at(at - float2(0.0, texel.y));
    float2 span = 2.0 * terrain_size.xy / max(hmap_size - 1.0, 1.0);
    float3 normal = normalize(float3(-dx / span.x, -dy / span.y, 1.0));

    Output output;
    output.position = mul(float4(local, height, 1.0), world_view_proj);
    output.world_position = mul(float4(local, height, 1.0), world).xyz;
    output.normal = mul(float4(normal, 0.0), world).xyz;
    output.uv = uv;
    return output;
}
