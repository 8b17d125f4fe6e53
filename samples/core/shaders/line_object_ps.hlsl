// A line's pixel is its vertex colour.
struct Input {
    float4 position : SV_Position;
    float4 color : COLOR0;
};

float4 main(Input input) : SV_Target {
    return input.color;
}
