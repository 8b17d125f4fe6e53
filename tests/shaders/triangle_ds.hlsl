struct Point {
    float4 position : POSITION0;
};

struct Factors {
    float edges[3] : SV_TessFactor;
    float inside : SV_InsideTessFactor;
};

[domain("tri")]
float4 main(Factors factors, float3 at : SV_DomainLocation,
            const OutputPatch<Point, 3> patch) : SV_Position {
    return patch[0].position * at.x + patch[1].position * at.y + patch[2].position * at.z;
}
