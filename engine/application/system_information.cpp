/*
 * Builds a plain-text report on the machine, one section each for processor, system, graphics,
 * sound, network and input. Data is gathered through a table of collector functions and formatted
 * by separate append functions, so the same formatting works on data from another source.
 * write_system_info runs collectors and formatters in a fixed order; build_system_info does this
 * once with the machine's own collectors and keeps the text in report_text, which system_info
 * hands out. Until that has happened system_info gives an empty string.
 */
#include "application/system_information.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/murmur_hash.h"
#include "foundation/text/string_helpers.h"
#include "input/input_devices.h"
#include "platform/d3d11/d3d11.h"
#include "renderer/d3d11/display_adapters.h"
#include "sound/sound_output.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace korvalin {

namespace {

// The sections build their text in scratch memory, which is released when they return; this copies
// it into the lasting report before that.
void append_to(String& report, StringBuilder& text) {
    report.append(text.c_str());
}

// Writes the highest bit first, with a space after each group of eight, the last one included: 5
// becomes "00000000 00000000 00000000 00000101 ".
void append_bits(StringBuilder& text, u32 word) {
    for (i32 bit = 31; bit >= 0; --bit) {
        text.append((word >> bit) & 1 ? "1" : "0");
        if (bit % 8 == 0)
            text.append(" ");
    }
}

// Indexed by feature_level_index: entry 0 stands for no level reached, and entry i + 1 must name
// entry i of the levels array in collect_graphics_adapters.
const char* const feature_level_names[] = {"Obsolete",     "DirectX 11.0", "DirectX 10.1",
                                           "DirectX 10.0", "DirectX 9.3",  "DirectX 9.2",
                                           "DirectX 9.1"};

// Indexed by bit number in a device's speaker mask. The loop in append_sound_report runs over
// exactly these 18 entries, so the two must change together.
const char* const speaker_names[] = {"front.left",        "front.right",        "front.center",
                                     "low.frequency",     "back.left",          "back.right",
                                     "front.left.center", "front.right.center", "back.center",
                                     "side.left",         "side.right",         "top.center",
                                     "top.front.left",    "top.front.center",   "top.front.right",
                                     "top.back.left",     "top.back.center",    "top.back.right"};

// The table starts at type 17, so 19 reads names[2], "Keyboard". Anything outside 17 to 28 is
// "Unknown" and never indexes the table.
const char* input_type_name(u32 type) {
    static const char* const names[] = {"Generic",        "Mouse",          "Keyboard",
                                        "Joystick",       "Gamepad",        "Driving",
                                        "Flight",         "1st person",     "Device controller",
                                        "Screen pointer", "Remote control", "Supplemental"};
    return type >= 17 && type <= 28 ? names[type - 17] : "Unknown";
}

void collect_machine_cpu(CpuInfo& out) {
    out.collect(os::cpuid, os::logical_processor_count());
}

void collect_machine_os(OsInfo& out) {
    os::KernelVersion kernel;
    // Without a kernel version out keeps its initial values; its section is still written from
    // them.
    if (!os::kernel_version(kernel))
        return;
    out.collect(kernel, os::distribution_name().c_str());
}

// The graphics layer's adapters, each with the highest of the six feature levels a device made on
// it reaches (the layer derives it from the adapter's features); index 0 when none is reached.
void collect_graphics_adapters(Array<GraphicsAdapterInfo>& out) {
    // The lambda captures nothing, so that it can be passed as a plain callback; the list comes
    // back through the user pointer instead.
    auto add = [](void* user, d3d11::Adapter& adapter, const char* name, u32 length) {
        using namespace d3d11;
        // Ordered from highest to lowest, as device creation tries the levels in the order given
        // and reports the first one that works.
        static constexpr u32 levels[] = {feature_level::level_11_0, feature_level::level_10_1,
                                         feature_level::level_10_0, feature_level::level_9_3,
                                         feature_level::level_9_2,  feature_level::level_9_1};
        auto& list = *static_cast<Array<GraphicsAdapterInfo>*>(user);
        if (!list.resize(list.size() + 1))
            return false;
        GraphicsAdapterInfo& info = list.back();
        info.description.assign(name, length);
        u32 reached = 0;
        i32 index = 0;
        // Direct3D 11 requires the driver type "unknown" when an adapter is named. The null device
        // and context outputs mean that only the reached level comes back and there is no device
        // to release.
        if (succeeded(create_device(&adapter, DriverType::unknown, nullptr, 0, levels,
                                    u32(std::size(levels)), sdk_version, nullptr, &reached,
                                    nullptr)))
            for (u32 l = 0; l < std::size(levels); ++l)
                if (levels[l] == reached)
                    index = i32(l + 1);
        info.set_feature_level(index);
        return true;
    };
    for_each_graphics_adapter(add, &out);
}
// The devices the sound library lists; none when it cannot ask.
void collect_sound_devices(Array<SoundDeviceInfo>& out) {
    list_sound_devices(
        [](const SoundDevice& device, void* context) {
            Array<SoundDeviceInfo>& list = *static_cast<Array<SoundDeviceInfo>*>(context);
            // A device the list has no memory for is left out; those added before it stay.
            if (!list.resize(list.size() + 1))
                return;
            SoundDeviceInfo& info = list.back();
            info.display_name.assign(device.name);
            info.sample_rate = device.sample_rate;
            info.channels = device.channels;
            info.speaker_mask = device.speaker_mask;
        },
        &out);
}
// The devices the input manager sees, whether or not it is made yet.
void collect_input_devices(Array<InputDeviceInfo>& out) {
    list_input_devices(
        [](u32 type_word, const char* product_name, void* context) {
            add_input_device(*static_cast<Array<InputDeviceInfo>*>(context), type_word,
                             product_name);
        },
        &out);
}

void collect_network_interfaces(Array<NetworkInterfaceInfo>& out) {
    add_network_interfaces(os::network_interfaces(), out);
}

// Reads the leading decimal number of text and moves text past it and one following '.'.
u32 take_version_number(const char*& text) {
    // Text that does not start with a digit gives 0, and only a '.' is stepped over, so any other
    // character stops later calls at the same place.
    u32 value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10 + u32(*text - '0');
        ++text;
    }
    if (*text == '.')
        ++text;
    return value;
}

