// DirectInput's module: the interface, the registry of DirectInputControllers, the assignment of
// attached devices to them and the polling thread that looks for new devices.
//
// directinput_init (by the input manager, before it makes the controllers) creates the interface
// through the installed backend (platform/input/directinput8.h) and remembers the active window,
// the allocator and the thread registry; directinput_shutdown undoes it. Enumeration lists the
// attached game controllers that are not XInput pads, mice, keyboards or devices never taken;
// assignment gives each unheld one to the first controller without a device. With automatic
// polling on, the command thread "direct_input_polling" enumerates at once and then every
// 5000 ms in steps of 100 ms, waited through the input clock (input_clock.h); directinput_update
// collects its list once a frame and assigns it.
//
// Threads: everything on the main thread; the polling command's enumeration runs on its own
// thread into the command's own list, which the main thread reads only after the command came
// back. Controllers are never touched by the polling thread. Failure: an interface that cannot
// be made is logged under "DirectInput" and directinput_init answers false; enumeration and
// update then do nothing.
#pragma once

#include "foundation/containers/array.h"
#include "platform/input/directinput8.h"

namespace korvalin {

class Allocator;
class DirectInputController;
class ThreadRegistry;

bool directinput_init(Allocator& allocator, ThreadRegistry& registry);
void directinput_shutdown();
// The interface while set up, else null.
input::DirectInput* directinput_interface();
// The window that was active at set-up, for the devices' cooperative level.
u64 directinput_window();

// Enumerates now and assigns what it found (the scripts' DirectInput.poll).
void directinput_enumerate_now();
void directinput_set_auto_poll(bool on);
bool directinput_auto_poll();
// The per-frame step: collects a finished polling command, assigns its devices and posts it
// again.
void directinput_update();

// The attached game controllers DirectInput may take, by instance, in the interface's order.
void directinput_enumerate(input::DirectInput& directinput, Array<input::Guid>& instances);
// Gives each instance that no registered controller holds to the first one without a device.
void directinput_assign(const Array<input::Guid>& instances);

// Called by each controller as it is made and destroyed.
void directinput_register(DirectInputController* controller);
void directinput_unregister(DirectInputController* controller);
// The registered controllers in creation order; empty while not set up.
const Array<DirectInputController*>* directinput_controllers();

} // namespace korvalin
