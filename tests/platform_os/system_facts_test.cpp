/*
 * Checks what the system says about the machine, and the two renames, one that refuses an existing
 * target and one that replaces it.
 */
#include "platform/os/file.h"
#include "platform/os/system_facts.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace korvalin::os {
namespace {

TEST(SystemFacts, MachineAnswers) {
    KernelVersion kernel;
    ASSERT_TRUE(kernel_version(kernel));
    EXPECT_EQ(kernel.system, "Linux");
    EXPECT_FALSE(kernel.release.empty());
    EXPECT_GE(logical_processor_count(), 1u);
    std::string host;
    EXPECT_TRUE(host_name(host));
    EXPECT_FALSE(host.empty());

    // Every interface once; the loopback one is flagged.
    std::vector<NetworkInterface> interfaces = network_interfaces();
    for (size_t i = 0; i < interfaces.size(); ++i) {
        for (size_t j = i + 1; j < interfaces.size(); ++j)
            EXPECT_NE(interfaces[i].name, interfaces[j].name);
        if (interfaces[i].name == "lo") {
            EXPECT_TRUE(interfaces[i].loopback);
        }
    }

#if defined(__x86_64__)
    CpuidRegisters leaf0;
    ASSERT_TRUE(cpuid(0, leaf0));
    // Leaf 0 gives the highest basic leaf in eax.
    EXPECT_GE(leaf0.eax, 1u);
#endif
}

TEST(SystemFacts, RenameReplacingSwapsInTheNewFile) {
    char pattern[] = "/tmp/korvalin_rename_XXXXXX";
    // mkdtemp writes the name it chose over the X's, so the pattern has to be a writable array.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string directory = pattern;
    std::string from = directory + "/new", to = directory + "/old";
    // Each stream is a temporary that closes at the end of its statement, so the text is in the
    // file before the rename.
    std::ofstream(from) << "new";
    std::ofstream(to) << "old";
    // The refusal has to leave both files in place, as the next rename needs them.
    EXPECT_FALSE(rename_without_replace(from.c_str(), to.c_str()));
    EXPECT_TRUE(rename_replacing(from.c_str(), to.c_str()));
    std::stringstream text;
    text << std::ifstream(to).rdbuf();
    EXPECT_EQ(text.str(), "new");
    EXPECT_FALSE(rename_replacing(from.c_str(), to.c_str())); // nothing left to move
    std::remove(to.c_str());
    // rmdir removes only an empty directory, so the file goes first.
    rmdir(directory.c_str());
}

} // namespace
} // namespace korvalin::os
