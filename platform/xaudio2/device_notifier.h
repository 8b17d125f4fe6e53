// Stands in for the audio endpoint enumerator of the operating system's audio service and its
// notification callbacks: a client registers to hear when the default output device changes.
//
// A notice reaches every registered client on the thread that raised it: SDL's thread that
// reports the open device removed (the SDL device end raises it as the event is queued, not when
// the main thread reads events), or the caller of notify_default_device_changed (tests). A
// client's handlers must only set flags; they run under the notifier's lock.
//
// Ownership: the enumerator is reference counted (create_device_enumerator gives one). A client
// is held (add_ref) from registration until unregistration, or until the enumerator that
// registered it goes. Unregistering waits for a notice in progress to finish, so once it returns
// no handler of that client runs.
#pragma once

#include "platform/xaudio2/xaudio2.h"

#include <atomic>
#include <cstdint>

namespace korvalin::xaudio2 {

enum class InterfaceId { unknown, notification_client };
enum DataFlow : uint32_t { data_flow_render = 0, data_flow_capture = 1, data_flow_all = 2 };
enum EndpointRole : uint32_t { role_console = 0, role_multimedia = 1, role_communications = 2 };

constexpr Result error_no_interface = int32_t(0x80004002u);

// The notification interface, in its slot order. Device ids are UTF-8.
class NotificationClient {
public:
    virtual Result query_interface(InterfaceId id, void** object) = 0;
    virtual uint32_t add_ref() = 0;
    virtual uint32_t release() = 0;
    virtual Result on_device_state_changed(const char* device_id, uint32_t new_state) = 0;
    virtual Result on_device_added(const char* device_id) = 0;
    virtual Result on_device_removed(const char* device_id) = 0;
    virtual Result on_default_device_changed(DataFlow flow, EndpointRole role,
                                             const char* default_device_id) = 0;
    virtual Result on_property_value_changed(const char* device_id, uint32_t property) = 0;

protected:
    ~NotificationClient() = default;
};

class DeviceEnumerator {
public:
    DeviceEnumerator(const DeviceEnumerator&) = delete;
    DeviceEnumerator& operator=(const DeviceEnumerator&) = delete;

    uint32_t add_ref() { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // The last release unregisters every client still registered through this enumerator.
    uint32_t release();

    // error_invalid_arg for null; a client registered twice is held once.
    Result register_endpoint_notification_callback(NotificationClient* client);
    // error_not_found when the client is not registered through this enumerator.
    Result unregister_endpoint_notification_callback(NotificationClient* client);

private:
    friend Result create_device_enumerator(DeviceEnumerator** enumerator);
    DeviceEnumerator() = default;
    ~DeviceEnumerator() = default;

    std::atomic<uint32_t> references_{1};
};

Result create_device_enumerator(DeviceEnumerator** enumerator);

// Tells every registered client that the default render device changed (for the console role).
void notify_default_device_changed();

} // namespace korvalin::xaudio2
