/*
 * Feeds small description texts to parse_description and checks the Package that comes back: its
 * properties, resources with their variants, patches, mod offers and DLC names. Malformed texts
 * must throw std::invalid_argument, with a message that starts with the line number.
 */
#include "tests/support/temp_directory.h"
#include "tools/data_writer/description.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace korvalin::data_writer {
namespace {

TEST(DataWriterDescription, ReadsPartsResourcesVariantsAndSources) {
    test::TempDirectory directory;
    // The explicit length is needed because the data starts with a zero byte; built from the
    // literal alone, the string would be empty.
    test::write_whole_file(directory / "logo.bin", std::string("\x00\x01\x02", 3));
    // The text mixes in a comment, a blank line, doubled blanks, hex digits of both cases and one
    // line ending in \r\n, each of which the checks below depend on.
    std::string text = "# the boot package\n"
                       "package boot\n"
                       "property - high_quality\n"
                       "\n"
                       "resource lua boot text print('hi') -- two  blanks\n"
                       "resource texture logo\n"
                       "variant\n"
                       "data file logo.bin\n"
                       "variant high_quality\n"
                       "data hex 0a 0B0c\n"
                       "stream text mips\r\n"
                       "resource texture gone\n"
                       "patch\n"
                       "property high_quality\n"
                       "resource lua boot text patched\n";
    Package package = parse_description(text, directory.path());

    EXPECT_EQ(package.name, "boot");
    // A lone "-" on the property line stands for the empty property and keeps its place in the
    // order.
    EXPECT_EQ(package.base.properties, (std::vector<std::string>{"", "high_quality"}));
    // An ASSERT, since the indexing below would run past a shorter list.
    ASSERT_EQ(package.base.resources.size(), 3u);
    const Resource& boot = package.base.resources[0];
    EXPECT_EQ(boot.type, "lua");
    // A source given on the resource line itself makes one variant without a variant line.
    ASSERT_EQ(boot.variants.size(), 1u);
    // Text data runs to the end of its line, so the "--" and both blanks are kept.
    EXPECT_EQ(boot.variants[0].data, "print('hi') -- two  blanks");
    const Resource& logo = package.base.resources[1];
    ASSERT_EQ(logo.variants.size(), 2u);
    EXPECT_EQ(logo.variants[0].data, std::string("\x00\x01\x02", 3));
    EXPECT_EQ(logo.variants[1].properties, (std::vector<std::string>{"high_quality"}));
    // Blanks between hex bytes are optional: "0a 0B0c" gives three bytes.
    EXPECT_EQ(logo.variants[1].data, "\x0a\x0b\x0c");
    // The stream line ends in \r\n, so this also checks that the carriage return is not kept as
    // data.
    EXPECT_EQ(logo.variants[1].stream, "mips");
    // A resource followed by no variant is still listed, with no variants.
    EXPECT_TRUE(package.base.resources[2].variants.empty());
    ASSERT_EQ(package.patches.size(), 1u);
    // Resources after the patch line belong to the patch; the base's boot, checked above, keeps
    // its own text.
    EXPECT_EQ(package.patches[0].resources[0].variants[0].data, "patched");
}

TEST(DataWriterDescription, RefusesWhatItCannotRead) {
    const char* cases[] = {
        "resource lua boot text x\n",                   // no package line
        "package p\ndata text x\n",                     // data before any resource
        "package p\nresource lua a\ndata text x\n",     // data before any variant
        "package p\nresource lua a zip x\n",            // unknown source
        "package p\nresource lua a hex 0\n",            // odd hex digits
        "package p\nresource lua a file missing.lua\n", // unreadable file
        "package p\nunknown statement\n",
        "package p\ndescription text x\n", // only a mod has a description
        "mod m.mod\nlists lua a\n",        // lists before any offer
        "mod m.mod\noffer p extra\n",
        "mod my mod.bin\n", // a file name is one word
    };
    // The directory does not exist, so the file case cannot find missing.lua; no other case names
    // a file source.
    for (const char* text : cases)
        EXPECT_THROW(parse_description(text, "/nonexistent"), std::invalid_argument) << text;
}

TEST(DataWriterDescription, ReadsModsAndTheirOffersAndDlcPacks) {
    Package mod = parse_description("mod tweaks.mod\n"
                                    "description text Better  boxes\n"
                                    "resource lua tweak text x\n"
                                    "offer boxes\n"
                                    "lists lua tweak\n"
                                    "lists unit units/box\n"
                                    "offer none\n",
                                    ".");
    // Checked first because mod.mod is dereferenced from here on.
    ASSERT_TRUE(mod.mod);
    EXPECT_EQ(mod.mod->file_name, "tweaks.mod");
    EXPECT_EQ(mod.mod->description, "Better  boxes");
    ASSERT_EQ(mod.mod->offers.size(), 2u);
    EXPECT_EQ(mod.mod->offers[0].package, "boxes");
    using Pair = std::pair<std::string, std::string>;
    // Each lists line adds to the latest offer, in the order written.
    EXPECT_EQ(mod.mod->offers[0].resources,
              (std::vector<Pair>{{"lua", "tweak"}, {"unit", "units/box"}}));
    // An offer with no lists lines before the text ends is kept, with nothing listed.
    EXPECT_TRUE(mod.mod->offers[1].resources.empty());
    // A mod's own resource lines go into base, as a package's do; the lists lines add none there.
    EXPECT_EQ(mod.base.resources.size(), 1u);

    Package pack = parse_description("package extras\ndlc Sample  Extras\ndlc Two\n", ".");
    // Each dlc line adds one name, which takes the rest of the line with its inner blanks.
    EXPECT_EQ(pack.dlc, (std::vector<std::string>{"Sample  Extras", "Two"}));
}

TEST(DataWriterDescription, ErrorsNameTheLine) {
    try {
        // The bare resource statement is on the third line, so the blank second line must be
        // counted too.
        parse_description("package p\n\nresource\n", ".");
        FAIL();
    } catch (const std::invalid_argument& error) {
        // rfind with position 0 can match only at the start, so a result of 0 means the message
        // begins with this prefix.
        EXPECT_EQ(std::string(error.what()).rfind("line 3: ", 0), 0u) << error.what();
    }
}

} // namespace
} // namespace korvalin::data_writer
