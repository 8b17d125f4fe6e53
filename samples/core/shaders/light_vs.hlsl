// A light's proxy, the unit box about the origin: an omni light's is scaled round its reach by
// "light_proxy_scale"; a spot light's reaches from its apex along y to its range, as wide as
// its cone there (the proxy scale holds half the cone's angle and the range).
cbuffer placement : register(b0) {
    float4x4 world;
    float4x4 view_proj;
    float3 light_proxy_scale;
};

float4 main(float3 position : POSITION0) : SV_Position {
#ifdef SPOT
    float width = 2.0 * light_proxy_scale.y * tan(light_proxy_scale.x);
    float3 local = (position + float3(0.0, 0.5, 0.0)) * float3(width, light_proxy_scale.y, width);
#else
    float3 local = position * light_proxy_scale;
#endif
    return mul(mul(float4(local, 1.0), world), view_proj);
}
