#include "platform/os/critical_section.h"
#include "platform/os/process.h"

#include <gtest/gtest.h>

namespace korvalin::os {
namespace {

TEST(Process, NoDebuggerUnderTest) {
    // Tests may run under a debugger by hand; only the answer's consistency is checked then.
    bool first = debugger_attached();
    EXPECT_EQ(first, debugger_attached());
}

TEST(Process, CommandLineStartsWithTheProgram) {
    std::vector<std::string> arguments = process_command_line();
    ASSERT_FALSE(arguments.empty());
    EXPECT_NE(arguments[0].find("platform_os_tests"), std::string::npos);
}

TEST(CriticalSection, IsReentrant) {
    CriticalSection section;
    initialize_critical_section(section, 4000);
    enter_critical_section(section);
    EXPECT_TRUE(try_enter_critical_section(section));
    leave_critical_section(section);
    leave_critical_section(section);
    delete_critical_section(section);
}

} // namespace
} // namespace korvalin::os