// The list lives only while its section is written.
template <class T>
void write_section(String& report, void (*collect)(Array<T>&),
                   void (*append)(const Array<T>&, String&)) {
    ScopedTempAllocator temp(thread_temp_pool());
    // Declared after temp, so the list is destroyed before the scratch memory it lives in.
    Array<T> list(temp);
    collect(list);
    append(list, report);
}

// Null until build_system_info makes it; afterwards the same string serves for the rest of the
// run.
String* report_text = nullptr;

} // namespace

// Decodes what query returns for each CPUID leaf. The processor count is stored first, so it is
// kept even when leaf 0 cannot be read and the rest is left as it was. Leaves above the highest
// one the processor reports are not asked for.
void CpuInfo::collect(Query query, u32 processors) {
    logical_processors = processors;
    os::CpuidRegisters registers;
    if (!query(0, registers))
        return;
    u32 highest = registers.eax;
    // CPUID spells the vendor in the order EBX, EDX, ECX: "Genu", "ineI", "ntel" make
    // "GenuineIntel". The twelve characters fill the text up to the terminator at index 12.
    std::memcpy(vendor + 0, &registers.ebx, 4);
    std::memcpy(vendor + 4, &registers.edx, 4);
    std::memcpy(vendor + 8, &registers.ecx, 4);
    vendor[12] = '\0';
    if (highest >= 1 && query(1, registers)) {
        u32 version = registers.eax;
        // The fields are kept as the raw bit groups, not combined into one family or model number.
        // For 0x000906EA the stepping is 10, the model 14, the family 6 and the extended model 9,
        // which the report prints as "Family: 0:6, Model: 9:14".
        stepping = version & 0xf;
        model = (version >> 4) & 0xf;
        family = (version >> 8) & 0xf;
        processor_type = (version >> 12) & 0x3;
        extended_model = (version >> 16) & 0xf;
        extended_family = (version >> 20) & 0xff;
        features_edx = registers.edx;
        features_ecx = registers.ecx;
        features_ebx = registers.ebx;
    }
    // Stays 0 when the extended leaf is not available, which leaves the flag tested from it off.
    u32 extended_ecx = 0;
    if (query(0x80000000u, registers)) {
        u32 highest_extended = registers.eax;
        os::CpuidRegisters extended;
        if (highest_extended >= 0x80000001u && query(0x80000001u, extended))
            extended_ecx = extended.ecx;
        if (highest_extended >= 0x80000004u) {
            // Three leaves of 16 bytes each fill the 48 characters before the terminator. A leaf
            // that cannot be read ends the loop and keeps the pieces already copied.
            for (u32 i = 0; i < 3; ++i) {
                if (!query(0x80000002u + i, extended))
                    break;
                std::memcpy(brand + 16 * i + 0, &extended.eax, 4);
                std::memcpy(brand + 16 * i + 4, &extended.ebx, 4);
                std::memcpy(brand + 16 * i + 8, &extended.ecx, 4);
                std::memcpy(brand + 16 * i + 12, &extended.edx, 4);
            }
            brand[48] = '\0';
        }
    }
    // Each flag from sse3 on also needs the ones it builds on, so the order of these lines
    // matters: with ssse3 off, sse4_1, sse4_2 and sse5 are off as well, whatever their own bits
    // say.
    sse = (features_edx >> 25) & 1;
    sse2 = (features_edx >> 26) & 1;
    sse3 = sse && sse2 && (features_ecx & 1);
    ssse3 = sse3 && ((features_ecx >> 9) & 1);
    sse4_1 = ssse3 && ((features_ecx >> 19) & 1);
    sse4_2 = std::strcmp(vendor, "GenuineIntel") == 0 && sse4_1 && ((features_ecx >> 20) & 1);
    sse5 = std::strcmp(vendor, "AuthenticAMD") == 0 && ssse3 && ((extended_ecx >> 11) & 1);
}

