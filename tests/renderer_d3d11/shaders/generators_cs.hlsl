// The compute kernels of the resource-generator pixel tests; see generators.shader_library.
// "swizzle" writes its input, texel for texel, with red and blue swapped, into the target
// "colour" as storage, with a blue frame on the input's outermost texels.
Texture2D input_texture0 : register(t0);
RWTexture2D<float4> colour : register(u0);
cbuffer inputs : register(b0) {
    float2 input_texture0_size;
};

// No early return: the HLSL front end drops the whole body of an entry that has one.
[numthreads(8, 8, 1)]
void main(uint3 id : SV_DispatchThreadID) {
    int2 texel = int2(id.xy);
    int2 size = int2(input_texture0_size);
    bool edge = texel.x == 0 || texel.y == 0 || texel.x == size.x - 1 || texel.y == size.y - 1;
    float3 value = input_texture0.Load(int3(texel, 0)).bgr;
    if (texel.x < size.x && texel.y < size.y)
        colour[texel] = float4(edge ? float3(0.0, 0.0, 1.0) : value, 1.0);
}
