// The vertex colour, darkened when the "shadows" setting chose the shaded program.
float4 main(float4 position : SV_Position, float4 color : COLOR0) : SV_Target {
#ifdef SHADED
    return float4(color.rgb * 0.5, color.a);
#else
    return color;
#endif
}