void CpuInfo::append_report(String& report) const {
    ScopedTempAllocator temp(thread_temp_pool());
    StringBuilder text(temp);
    text.append("--- CPU\n");
    text.printf("CPU: %s\n", brand);
    text.printf("Vendor: %s\n", vendor);
    text.printf("Logical processors: %u\n", logical_processors);
    text.printf("Family: %u:%u, Model: %u:%u\n", extended_family, family, extended_model, model);
    text.printf("Type: %u, Stepping: %u\n", processor_type, stepping);
    text.append("Features:");
    // Runs parallel to feature_names, and the loop below counts to 7: a new flag has to be added
    // in all three places. Each name brings its own leading space.
    const bool features[] = {sse, sse2, sse3, ssse3, sse4_1, sse4_2, sse5};
    const char* const feature_names[] = {" SSE",    " SSE2",   " SSE3", " SSSE3",
                                         " SSE4.1", " SSE4.2", " SSE5"};
    for (u32 i = 0; i < 7; ++i) {
        if (features[i])
            text.append(feature_names[i]);
    }
    text.append("\nFeature bits:\nEBX: ");
    append_bits(text, features_ebx);
    text.append("\nECX: ");
    append_bits(text, features_ecx);
    text.append("\nEDX: ");
    append_bits(text, features_edx);
    text.append("\n");
    append_to(report, text);
}

