// HID interfaces with scripted devices: each has a path, attributes, a report descriptor (the
// capabilities come from it through the real parser), feature replies by report id, input reports
// queued by the test, and captures of every feature set and write. A device can be unplugged or
// made to fail its open, capabilities or writes. A read waits on the fake's event until a report
// is queued, the device is unplugged or the read is cancelled: never on time. Installing it
// replaces the HID backend until it goes.
//
// The library's threads call in concurrently: the fake guards everything with `lock`, and tests
// change devices through its functions or under that lock.
#pragma once

#include "platform/input/hid.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace korvalin::test {

using Bytes = std::vector<uint8_t>;

// A report descriptor from a list of reports: kind 0 input, 1 output, 2 feature, each one value
// field of `count` bytes with its usage.
struct HidReportField {
    int kind;
    uint8_t report_id;
    uint16_t usage_page;
    uint16_t usage;
    uint16_t count;
};

inline Bytes hid_descriptor(const std::vector<HidReportField>& fields) {
    Bytes d = {0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x75, 0x08};
    for (const HidReportField& f : fields) {
        d.insert(d.end(),
                 {0x85, f.report_id, 0x06, uint8_t(f.usage_page), uint8_t(f.usage_page >> 8), 0x09,
                  uint8_t(f.usage), 0x96, uint8_t(f.count), uint8_t(f.count >> 8)});
        d.push_back(f.kind == 0 ? 0x81 : f.kind == 1 ? 0x91 : 0xB1);
        d.push_back(0x02);
    }
    d.push_back(0xC0);
    return d;
}

class FakeHid final : public input::HidBackend {
public:
    struct Device {
        std::string path;
        input::HidAttributes attributes{};
        std::string product; // empty: the product string cannot be read
        Bytes descriptor;
        std::map<uint8_t, Bytes> feature_replies;
        std::vector<Bytes> features_set;
        std::deque<Bytes> input_reports;
        std::vector<Bytes> writes;
        bool plugged = true;
        bool fail_open = false;
        bool fail_caps = false;
        bool fail_write = false;
        int opens = 0;
        int open_now = 0;
        int cancels = 0;
    };

    FakeHid() : previous_(input::set_hid_backend(this)) {}
    ~FakeHid() { input::set_hid_backend(previous_); }
    FakeHid(const FakeHid&) = delete;
    FakeHid& operator=(const FakeHid&) = delete;

    Device& add(const std::string& path, uint16_t vendor, uint16_t product, uint16_t version,
                Bytes descriptor) {
        std::lock_guard hold(lock);
        Device device;
        device.path = path;
        device.attributes = {vendor, product, version};
        device.descriptor = std::move(descriptor);
        devices.push_back(device);
        return devices.back();
    }

    void push_report(Device& device, Bytes report) {
        std::lock_guard hold(lock);
        device.input_reports.push_back(std::move(report));
        changed.notify_all();
    }

    void unplug(Device& device) {
        std::lock_guard hold(lock);
        device.plugged = false;
        changed.notify_all();
    }

    // Waits until the device has no report left to read (the reader took them all).
    void wait_until_read(Device& device) {
        std::unique_lock hold(lock);
        changed.wait(hold, [&] { return device.input_reports.empty(); });
    }

    // Waits until pred holds; pred runs under the lock after every change the fake sees.
    template <class Pred> void wait_for(Pred pred) {
        std::unique_lock hold(lock);
        changed.wait(hold, pred);
    }

    bool list_interfaces(input::HidPathCallback callback, void* context) override {
        std::vector<std::string> paths;
        {
            std::lock_guard hold(lock);
            ++passes;
            for (const Device& device : devices)
                if (device.plugged)
                    paths.push_back(device.path);
            changed.notify_all();
        }
        for (const std::string& path : paths)
            callback(path.c_str(), context);
        return true;
    }

    input::HidDevice* open(const char* path) override {
        std::lock_guard hold(lock);
        for (Device& device : devices) {
            if (device.path != path || !device.plugged)
                continue;
            ++device.opens;
            if (device.fail_open)
                return nullptr;
            ++device.open_now;
            return new File(*this, device);
        }
        return nullptr;
    }

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Device> devices; // stable references
    int passes = 0;

private:
    class File final : public input::HidDevice {
    public:
        File(FakeHid& hid, Device& device) : hid_(&hid), device_(&device) {}

        bool get_attributes(input::HidAttributes& attributes) override {
            std::lock_guard hold(hid_->lock);
            attributes = device_->attributes;
            return device_->plugged;
        }
        bool get_product_string(char* text, uint32_t size) override {
            std::lock_guard hold(hid_->lock);
            if (!device_->plugged || device_->product.empty() || size == 0)
                return false;
            std::snprintf(text, size, "%s", device_->product.c_str());
            return true;
        }
        bool get_caps(input::HidCaps& caps) override {
            std::lock_guard hold(hid_->lock);
            return !device_->fail_caps &&
                   input::hid_parse_descriptor(device_->descriptor.data(),
                                               uint32_t(device_->descriptor.size()), caps);
        }
        bool get_feature(uint8_t* report, uint32_t length) override {
            std::lock_guard hold(hid_->lock);
            auto reply = device_->feature_replies.find(report[0]);
            if (!device_->plugged || reply == device_->feature_replies.end())
                return false;
            std::memset(report, 0, length);
            std::memcpy(report, reply->second.data(),
                        std::min<size_t>(length, reply->second.size()));
            return true;
        }
        bool set_feature(const uint8_t* report, uint32_t length) override {
            std::lock_guard hold(hid_->lock);
            device_->features_set.emplace_back(report, report + length);
            return device_->plugged;
        }
        int32_t read(uint8_t* report, uint32_t length, uint32_t) override {
            std::unique_lock hold(hid_->lock);
            hid_->changed.wait(hold, [&] {
                return cancelled_ || !device_->plugged || !device_->input_reports.empty();
            });
            if (cancelled_) {
                cancelled_ = false;
                return 0;
            }
            if (!device_->plugged)
                return -1;
            Bytes next = std::move(device_->input_reports.front());
            device_->input_reports.pop_front();
            hid_->changed.notify_all();
            uint32_t n = std::min<uint32_t>(length, uint32_t(next.size()));
            std::memcpy(report, next.data(), n);
            return int32_t(n);
        }
        void cancel_read() override {
            std::lock_guard hold(hid_->lock);
            cancelled_ = true;
            ++device_->cancels;
            hid_->changed.notify_all();
        }
        bool write(const uint8_t* report, uint32_t length) override {
            std::lock_guard hold(hid_->lock);
            device_->writes.emplace_back(report, report + length);
            hid_->changed.notify_all();
            return device_->plugged && !device_->fail_write;
        }
        void close() override {
            {
                std::lock_guard hold(hid_->lock);
                --device_->open_now;
                hid_->changed.notify_all();
            }
            delete this;
        }

    private:
        ~File() = default;
        FakeHid* hid_;
        Device* device_;
        bool cancelled_ = false;
    };

    input::HidBackend* previous_;
};

} // namespace korvalin::test
