// The report descriptor parser: report lengths as the system counts them, feature value
// capabilities, and descriptors it cannot read.
#include "platform/input/hid.h"
#include "tests/support/doubles/fake_hid.h"

#include <gtest/gtest.h>

namespace korvalin::input {
namespace {

using test::Bytes;

TEST(HidDescriptor, LengthsCountTheLongestReportAndItsIdByte) {
    Bytes d = test::hid_descriptor({{0, 0x01, 0xFF00, 0x20, 63},
                                    {1, 0x05, 0xFF00, 0x21, 31},
                                    {2, 0xA3, 0xFF80, 0x43, 48},
                                    {2, 0x02, 0xFF00, 0x24, 36},
                                    {2, 0x13, 0xFF02, 0x22, 22}});
    HidCaps caps;
    ASSERT_TRUE(hid_parse_descriptor(d.data(), uint32_t(d.size()), caps));
    EXPECT_EQ(caps.input_report_length, 64);
    EXPECT_EQ(caps.output_report_length, 32);
    EXPECT_EQ(caps.feature_report_length, 49);
    ASSERT_EQ(caps.feature_value_count, 3);
    EXPECT_EQ(caps.feature_values[0].usage_page, 0xFF80);
    EXPECT_EQ(caps.feature_values[0].usage, 0x43);
    EXPECT_EQ(caps.feature_values[0].report_count, 48);
    EXPECT_EQ(caps.feature_values[0].report_id, 0xA3);
    EXPECT_EQ(caps.feature_values[2].usage_page, 0xFF02);
}

TEST(HidDescriptor, UsagesSplitAFieldAndBitsWithoutReportIdsStillCountTheIdByte) {
    // Usage page 1, usages X and Y, 8 bits, 3 fields: X takes one, Y the other two; then a
    // 1-bit padding field and no report id anywhere.
    Bytes d = {0x05, 0x01, 0xA1, 0x01, 0x09, 0x30, 0x09, 0x31, 0x75, 0x08, 0x95,
               0x03, 0xB1, 0x02, 0x75, 0x01, 0x95, 0x04, 0x81, 0x03, 0xC0};
    HidCaps caps;
    ASSERT_TRUE(hid_parse_descriptor(d.data(), uint32_t(d.size()), caps));
    EXPECT_EQ(caps.feature_report_length, 4);
    EXPECT_EQ(caps.input_report_length, 2);
    EXPECT_EQ(caps.output_report_length, 0);
    ASSERT_EQ(caps.feature_value_count, 2);
    EXPECT_EQ(caps.feature_values[0].usage, 0x30);
    EXPECT_EQ(caps.feature_values[0].report_count, 1);
    EXPECT_EQ(caps.feature_values[1].usage, 0x31);
    EXPECT_EQ(caps.feature_values[1].report_count, 2);
}

TEST(HidDescriptor, DescriptorsThatCannotBeReadGiveNoCaps) {
    const Bytes cases[] = {
        {0x05},                                     // a cut item
        {0xA1, 0x01},                               // a collection never closed
        {0xC0},                                     // closed before opened
        {0xB4},                                     // a pop with nothing pushed
        {0x85, 0x00},                               // report id 0
        {0x75, 0xFF, 0x96, 0xFF, 0xFF, 0x81, 0x02}, // a report longer than a length can say
    };
    for (const Bytes& d : cases) {
        HidCaps caps;
        caps.input_report_length = 7;
        EXPECT_FALSE(hid_parse_descriptor(d.data(), uint32_t(d.size()), caps));
        EXPECT_EQ(caps.input_report_length, 0);
    }
}

} // namespace
} // namespace korvalin::input
