/*
 * Checks the places where separately written modules have to fit together. The constants are
 * compile-time checks: each initialises a listener list's function type with an InputManager
 * member, so a signature that drifts on either side stops the build instead of failing a test. The
 * one run-time test passes a resource through its load and unload functions and counts the blocks
 * left in the allocator.
 */
#include "application/win32/window.h"
#include "foundation/io/input_archive.h"
#include "input/input_manager.h"
#include "renderer/resources/texture_resource.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>

namespace korvalin::test {

namespace {

// The application connects the input forwarders to a window's listener lists as they are.
[[maybe_unused]] constexpr decltype(WindowListeners::character)::Function keystroke =
    &InputManager::on_keystroke;
[[maybe_unused]] constexpr decltype(WindowListeners::key_down)::Function key =
    &InputManager::on_key;
[[maybe_unused]] constexpr decltype(WindowListeners::key_up)::Function key_state =
    &InputManager::on_key_state;
[[maybe_unused]] constexpr decltype(WindowListeners::button_down)::Function button_down =
    &InputManager::on_mouse_button_down;
[[maybe_unused]] constexpr decltype(WindowListeners::button_up)::Function button_up =
    &InputManager::on_mouse_button_up;
[[maybe_unused]] constexpr decltype(WindowListeners::wheel)::Function wheel =
    &InputManager::on_mouse_wheel;
[[maybe_unused]] constexpr decltype(WindowListeners::raw_motion)::Function motion =
    &InputManager::on_mouse_move;
[[maybe_unused]] constexpr decltype(WindowListeners::cursor_position)::Function position =
    &InputManager::on_mouse_position;
// reset_all also goes to the focus list below, so a change to its parameters has to suit both
// lists.
[[maybe_unused]] constexpr decltype(WindowListeners::activation)::Function activation =
    &InputManager::reset_all;
[[maybe_unused]] constexpr decltype(WindowListeners::focus)::Function focus =
    &InputManager::reset_all;
[[maybe_unused]] constexpr decltype(WindowListeners::pen_pressure)::Function pen_pressure =
    &InputManager::on_pen_pressure;
[[maybe_unused]] constexpr decltype(WindowListeners::pen_proximity)::Function pen_proximity =
    &InputManager::on_pen_connected;

} // namespace

TEST(Seams, StandInResourceLoadsGiveBlocksThatTheirUnloadsFree) {
    using Load = void* (*)(void*, const u64*, InputArchive&, Allocator&, RenderResourceContext*,
                           const EntryProperties*);
    using Unload = void (*)(void*, void*, Allocator&, RenderResourceContext*);
    struct Type {
        const char* name;
        Load load;
        Unload unload;
    };
    // A further resource type is covered by adding a row, provided its functions match the two
    // pointer types above.
    const Type types[] = {
        {"texture", load_texture_resource, unload_texture_resource},
    };
    for (const Type& type : types) {
        SCOPED_TRACE(type.name);
        // A fresh allocator per row starts the count at zero, so a leak is charged to the type
        // named in the trace.
        TestAllocator allocator;
        InputArchive archive;
        u64 name = 1;
        // Null would read as "no data" to the resource manager, which then loses references.
        void* data = type.load(nullptr, &name, archive, allocator, nullptr, nullptr);
        // This is an EXPECT, so after a null result the unload still runs and the block count is
        // still checked.
        EXPECT_NE(data, nullptr);
        type.unload(nullptr, data, allocator, nullptr);
        EXPECT_EQ(allocator.live_blocks, 0u);
    }
}

} // namespace korvalin::test
