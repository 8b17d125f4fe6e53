// The tablet layer: without a tablet library nothing opens; with one, the context it opens and
// the answers it needs before opening.
#include "platform/input/wintab.h"
#include "platform/window/desktop.h"
#include "tests/support/doubles/fake_wintab.h"

#include <gtest/gtest.h>

namespace korvalin::input {
namespace {

TEST(Wintab, WithoutTheLibraryNothingLoadsAndNoContextOpens) {
    EXPECT_FALSE(wintab_load());
    EXPECT_FALSE(wintab_open(0x42));
    EXPECT_EQ(wintab_context(), nullptr);
    for (void* function : wintab_api().functions)
        EXPECT_EQ(function, nullptr);
    // An empty table opens nothing either.
    EXPECT_EQ(wintab_open_context(0x42), nullptr);
}

TEST(Wintab, ContextIsOpenedDisabledFromTheDefaultContextAndTheDeviceAxes) {
    window::Desktop desktop;
    desktop.adapters.push_back(
        {"gpu", {{"left", {-1280, 0, 0, 1024}, {}}, {"right", {0, -100, 1920, 980}, {}}}});
    // This takes a pointer to a local, hence the reset to null at the end of the test.
    window::set_desktop(&desktop);
    test::FakeWintab fake;
    fake.default_context.options = 0x0100;
    fake.default_context.button_down_mask = 0x7;
    fake.default_context.button_up_mask = 0x1;

    TabletContext context = wintab_open_context(0x42);
    EXPECT_EQ(context, &fake.context_token);
    EXPECT_EQ(fake.opens, 1u);
    EXPECT_EQ(fake.opened_window, 0x42u);
    EXPECT_EQ(fake.opened_enabled, 0);
    const TabletContextRecord& record = fake.opened;
    // The default context's options stay, and the message option is added to them.
    EXPECT_EQ(record.options, 0x0100u | context_option_messages);
    EXPECT_EQ(record.packet_data, 0x5C0u);
    EXPECT_EQ(record.move_mask, 0x5C0u);
    EXPECT_EQ(record.packet_mode, 0x40u);
    // The release mask follows the press mask, 0x7, not the default's 0x1, so a button that
    // reports its press reports its release too.
    EXPECT_EQ(record.button_up_mask, 0x7u);
    EXPECT_EQ(record.input_origin_x, 0);
    EXPECT_EQ(record.input_origin_y, 0);
    EXPECT_EQ(record.input_extent_x, 30000);
    EXPECT_EQ(record.input_extent_y, 20000);
    // The whole desktop, upside down.
    EXPECT_EQ(record.output_origin_x, -1280);
    EXPECT_EQ(record.output_origin_y, -100);
    // The monitors span x from -1280 to 1920, which is 3200, and y from -100 to 1024, which is
    // 1124. The y extent is negative because tablet y grows upwards and desktop y downwards.
    EXPECT_EQ(record.output_extent_x, 3200);
    EXPECT_EQ(record.output_extent_y, -1124);
    EXPECT_EQ(wintab_max_pressure(), 1023);
    window::set_desktop(nullptr);
}

// Each round makes a fresh fake and shortens one of its answers by a byte, picked by the member
// pointer, so the other three are whole. The count of opens shows that the answers are checked
// before a context is opened.
TEST(Wintab, AnyShortAnswerGivesNoContext) {
    const struct {
        const char* answer;
        uint32_t test::FakeWintab::*bytes;
    } cases[] = {{"default context", &test::FakeWintab::context_bytes},
                 {"x axis", &test::FakeWintab::x_bytes},
                 {"y axis", &test::FakeWintab::y_bytes},
                 {"pressure axis", &test::FakeWintab::pressure_bytes}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        test::FakeWintab fake;
        fake.*c.bytes -= 1;
        EXPECT_EQ(wintab_open_context(0x42), nullptr);
        EXPECT_EQ(fake.opens, 0u);
    }
}

} // namespace
} // namespace korvalin::input
