// What every shader of the opaque layer writes: its lit colour into the back buffer, and for the
// deferred lamps the surface's world normal (packed from -1..1 to 0..1) and its unlit colour into
// the render configuration's "surface_normals" and "surface_albedo". A shader of that layer that
// left the two out would leave whatever the targets held under its pixels.
struct SurfaceOutput {
    float4 color : SV_Target0;
    float4 normal : SV_Target1;
    float4 albedo : SV_Target2;
};

SurfaceOutput surface_output(float3 color, float3 normal, float3 albedo) {
    SurfaceOutput output;
    output.color = float4(color, 1.0);
    output.normal = float4(normalize(normal) * 0.5 + 0.5, 1.0);
    output.albedo = float4(albedo, 1.0);
    return output;
}
