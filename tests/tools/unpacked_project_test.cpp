/*
 * Packages go through unpacked_project, and the Content that comes back is compared by resource
 * order and by bytes. A resource that two packages share with equal data is stored once, and
 * behind the resources newly stored for a package comes its package resource, which lists type and
 * name ids. Equal names with different data, or two packages of one name, end in
 * std::invalid_argument.
 */
#include "tools/data_writer/data_writer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <stdexcept>

namespace korvalin::data_writer {
namespace {

Resource lua(const std::string& name, const std::string& data) {
    return {"lua", name, {{{}, data, ""}}};
}

TEST(DataWriterUnpackedProject, StoresSharedResourcesOnceAndListsEachPackage) {
    Package boot{"boot", {{}, {lua("boot", "b"), lua("shared", "s")}}, {}};
    Package menu{"menu", {{}, {lua("shared", "s"), lua("menu", "m")}}, {}};
    Content project = unpacked_project({boot, menu});

    std::vector<std::string> stored;
    for (const Resource& resource : project.resources)
        stored.push_back(resource.type + " " + resource.name);
    EXPECT_EQ(stored, (std::vector<std::string>{"lua boot", "lua shared", "package boot",
                                                "lua menu", "package menu"}));

    // u32 count, {u64 type, u64 name, u32 0} per resource, flag 1.
    const std::string& listed = project.resources[4].variants.at(0).data;
    // For menu that is 4 + 40 + 1 = 45 bytes. It lists shared although boot had already stored it,
    // so a listing is not limited to the resources its package was first to bring.
    ASSERT_EQ(listed.size(), 4u + 2 * 20 + 1);
    uint32_t count;
    uint64_t first[2];
    std::memcpy(&count, listed.data(), 4);
    std::memcpy(first, listed.data() + 4, 16);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(first[0], id_of("lua"));
    EXPECT_EQ(first[1], id_of("shared"));
    EXPECT_EQ(listed.back(), '\x01');
}

TEST(DataWriterUnpackedProject, RefusesOneResourceWithTwoContents) {
    Package boot{"boot", {{}, {lua("shared", "one")}}, {}};
    Package menu{"menu", {{}, {lua("shared", "two")}}, {}};
    EXPECT_THROW(unpacked_project({boot, menu}), std::invalid_argument);
    // Two packages of one name would need two "package" resources of that name.
    Package again{"boot", {{}, {lua("other", "o")}}, {}};
    EXPECT_THROW(unpacked_project({boot, again}), std::invalid_argument);
}

} // namespace
} // namespace korvalin::data_writer
