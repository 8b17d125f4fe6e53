// texture_resource: a "texture" resource for the data writer with one variant, under no
// property, that holds data and no stream data.
#pragma once

#include "tools/data_writer/data_writer.h"

#include <string>

namespace korvalin::test {

inline data_writer::Resource texture_resource(const std::string& name, const std::string& data) {
    return {"texture", name, {{{}, data, ""}}};
}

} // namespace korvalin::test
