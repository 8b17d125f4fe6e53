/*
 * Turns a HID report descriptor into report lengths and feature value capabilities, and drives
 * Linux hidraw nodes through the HidDevice and HidBackend interfaces. The parser walks the
 * descriptor item by item: global and local items change the state in Parser, and each main item
 * uses that state to add bits to its report and, for features, entries to the caps. An opened
 * device fetches its descriptor from the kernel and hands it to the same parser. Each device also
 * holds an eventfd, which lets another thread end a waiting read. Callers reach the backend
 * through one replaceable pointer.
 */
#include "platform/input/hid.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace korvalin::input {

namespace {

enum ItemType : uint8_t { main_item = 0, global_item = 1, local_item = 2 };
enum MainTag : uint8_t {
    tag_input = 8,
    tag_output = 9,
    tag_collection = 10,
    tag_feature = 11,
    tag_end_collection = 12
};
enum GlobalTag : uint8_t {
    tag_usage_page = 0,
    tag_report_size = 7,
    tag_report_id = 8,
    tag_report_count = 9,
    tag_push = 10,
    tag_pop = 11
};
enum LocalTag : uint8_t { tag_usage = 0, tag_usage_minimum = 1 };

// Values that stay in force from one main item to the next until replaced; push and pop save and
// restore all four together.
struct Globals {
    uint32_t usage_page = 0;
    uint32_t report_size = 0;
    uint32_t report_id = 0;
    uint32_t report_count = 0;
};

constexpr uint32_t max_stack = 16;
constexpr uint32_t max_usages = 64;
// No report is longer than the report-length fields can say.
constexpr uint64_t max_report_bits = 8ull * 65534;

// The usages array starts uninitialised, so only its first usage_count entries may be read. The
// bits table is indexed by kind (0 input, 1 output, 2 feature) and then by report id, since the
// fields of one report may be scattered over the descriptor.
struct Parser {
    Globals globals;
    Globals stack[max_stack];
    uint32_t depth = 0;
    uint32_t usages[max_usages];
    uint32_t usage_count = 0;
    uint32_t usage_minimum = 0;
    bool has_minimum = false;
    int32_t collections = 0;
    uint64_t bits[3][256] = {};
};

// A four-byte usage carries its page in the upper half. A shorter one gets the page in force: page
// 0xFF00 with usage 0x21 gives 0xFF000021.
uint32_t usage_with_page(const Parser& p, uint32_t usage, uint32_t size) {
    return size == 4 ? usage : (p.globals.usage_page << 16) | (usage & 0xFFFF);
}

// With a report count of 5 and three usages, the entries get 1, 1 and 3 fields. With more usages
// than fields, the loop stops when count reaches 0 and the surplus usages get no entry.
bool add_value_caps(HidCaps& caps, const Parser& p) {
    uint32_t count = p.globals.report_count;
    uint32_t usages = p.usage_count ? p.usage_count : 1;
    // Each listed usage takes one field; the last takes the rest, as the system splits them.
    for (uint32_t i = 0; i < usages && count > 0; ++i) {
        // A full table drops further entries but does not fail the parse, so the report lengths
        // still come out.
        if (caps.feature_value_count >= hid_max_value_caps)
            return true;
        uint32_t usage = p.usage_count   ? p.usages[i]
                         : p.has_minimum ? p.usage_minimum
                                         : p.globals.usage_page << 16;
        uint32_t fields = i + 1 < usages ? 1 : count;
        caps.feature_values[caps.feature_value_count++] = {
            uint16_t(usage >> 16), uint16_t(usage & 0xFFFF), uint16_t(fields),
            uint8_t(p.globals.report_id)};
        count -= fields;
    }
    return true;
}

bool read_main_item(Parser& p, HidCaps& caps, uint8_t tag, uint32_t data) {
    int kind = tag == tag_input ? 0 : tag == tag_output ? 1 : tag == tag_feature ? 2 : -1;
    if (tag == tag_collection) {
        ++p.collections;
    } else if (tag == tag_end_collection) {
        if (--p.collections < 0)
            return false;
    } else if (kind >= 0) {
        uint64_t& bits = p.bits[kind][p.globals.report_id];
        // The sum cannot wrap: the product of two 32-bit values leaves more than enough room in 64
        // bits for an earlier total that has already passed the limit below.
        bits += uint64_t(p.globals.report_size) * p.globals.report_count;
        if (bits > max_report_bits)
            return false;
        bool constant = data & 0x1;
        bool variable = data & 0x2;
        // Only features that are data rather than constant padding, are variables rather than
        // arrays, and are wider than one bit become value capabilities. The others still count
        // towards the report length above.
        if (kind == 2 && !constant && variable && p.globals.report_size > 1)
            add_value_caps(caps, p);
    }
    // Local items apply to one main item only, collections included. Without this reset a
    // collection's usage would be taken for the first field inside it.
    p.usage_count = 0;
    p.has_minimum = false;
    return true;
}

// Rounds the longest report up to whole bytes and adds the id byte: 504 bits give 63 + 1 = 64, and
// 9 bits give 2 + 1 = 3. The limit on report bits keeps the result within 65535. A kind without
// any bits gives 0, not 1.
uint16_t report_length(const uint64_t (&bits)[256]) {
    uint64_t longest = 0;
    bool any = false;
    for (uint64_t b : bits) {
        any = any || b != 0;
        longest = std::max(longest, b);
    }
    return any ? uint16_t((longest + 7) / 8 + 1) : 0;
}

} // namespace

