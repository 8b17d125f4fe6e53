/*
 * Checks the path from an SJSON file, through a description's config source, to a binary blob that
 * the config reader accepts, and that malformed SJSON is reported as std::invalid_argument.
 */
#include "foundation/config/binary_config.h"
#include "tests/support/temp_directory.h"
#include "tools/data_writer/config_writer.h"
#include "tools/data_writer/description.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace korvalin::data_writer {
namespace {

TEST(ConfigWriter, SjsonBecomesAValidBlobThroughTheConfigSource) {
    test::TempDirectory directory;
    test::write_whole_file(directory / "renderer.render_config",
                           "layer_configs = { forward = [{ name = \"opaque\" }] }\n");
    Package package = parse_description(
        "package p\nresource render_config renderer config renderer.render_config\n",
        directory.path());
    // A reference into package, which must stay alive while the blob is read.
    const std::string& blob = package.base.resources[0].variants[0].data;
    // Stops the test here on an invalid blob, before the lookups below walk it.
    ASSERT_TRUE(validate_binary_config(blob.data(), u32(blob.size())));
    BinaryConfigValue root = BinaryConfigValue::root(blob.data());
    EXPECT_STREQ(root.get("layer_configs").get("forward").element(0).get("name").to_string(nullptr),
                 "opaque");

    try {
        compile_config("a = {");
        // Reached only when compile_config returns without throwing, so a silent success fails the
        // test.
        ADD_FAILURE() << "compiled";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("Parse error"), std::string::npos) << error.what();
    }
}

} // namespace
} // namespace korvalin::data_writer