void OsInfo::collect(const os::KernelVersion& kernel, const char* distribution) {
    string_copy_bounded(system, kernel.system.c_str(), sizeof system);
    const char* release = kernel.release.c_str();
    // Each call moves release past the number it read, so the three must stay in this order:
    // "6.8.0-45" gives major 6, minor 8 and build 0, and the "-45" is left unread.
    major_version = take_version_number(release);
    minor_version = take_version_number(release);
    build_number = take_version_number(release);
    string_copy_bounded(name, distribution, sizeof name);
    // This field receives the kernel's version text, which the report prints after the
    // distribution name.
    string_copy_bounded(service_pack, kernel.version.c_str(), sizeof service_pack);
}

void OsInfo::append_report(String& report) const {
    ScopedTempAllocator temp(thread_temp_pool());
    StringBuilder text(temp);
    text.append("--- OS\n");
    text.printf("%s version %u.%u build %u", system, major_version, minor_version, build_number);
    if (service_pack_major != 0)
        text.printf(", SP%u.%u", service_pack_major, service_pack_minor);
    if (wow64)
        text.append(", 64 bit");
    text.append("\n");
    if (name[0])
        text.append(name);
    if (service_pack[0]) {
        text.append(", ");
        text.append(service_pack);
    }
    text.append("\n");
    append_to(report, text);
}

// Sets the index and its name together so that they agree. An index outside 0 to 6 is taken as 0,
// "Obsolete", which keeps the table lookup in range.
void GraphicsAdapterInfo::set_feature_level(i32 index) {
    feature_level_index = index >= 0 && index <= 6 ? index : 0;
    string_copy_bounded(feature_level_name, feature_level_names[feature_level_index],
                        sizeof feature_level_name);
}

// Appends the device unless an equal one is listed already. The low byte of type_word is the type
// and the next one the subtype: 0x0113 is type 19, "Keyboard", subtype 1. Two devices with the
// same type, subtype and product name therefore give one entry.
void add_input_device(Array<InputDeviceInfo>& devices, u32 type_word, const char* product_name) {
    InputDeviceInfo device;
    // The hash below covers the whole structure, padding and unused text bytes included, so all of
    // it has to be zeroed first or equal devices could hash differently.
    std::memset(&device, 0, sizeof device);
    device.device_type = type_word & 0xff;
    device.device_subtype = (type_word >> 8) & 0xff;
    string_copy_bounded(device.type_name, input_type_name(device.device_type),
                        sizeof device.type_name);
    string_copy_bounded(device.product_name, product_name, sizeof device.product_name);
    // Taken while the hash field itself is still 0; every listed entry was hashed in that state,
    // which is what makes the values comparable.
    device.hash = murmur_hash_32(&device, i32(sizeof device), 0);
    for (const InputDeviceInfo& listed : devices) {
        if (listed.hash == device.hash)
            return;
    }
    devices.push_back(device);
}

const SystemInfoCollectors& machine_collectors() {
    // Filled by position, so the order here must follow the order of the members of
    // SystemInfoCollectors.
    static const SystemInfoCollectors collectors = {
        collect_machine_cpu,   collect_machine_os,         collect_graphics_adapters,
        collect_sound_devices, collect_network_interfaces, collect_input_devices};
    return collectors;
}

void append_graphics_report(const Array<GraphicsAdapterInfo>& adapters, String& report) {
    ScopedTempAllocator temp(thread_temp_pool());
    StringBuilder text(temp);
    text.append("--- Graphics\n");
    // An empty list still gets a line of its own, so a reader can tell that nothing was found from
    // a section that was not written.
    if (adapters.empty())
        text.append("No graphics adapter detected.\n");
    for (const GraphicsAdapterInfo& adapter : adapters)
        text.printf("Graphics card: %s (%s)\n", adapter.description.c_str(),
                    adapter.feature_level_name);
    append_to(report, text);
}

