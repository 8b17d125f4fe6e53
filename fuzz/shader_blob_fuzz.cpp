// Feeds arbitrary bytes to the shader blob reader; a blob it accepts is walked through every
// table and text it names.
#include "platform/d3d11/shader_blob.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace korvalin::d3d11;

namespace {
uint64_t touched = 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20)
        return 0;
    // The layer reads blobs from aligned memory; copy so that alignment is the reader's only
    // precondition.
    std::vector<uint32_t> aligned((size + 3) / 4);
    std::memcpy(aligned.data(), data, size);
    ShaderBlob blob;
    const char* error = nullptr;
    if (!read_shader_blob(aligned.data(), size, blob, &error)) {
        if (!error)
            std::abort();
        return 0;
    }
    touched += std::strlen(blob.entry);
    for (uint32_t i = 0; i < blob.input_count; ++i)
        touched += std::strlen(blob.text(blob.inputs[i].semantic)) + blob.inputs[i].location;
    for (uint32_t i = 0; i < blob.resource_count; ++i)
        touched += std::strlen(blob.text(blob.resources[i].name)) + blob.resources[i].binding;
    touched += blob.spirv[blob.spirv_word_count - 1];
    return 0;
}
