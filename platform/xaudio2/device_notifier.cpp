/*
 * Keeps one process-wide list of enumerator and client pairs and calls the listed clients when the
 * default device changes. Registering a pair takes a reference on the client; unregistering it, or
 * the enumerator's last release, removes the pair and gives that reference back.
 */
#include "platform/xaudio2/device_notifier.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace korvalin::xaudio2 {

namespace {

struct Registration {
    DeviceEnumerator* enumerator;
    NotificationClient* client;
};

// Process-wide, as the audio service is: notices and (un)registration take this lock, which is
// what makes unregistering wait for a notice in progress.
std::mutex registry_lock;
std::vector<Registration> registrations;

} // namespace

uint32_t DeviceEnumerator::release() {
    // fetch_sub returns the count before the subtraction: with 2 references held, left is 1 and
    // the object stays.
    uint32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left > 0)
        return left;
    // Clients are gathered under the lock but released after it, because a release that came back
    // to this registry would deadlock on the non-recursive mutex.
    std::vector<NotificationClient*> dropped;
    {
        std::lock_guard<std::mutex> lock(registry_lock);
        for (auto at = registrations.begin(); at != registrations.end();) {
            if (at->enumerator == this) {
                dropped.push_back(at->client);
                at = registrations.erase(at);
            } else {
                ++at;
            }
        }
    }
    for (NotificationClient* client : dropped)
        client->release();
    delete this;
    return 0;
}

Result DeviceEnumerator::register_endpoint_notification_callback(NotificationClient* client) {
    if (!client)
        return error_invalid_arg;
    std::lock_guard<std::mutex> lock(registry_lock);
    for (const Registration& held : registrations) {
        // A repeated pair succeeds without a second entry or reference, so one unregister undoes
        // any number of registrations.
        if (held.enumerator == this && held.client == client)
            return ok;
    }
    client->add_ref();
    registrations.push_back({this, client});
    return ok;
}

Result DeviceEnumerator::unregister_endpoint_notification_callback(NotificationClient* client) {
    {
        std::lock_guard<std::mutex> lock(registry_lock);
        auto at =
            std::find_if(registrations.begin(), registrations.end(), [&](const Registration& held) {
                return held.enumerator == this && held.client == client;
            });
        if (at == registrations.end())
            return error_not_found;
        registrations.erase(at);
    }
    client->release();
    return ok;
}

Result create_device_enumerator(DeviceEnumerator** enumerator) {
    if (!enumerator)
        return error_invalid_arg;
    *enumerator = new DeviceEnumerator();
    return ok;
}

void notify_default_device_changed() {
    // Held through the callbacks, so a client must not register or unregister from inside one.
    std::lock_guard<std::mutex> lock(registry_lock);
    for (const Registration& held : registrations)
        held.client->on_default_device_changed(data_flow_render, role_console, "default");
}

} // namespace korvalin::xaudio2
