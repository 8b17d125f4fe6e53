// What the sample's opaque shaders leave for the deferred lamps, for flat faces: the face's world
// normal (packed to 0..1, from the position's screen derivatives) and a light grey albedo. The
// back buffer's target gets black, as the sun-less scene's own light.
struct Input {
    float4 position : SV_Position;
    float3 world_position : TEXCOORD0;
};

struct Output {
    float4 color : SV_Target0;
    float4 normal : SV_Target1;
    float4 albedo : SV_Target2;
};

Output main(Input input) {
    float3 n = normalize(cross(ddy(input.world_position), ddx(input.world_position)));
    Output output;
    output.color = float4(0.0, 0.0, 0.0, 0.0);
    output.normal = float4(n * 0.5 + 0.5, 1.0);
    output.albedo = float4(0.8, 0.8, 0.8, 1.0);
    return output;
}
