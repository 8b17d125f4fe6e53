struct Vertex {
    float4 position : SV_Position;
    float2 uv : TEXCOORD0;
};

[maxvertexcount(3)]
void main(triangle Vertex input[3], inout TriangleStream<Vertex> output) {
    for (int i = 0; i < 3; ++i)
        output.Append(input[i]);
}
