/*
 * Finds attached DirectInput game controllers and hands them to registered controller objects that
 * have no device yet. Enumeration gathers instance GUIDs into a list, and directinput_assign
 * matches that list with the controllers. Both run on the caller's thread for a single search;
 * with auto polling, one command enumerates on a thread of its own, and directinput_update assigns
 * its list and posts it again. The shared state lives in one Module, which directinput_init must
 * fill before the rest has any effect.
 */
#include "input/direct_input.h"

#include "foundation/log.h"
#include "foundation/threads/command_thread.h"
#include "input/direct_input_controller.h"
#include "input/input_clock.h"
#include "platform/window/window_layer.h"

#include <cstring>

namespace korvalin {

namespace {

// Game controllers that other layers serve: DualShock 4 pads and pads of other platforms' own
// drivers. By vendor and product.
constexpr u16 never_taken[][2] = {
    {0x054C, 0x05C4}, {0x28DE, 0x11FF}, {0x045E, 0x02A1}, {0x045E, 0x028E}, {0x045E, 0x02D1}};

constexpr i32 enumeration_interval_ms = 5000;
// The countdown of 5000 falls by 100 a step, so 50 waits lie between two enumerations. Every step
// also waits to be posted again by directinput_update, so slow frames stretch the interval.
constexpr u32 polling_step_ms = 100;

bool same_guid(const input::Guid& a, const input::Guid& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Runs on the polling thread one step at a time: an enumeration when the countdown has run out,
// otherwise one wait. The main thread posts it again after every step.
class PollingCommand final : public Command {
public:
    PollingCommand(Allocator& allocator, input::DirectInput& directinput)
        : directinput(&directinput), instances(allocator) {}

    void execute() override {
        // The countdown starts at 0, so the first step enumerates at once.
        if (countdown < 1) {
            countdown = enumeration_interval_ms;
            directinput_enumerate(*directinput, instances);
        } else {
            input_clock().sleep_milliseconds(polling_step_ms);
            countdown -= i32(polling_step_ms);
        }
    }

    // Kept: the module posts it again.
    bool complete() override {
        // Set after either kind of step, so done does not mean that an enumeration took place.
        done = true;
        return false;
    }

    input::DirectInput* directinput;
    // Filled on the polling thread and read and cleared by directinput_update once done is set.
    // The two take turns through posting, which is why no lock guards it.
    Array<input::Guid> instances;
    bool done = false;
    i32 countdown = 0;
};

// A non-null directinput marks the module as set up. The array of controllers is owned here, but
// the controllers in it, the allocator and the registry are not. Thread and command are set only
// while auto polling is on.
struct Module {
    input::DirectInput* directinput = nullptr;
    u64 window = 0;
    Allocator* allocator = nullptr;
    ThreadRegistry* registry = nullptr;
    Array<DirectInputController*>* controllers = nullptr;
    bool auto_poll = false;
    CommandThread* thread = nullptr;
    PollingCommand* command = nullptr;
};

Module module;

struct EnumerationContext {
    input::DirectInput* directinput;
    Array<input::Guid>* instances;
};

bool never_taken_product(const input::Guid& product) {
    for (const auto& ids : never_taken)
        if (same_guid(product, input::directinput_product_guid(ids[0], ids[1])))
            return true;
    return false;
}

bool consider_device(const input::DeviceInstance& device, void* data) {
    auto& context = *static_cast<EnumerationContext*>(data);
    // The low byte holds the device's main type and the higher bytes carry further detail, so they
    // are masked off before the comparison.
    u32 type = device.device_type & 0xFF;
    if (never_taken_product(device.product) || type == input::device_type_mouse ||
        type == input::device_type_keyboard ||
        context.directinput->is_xinput_device(device.instance))
        return true;
    context.instances->push_back(device.instance);
    // True asks for the next device, after a skipped one as well; false would end the enumeration
    // early.
    return true;
}

void stop_polling() {
    // The command is always in one of the thread's queues between frames; the thread deletes it.
    delete_object(*module.allocator, module.thread);
    module.thread = nullptr;
    module.command = nullptr;
    module.auto_poll = false;
}

} // namespace

bool directinput_init(Allocator& allocator, ThreadRegistry& registry) {
    input::DirectInput* directinput = nullptr;
    input::DirectInputResult result =
        input::directinput_create(input::directinput_version, &directinput);
    if (result != input::directinput_ok || !directinput) {
        log_info("DirectInput", "Failed to create DirectInputInterface: %s",
                 directinput_result_text(result));
        return false;
    }
    // Made before the module is touched, so a failure only has to release the interface and leaves
    // the module empty.
    auto* controllers = make_object<Array<DirectInputController*>>(allocator, allocator);
    if (!controllers) {
        directinput->release();
        log_info("DirectInput", "Failed to create DirectInputInterface: %s",
                 directinput_result_text(input::directinput_out_of_memory));
        return false;
    }
    module.directinput = directinput;
    // Whatever window is in front at this moment is kept until shutdown, so the time of the call
    // decides what directinput_window answers.
    module.window = window::foreground_window();
    module.allocator = &allocator;
    module.registry = &registry;
    module.controllers = controllers;
    return true;
}

void directinput_shutdown() {
    if (!module.directinput)
        return;
    // Polling has to end first, because its command enumerates through the interface released
    // below.
    directinput_set_auto_poll(false);
    delete_object(*module.allocator, module.controllers);
    module.directinput->release();
    // Back to null everywhere, so a second shutdown or a late call finds nothing to do.
    module = Module{};
}

input::DirectInput* directinput_interface() {
    return module.directinput;
}

u64 directinput_window() {
    return module.window;
}

// Works on its arguments alone and not on the module, since the polling thread calls it too. It
// appends, so the caller must bring an empty list.
void directinput_enumerate(input::DirectInput& directinput, Array<input::Guid>& instances) {
    EnumerationContext context{&directinput, &instances};
    directinput.enum_devices(input::device_class_game_controller, consider_device, &context,
                             input::enum_attached_only);
}

void directinput_assign(const Array<input::Guid>& instances) {
    if (!module.controllers)
        return;
    for (const input::Guid& instance : instances) {
        bool held = false;
        DirectInputController* free_controller = nullptr;
        for (DirectInputController* controller : *module.controllers) {
            // The scan goes on after a free controller is found, because a later one may already
            // hold this device. If the first is free and the second holds it, nothing is assigned.
            held = held ||
                   (controller->has_device() && same_guid(controller->instance_guid, instance));
            if (!controller->has_device() && !free_controller)
                free_controller = controller;
        }
        // The first free controller in order of registration gets the device. With none free the
        // device is passed over, and a later enumeration can offer it again.
        if (!held && free_controller)
            free_controller->assign_device(instance);
    }
}

void directinput_enumerate_now() {
    if (!module.directinput)
        return;
    Array<input::Guid> instances(*module.allocator);
    directinput_enumerate(*module.directinput, instances);
    directinput_assign(instances);
}

void directinput_set_auto_poll(bool on) {
    if (!module.directinput || on == module.auto_poll)
        return;
    if (!on) {
        stop_polling();
        return;
    }
    Allocator& allocator = *module.allocator;
    module.thread = make_object<CommandThread>(allocator, allocator, *module.registry, 4,
                                               "direct_input_polling");
    if (module.thread)
        module.command = make_object<PollingCommand>(allocator, allocator, *module.directinput);
    // If the thread could not be made, command is still null and the first test keeps the post
    // from being reached.
    if (!module.command || !module.thread->post(module.command)) {
        log_info("DirectInput", "Failed to start polling for devices");
        // A command that was not posted is in no queue, so it is deleted here and not by the
        // thread.
        delete_object(allocator, module.command);
        delete_object(allocator, module.thread);
        module.thread = nullptr;
        module.command = nullptr;
        return;
    }
    module.auto_poll = true;
}

bool directinput_auto_poll() {
    return module.auto_poll;
}

void directinput_update() {
    if (!module.directinput || !module.auto_poll)
        return;
    module.thread->update();
    PollingCommand& command = *module.command;
    // Until done is set the command is still queued or running, and its list must be left alone.
    if (!command.done)
        return;
    directinput_assign(command.instances);
    // Needed because the next enumeration appends. After a step that only waited, the list was
    // empty and the assignment above did nothing.
    command.instances.clear();
    // Reset before the post: from then on the command is in the polling thread's hands.
    command.done = false;
    if (!module.thread->post(&command)) {
        // The refused command is in none of the thread's queues, so it has to be deleted before
        // stop_polling deletes the thread. Auto polling then stays off until it is switched on
        // again.
        delete_object(*module.allocator, module.command);
        module.command = nullptr;
        stop_polling();
    }
}

void directinput_register(DirectInputController* controller) {
    if (module.controllers)
        module.controllers->push_back(controller);
}

void directinput_unregister(DirectInputController* controller) {
    if (!module.controllers)
        return;
    for (DirectInputController*& entry : *module.controllers) {
        if (entry == controller) {
            module.controllers->erase(&entry);
            // Leaves at once, because erasing an element upsets the loop's iterators. One call
            // thus removes one entry.
            return;
        }
    }
}

// Null before a successful directinput_init and after shutdown, so callers must test it.
const Array<DirectInputController*>* directinput_controllers() {
    return module.controllers;
}

} // namespace korvalin
