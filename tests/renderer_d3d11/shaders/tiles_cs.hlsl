// "tile_lights": one thread group per 16 x 16 tile, one thread per pixel, writing into the
// target "back_buffer" a grey of a quarter for every light whose screen circle reaches the tile,
// and a red border on each tile so that the grid shows.
RWTexture2D<float4> back_buffer : register(u0);
cbuffer Lights : register(b0) {
    float n_lights;
    float4 light_positions[8];
    float4 light_screen_spheres[8];
    float4 light_colors[8];
};

[numthreads(16, 16, 1)]
void main(uint3 group : SV_GroupID, uint3 thread : SV_GroupThreadID) {
    uint width, height;
    back_buffer.GetDimensions(width, height);
    float2 output_size = float2(width, height);
    // The tile's rectangle in normalised device coordinates, y up.
    float2 low = float2(group.xy * 16) / output_size * 2.0 - 1.0;
    float2 high = float2(group.xy * 16 + 16) / output_size * 2.0 - 1.0;
    float2 tile_min = float2(low.x, -high.y);
    float2 tile_max = float2(high.x, -low.y);
    float count = 0.0;
    for (int i = 0; i < int(n_lights) && i < 8; ++i) {
        float3 circle = light_screen_spheres[i].xyz;
        float2 nearest = clamp(circle.xy, tile_min, tile_max);
        if (length(nearest - circle.xy) <= circle.z)
            count += 1.0;
    }
    uint2 pixel = group.xy * 16 + thread.xy;
    bool border = thread.x == 0 || thread.y == 0;
    back_buffer[pixel] = border ? float4(0.5, 0.0, 0.0, 1.0) : float4(count.xxx * 0.25, 1.0);
}