bool hid_parse_descriptor(const uint8_t* descriptor, uint32_t length, HidCaps& caps) {
    caps = {};
    auto* p = new (std::nothrow) Parser;
    if (!p)
        return false;
    bool ok = true;
    uint32_t at = 0;
    while (ok && at < length) {
        uint8_t prefix = descriptor[at++];
        if (prefix == 0xFE) { // a long item: its size and tag follow
            // The position is at the size byte, followed by the tag and then the data. The first
            // test must come first, as it keeps the read of the size byte inside the descriptor.
            if (at + 2 > length || at + 2 + descriptor[at] > length) {
                ok = false;
                break;
            }
            at += 2 + descriptor[at];
            continue;
        }
        // The prefix holds the size in bits 0 and 1, the type in bits 2 and 3 and the tag above
        // them; size code 3 means four bytes. For example, 0x75 0x08 is one data byte, global
        // type, tag 7: a report size of 8.
        uint32_t size = (prefix & 3) == 3 ? 4 : prefix & 3;
        if (at + size > length) {
            ok = false;
            break;
        }
        uint32_t data = 0;
        for (uint32_t i = 0; i < size; ++i)
            data |= uint32_t(descriptor[at + i]) << (8 * i);
        at += size;
        uint8_t type = (prefix >> 2) & 3;
        uint8_t tag = prefix >> 4;
        if (type == main_item) {
            ok = read_main_item(*p, caps, tag, data);
        } else if (type == global_item) {
            switch (tag) {
            case tag_usage_page:
                p->globals.usage_page = data & 0xFFFF;
                break;
            case tag_report_size:
                p->globals.report_size = data;
                break;
            case tag_report_id:
                // Id 0 is refused because it stands here for reports without an id. The upper
                // bound keeps the id a valid index into the bits table.
                ok = data > 0 && data < 256;
                p->globals.report_id = data & 0xFF;
                break;
            case tag_report_count:
                p->globals.report_count = data;
                break;
            case tag_push:
                ok = p->depth < max_stack;
                if (ok)
                    p->stack[p->depth++] = p->globals;
                break;
            case tag_pop:
                ok = p->depth > 0;
                if (ok)
                    p->globals = p->stack[--p->depth];
                break;
            default:
                break;
            }
        } else if (type == local_item) {
            if (tag == tag_usage && p->usage_count < max_usages)
                p->usages[p->usage_count++] = usage_with_page(*p, data, size);
            else if (tag == tag_usage_minimum) {
                p->usage_minimum = usage_with_page(*p, data, size);
                p->has_minimum = true;
            }
        }
    }
    // An end without an open collection has already failed in read_main_item; this catches
    // collections left open at the end.
    ok = ok && p->collections == 0;
    if (ok) {
        caps.input_report_length = report_length(p->bits[0]);
        caps.output_report_length = report_length(p->bits[1]);
        caps.feature_report_length = report_length(p->bits[2]);
    } else {
        // Feature entries may have been added before the failure, so they are wiped.
        caps = {};
    }
    delete p;
    return ok;
}

namespace {

// Reads at most the first line, its newline included. An empty file counts as a failure.
bool read_text(const std::string& path, char* out, size_t size) {
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file)
        return false;
    bool ok = std::fgets(out, int(size), file) != nullptr;
    std::fclose(file);
    return ok;
}

// Owns both descriptors and must come from new, since close deletes it; the private destructor
// rules out other ways of destroying it.
class HidrawDevice final : public HidDevice {
public:
    HidrawDevice(int fd, int cancel, std::string name)
        : fd_(fd), cancel_(cancel), name_(std::move(name)) {}

    bool get_attributes(HidAttributes& attributes) override {
        hidraw_devinfo info{};
        if (ioctl(fd_, HIDIOCGRAWINFO, &info) < 0)
            return false;
        // The version stays 0 when the release number cannot be read, and the call still succeeds.
        // The file holds hexadecimal text, so "0100" becomes 0x0100.
        attributes = {uint16_t(info.vendor), uint16_t(info.product), 0};
        char text[32];
        // The USB device two levels above the HID device holds the release number.
        if (info.bustype == BUS_USB &&
            read_text("/sys/class/hidraw/" + name_ + "/device/../../bcdDevice", text, sizeof text))
            attributes.version_number = uint16_t(std::strtoul(text, nullptr, 16));
        return true;
    }

