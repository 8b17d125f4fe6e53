/*
 * Checks who hears of a default device change and how long the enumerator holds its clients. A
 * counting client is registered with an enumerator, notify_default_device_changed() is called, and
 * the client's two counters show whether the call reached it and whether a reference is held.
 */
#include "platform/xaudio2/device_notifier.h"

#include <gtest/gtest.h>

namespace korvalin::xaudio2 {
namespace {

// Lives on the test's stack and does not delete itself at zero, so its reference count can be read
// at any time.
class CountingClient final : public NotificationClient {
public:
    Result query_interface(InterfaceId, void** object) override {
        *object = nullptr;
        return error_no_interface;
    }
    uint32_t add_ref() override { return ++references; }
    uint32_t release() override { return --references; }
    Result on_device_state_changed(const char*, uint32_t) override { return ok; }
    Result on_device_added(const char*) override { return ok; }
    Result on_device_removed(const char*) override { return ok; }
    Result on_default_device_changed(DataFlow flow, EndpointRole role, const char*) override {
        // Adds 1 only for the render flow and console role, so one change counts once even if
        // other roles are announced too.
        changes += flow == data_flow_render && role == role_console;
        return ok;
    }
    Result on_property_value_changed(const char*, uint32_t) override { return ok; }

    // Starts at 1 for the test itself; a value of 2 means the enumerator holds the client.
    uint32_t references = 1;
    int changes = 0;
};

TEST(DeviceNotifier, RegisteredClientsHearDefaultDeviceChangesUntilUnregistered) {
    DeviceEnumerator* enumerator = nullptr;
    ASSERT_EQ(create_device_enumerator(&enumerator), ok);
    CountingClient client;
    ASSERT_EQ(enumerator->register_endpoint_notification_callback(&client), ok);
    // A repeated registration succeeds but adds neither a reference nor a second notification, so
    // one unregister call is enough.
    ASSERT_EQ(enumerator->register_endpoint_notification_callback(&client), ok);
    EXPECT_EQ(client.references, 2u) << "held once";
    notify_default_device_changed();
    EXPECT_EQ(client.changes, 1);

    ASSERT_EQ(enumerator->unregister_endpoint_notification_callback(&client), ok);
    EXPECT_EQ(client.references, 1u);
    EXPECT_EQ(enumerator->unregister_endpoint_notification_callback(&client), error_not_found);
    notify_default_device_changed();
    EXPECT_EQ(client.changes, 1);
    EXPECT_EQ(enumerator->register_endpoint_notification_callback(nullptr), error_invalid_arg);
    enumerator->release();
}

TEST(DeviceNotifier, TheLastReleaseOfTheEnumeratorLetsItsClientsGo) {
    DeviceEnumerator* enumerator = nullptr;
    ASSERT_EQ(create_device_enumerator(&enumerator), ok);
    CountingClient client;
    ASSERT_EQ(enumerator->register_endpoint_notification_callback(&client), ok);
    enumerator->add_ref();
    // Drops the extra reference just taken, so the enumerator lives on and its client still hears
    // changes.
    enumerator->release();
    notify_default_device_changed();
    EXPECT_EQ(client.changes, 1);
    // The last reference goes: the client is released without having been unregistered, and later
    // changes no longer reach it.
    enumerator->release();
    EXPECT_EQ(client.references, 1u);
    notify_default_device_changed();
    EXPECT_EQ(client.changes, 1);
}

} // namespace
} // namespace korvalin::xaudio2