void append_sound_report(const Array<SoundDeviceInfo>& devices, String& report) {
    ScopedTempAllocator temp(thread_temp_pool());
    StringBuilder text(temp);
    text.append("--- Sound\n");
    if (devices.empty())
        text.append("No sound card detected.\n");
    for (const SoundDeviceInfo& device : devices) {
        text.printf("Sound card: %s (%u Hz, %u channels)\n", device.display_name.c_str(),
                    device.sample_rate, device.channels);
        text.append("Speakers: ");
        // Mask bits from 18 up have no name and are passed over. A mask of 0x3 prints "front.left
        // front.right ".
        for (u32 bit = 0; bit < 18; ++bit) {
            if (device.speaker_mask & (1u << bit)) {
                text.append(speaker_names[bit]);
                text.append(" ");
            }
        }
        text.append("\n");
    }
    append_to(report, text);
}

// Adds to out without clearing it. Loopback interfaces are dropped, so a machine that has nothing
// else is reported as having no network interface.
void add_network_interfaces(const std::vector<os::NetworkInterface>& found,
                            Array<NetworkInterfaceInfo>& out) {
    for (const os::NetworkInterface& system : found) {
        if (system.loopback)
            continue;
        NetworkInterfaceInfo info;
        string_copy_bounded(info.description, system.name.c_str(), sizeof info.description);
        info.ipv4 = system.ipv4;
        info.ipv6 = system.ipv6;
        out.push_back(info);
    }
}

void append_network_report(const Array<NetworkInterfaceInfo>& interfaces, String& report) {
    ScopedTempAllocator temp(thread_temp_pool());
    StringBuilder text(temp);
    text.append("--- Network\n");
    if (interfaces.empty())
        text.append("No network interface detected.\n");
    for (const NetworkInterfaceInfo& info : interfaces) {
        text.printf("Network interface: %s", info.description);
        // The case of both protocols comes first, since the IPv4 test alone would also match it
        // and hide the IPv6 part.
        if (info.ipv4 && info.ipv6)
            text.append(" (IPv4, IPv6)");
        else if (info.ipv4)
            text.append(" (IPv4)");
        else if (info.ipv6)
            text.append(" (IPv6)");
        text.append("\n");
    }
    append_to(report, text);
}

void append_input_report(const Array<InputDeviceInfo>& devices, String& report) {
    ScopedTempAllocator temp(thread_temp_pool());
    StringBuilder text(temp);
    text.append("--- Input\n");
    if (devices.empty())
        text.append("No input devices detected.\n");
    for (const InputDeviceInfo& device : devices)
        text.printf("Input device: %s (%u.%u): %s\n", device.type_name, device.device_type,
                    device.device_subtype, device.product_name);
    append_to(report, text);
}

// Appends to report, whatever it already holds. Processor and system are single values written
// directly, while the other sections are lists and go through write_section. With rendering false
// the graphics collector is not called and its heading is missing too.
void write_system_info(String& report, bool rendering, const SystemInfoCollectors& collectors) {
    CpuInfo cpu;
    collectors.cpu(cpu);
    cpu.append_report(report);
    OsInfo os_info;
    collectors.os(os_info);
    os_info.append_report(report);
    if (rendering)
        write_section(report, collectors.graphics_adapters, append_graphics_report);
    write_section(report, collectors.sound_devices, append_sound_report);
    write_section(report, collectors.network_interfaces, append_network_report);
    write_section(report, collectors.input_devices, append_input_report);
}

void build_system_info(bool rendering) {
    // The first report stays: a later call changes nothing, even with another value of rendering.
    // If the string could not be made, the pointer is still null and a later call tries again.
    if (report_text)
        return;
    // The first allocator holds the String object, the second is the one the String takes its text
    // from.
    report_text = make_object<String>(static_allocator(), static_allocator());
    if (!report_text)
        return;
    // Room for 2048 bytes is asked for up front, so that the sections do not make the text grow
    // again and again.
    report_text->bytes().set_capacity(2048);
    write_system_info(*report_text, rendering, machine_collectors());
}

// Never null. The pointer leads into the kept string, which nothing here changes once
// build_system_info has returned, so callers may hold on to it from then on.
const char* system_info() {
    return report_text ? report_text->c_str() : "";
}

} // namespace korvalin