    bool get_product_string(char* text, uint32_t size) override {
        hidraw_devinfo info{};
        char name[256] = {};
        if (size == 0 || ioctl(fd_, HIDIOCGRAWINFO, &info) < 0)
            return false;
        // A USB device whose product file cannot be read falls back to the kernel's name too.
        // Passing one byte less than the buffer keeps its last byte zero.
        if (info.bustype == BUS_USB &&
            read_text("/sys/class/hidraw/" + name_ + "/device/../../product", name, sizeof name))
            name[std::strcspn(name, "\n")] = '\0';
        else if (ioctl(fd_, HIDIOCGRAWNAME(sizeof name - 1), name) < 0)
            return false;
        std::snprintf(text, size, "%s", name);
        return true;
    }

    bool get_caps(HidCaps& caps) override {
        int size = 0;
        if (ioctl(fd_, HIDIOCGRDESCSIZE, &size) < 0 || size <= 0)
            return false;
        hidraw_report_descriptor descriptor{};
        descriptor.size = uint32_t(std::min(size, HID_MAX_DESCRIPTOR_SIZE));
        if (ioctl(fd_, HIDIOCGRDESC, &descriptor) < 0)
            return false;
        return hid_parse_descriptor(descriptor.value, descriptor.size, caps);
    }

    bool get_feature(uint8_t* report, uint32_t length) override {
        return length > 0 && ioctl(fd_, HIDIOCGFEATURE(length), report) > 0;
    }

    bool set_feature(const uint8_t* report, uint32_t length) override {
        return length > 0 && ioctl(fd_, HIDIOCSFEATURE(length), report) == int(length);
    }

    // The node is opened in blocking mode, so the report is read only after poll says one is
    // there. An interrupted wait returns 0 like a time-out, possibly before the time is up. A
    // timeout_ms above the int range turns negative, which poll takes as no limit.
    int32_t read(uint8_t* report, uint32_t length, uint32_t timeout_ms) override {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {cancel_, POLLIN, 0}};
        int ready = poll(fds, 2, int(timeout_ms));
        if (ready < 0)
            return errno == EINTR ? 0 : -1;
        // Cancel is checked before input, so a report that arrives at the same moment stays queued
        // for the next read. Reading the eventfd resets its counter: several cancels end one read,
        // and a cancel made while none is waiting ends the next one at once.
        if (fds[1].revents & POLLIN) {
            uint64_t drained;
            [[maybe_unused]] ssize_t n = ::read(cancel_, &drained, sizeof drained);
            return 0;
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            return -1;
        if (!(fds[0].revents & POLLIN))
            return 0;
        ssize_t n = ::read(fd_, report, length);
        if (n < 0)
            return errno == EAGAIN || errno == EINTR ? 0 : -1;
        return int32_t(n);
    }

    void cancel_read() override {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(cancel_, &one, sizeof one);
    }

    bool write(const uint8_t* report, uint32_t length) override {
        return ::write(fd_, report, length) == ssize_t(length);
    }

    // No other thread may still be in read or cancel_read, as both descriptors and the object
    // itself go away here.
    void close() override {
        ::close(fd_);
        ::close(cancel_);
        delete this;
    }

private:
    ~HidrawDevice() = default;

    int fd_;
    int cancel_;
    std::string name_;
};

class Hidraw final : public HidBackend {
public:
    bool list_interfaces(HidPathCallback callback, void* context) override {
        DIR* dir = opendir("/sys/class/hidraw");
        if (!dir)
            return false;
        std::vector<std::string> names;
        while (dirent* entry = readdir(dir))
            if (std::strncmp(entry->d_name, "hidraw", 6) == 0)
                names.push_back(entry->d_name);
        closedir(dir);
        // The order is that of text, so hidraw10 comes before hidraw2. Each path passed to the
        // callback lives only for that call and must be copied to be kept.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names)
            callback(("/dev/" + name).c_str(), context);
        return true;
    }

    HidDevice* open(const char* path) override {
        const char* slash = std::strrchr(path, '/');
        std::string name = slash ? slash + 1 : path;
        if (std::strncmp(path, "/dev/hidraw", 11) != 0)
            return nullptr;
        int fd = ::open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        // Non-blocking, so that draining or signalling the counter cannot stall a thread.
        int cancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        auto* device = cancel >= 0 ? new (std::nothrow) HidrawDevice(fd, cancel, name) : nullptr;
        // The device takes over the descriptors only once it exists; until then a failure must
        // close whichever were opened.
        if (!device) {
            ::close(fd);
            if (cancel >= 0)
                ::close(cancel);
        }
        return device;
    }
};

Hidraw hidraw;
// Null means the hidraw backend. The pointer has no lock, so it must not be changed while another
// thread may be using it.
HidBackend* installed = nullptr;

} // namespace

HidBackend& hid_backend() {
    return installed ? *installed : hidraw;
}

// With nothing installed, this returns the hidraw backend itself rather than null, so the result
// can be passed back later to restore the former state.
HidBackend* set_hid_backend(HidBackend* backend) {
    HidBackend* before = &hid_backend();
    installed = backend;
    return before;
}

} // namespace korvalin::input
