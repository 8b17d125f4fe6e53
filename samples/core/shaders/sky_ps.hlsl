// The sky seen along a pixel's view ray (world z up): the horizon colour at the horizon, blending
// to the zenith colour by some 25 degrees up (the sample's camera looks down, so the frame holds
// little more of the sky than that), a little darker below the horizon, and a glow around
// the sun tinted by its colour.
cbuffer sky : register(b0) {
    float3 sky_zenith_color;
    float3 sky_horizon_color;
    float3 sun_color;
    float3 sun_direction; // where the sun's light travels
};

cbuffer camera : register(b1) {
    float4x4 camera_inv_view;
    float4x4 camera_inv_projection;
};

struct Input {
    float4 position : SV_Position;
    float2 clip : TEXCOORD0;
};

float4 main(Input input) : SV_Target {
    float4 in_view = mul(float4(input.clip, 1.0, 1.0), camera_inv_projection);
    float3 ray = normalize(mul(float4(in_view.xyz / in_view.w, 0.0), camera_inv_view).xyz);
    float up = ray.z;
    float3 color = lerp(sky_horizon_color, sky_zenith_color, sqrt(saturate(2.5 * up)));
    color *= up < 0.0 ? lerp(1.0, 0.6, saturate(-4.0 * up)) : 1.0;
    float towards_sun = saturate(dot(ray, -normalize(sun_direction)));
    color += sun_color * (0.35 * pow(towards_sun, 8.0) + 0.8 * pow(towards_sun, 400.0));
    return float4(color, 1.0);
}
