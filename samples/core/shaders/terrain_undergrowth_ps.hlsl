// One texel of a decoration cell: the terrain under it, in the encodings the placement reads.
// Target 0 holds the height (the height map's red, 0 to 1) as a coarse and a fine byte, then the
// surface normal's x and y as (n + 1) x 128; target 1 the material map's four sub-layer weights.
// offset and scale map the cell onto the maps (u along x, v along y, from the lower corner);
// height is the terrain's height range, which turns the map's slope into the normal's. The cell
// is taken as 16 units wide, the decoration's leaf size, which every cell of a terrain wider
// than that is: so the map spans 16 / scale units. The height map's first and last texels' centres
// lie on the map's edges, as the terrain's vertex stage draws them, so the decoration stands on
// the drawn ground.
cbuffer sampling : register(b0) {
    float2 offset;
    float2 scale;
    float height;
};

Texture2D hmap : register(t0);
SamplerState hmap_sampler : register(s0);
Texture2D material_map : register(t1);
SamplerState material_sampler : register(s1);

struct Input {
    float4 position : SV_Position;
    float2 uv : TEXCOORD0;
};

struct Output {
    float4 buffer0 : SV_Target0;
    float4 buffer1 : SV_Target1;
};

float height_at(float2 uv) {
    return hmap.SampleLevel(hmap_sampler, uv, 0).r;
}

Output main(Input input) {
    float2 uv = offset + input.uv * scale;
    uint width, rows;
    hmap.GetDimensions(width, rows);
    float2 size = float2(width, rows);
    float2 at = (uv * (size - 1.0) + 0.5) / size;
    float h = saturate(height_at(at));
    float coarse = floor(h * 255.0);
    float fine = round((h * 255.0 - coarse) * 255.0);

    // The slope over one texel of the map each way, in terrain units.
    float2 texel = 1.0 / size;
    float dx = (height_at(at + float2(texel.x, 0.0)) - height_at(at - float2(texel.x, 0.0))) * height;
    float dy = (height_at(at + float2(0.0, texel.y)) - height_at(at - float2(0.0, texel.y))) * height;
    float2 span = 2.0 * 16.0 / max(scale, 1e-6) / max(size - 1.0, 1.0);
    float3 normal = normalize(float3(-dx / span.x, -dy / span.y, 1.0));

    Output output;
    output.buffer0 = float4(coarse / 255.0, fine / 255.0, (normal.x + 1.0) * 128.0 / 255.0,
                            (normal.y + 1.0) * 128.0 / 255.0);
    output.buffer1 = material_map.SampleLevel(material_sampler, uv, 0);
    return output;
}
