// Compiles one HLSL file of the test shaders into the graphics layer's shader blob at build time:
//   korvalin-compile-test-shader <stage> <entry> <source.hlsl> <output.blob>
#include "tools/data_writer/shader_compiler.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <stage> <entry> <source.hlsl> <output.blob>\n", argv[0]);
        return 2;
    }
    try {
        std::ifstream source(argv[3]);
        std::stringstream text;
        text << source.rdbuf();
        if (!source) {
            std::fprintf(stderr, "%s cannot be read\n", argv[3]);
            return 1;
        }
        std::string blob = korvalin::data_writer::compile_hlsl({text.str(), argv[2], argv[1], {}});
        std::ofstream output(argv[4], std::ios::binary);
        output.write(blob.data(), std::streamsize(blob.size()));
        return output ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", argv[3], error.what());
        return 1;
    }
}
