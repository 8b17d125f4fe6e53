// The system-information report: a plain text describing the machine (processor, operating
// system, graphics adapters, sound devices, network interfaces, input devices), built once at
// start and handed to crash reports and scripts.
//
// Each section has a collector that asks the platform into records and a writer that appends the
// section's fixed lines. The report lives in the static allocator and is never freed.
//
// Threads: built on the main thread before any other engine thread; read from any thread
// afterwards. Failure: none is reported. A query the platform cannot answer leaves its fields 0
// and its texts empty, or its list empty, which the writer shows as its line for nothing found.
#pragma once

#include "foundation/text/string.h"
#include "platform/os/system_facts.h"

namespace korvalin {

struct CpuInfo {
    // Asks the processor identification instruction for one leaf; false when there is none.
    using Query = bool (*)(u32 leaf, os::CpuidRegisters& out);

    // Fills every field from query, on a record whose fields are still 0.
    void collect(Query query, u32 processors);
    void append_report(String& report) const;

    u32 stepping = 0;
    u32 model = 0;
    u32 family = 0;
    u32 processor_type = 0;
    u32 extended_model = 0;
    u32 extended_family = 0;
    u32 features_edx = 0;
    u32 features_ecx = 0;
    u32 features_ebx = 0;
    u32 logical_processors = 0;
    char vendor[13] = {};
    char brand[49] = {};
    bool sse = false;
    bool sse2 = false;
    bool sse3 = false;
    bool ssse3 = false;
    bool sse4_1 = false;
    bool sse4_2 = false;
    bool sse5 = false;
};

// The system's version. On Linux the kernel gives the numbers (release 6.1.0 is version 6.1,
// build 0), the distribution the name and the kernel's build text the last line; there are no
// service packs and no 32-bit emulation to report.
struct OsInfo {
    void collect(const os::KernelVersion& kernel, const char* distribution);
    void append_report(String& report) const;

    u32 major_version = 0;
    u32 minor_version = 0;
    u32 build_number = 0;
    u32 service_pack_major = 0;
    u32 service_pack_minor = 0;
    char system[32] = {}; // the kernel's name, which opens the first line
    char name[32] = {};
    char service_pack[128] = {};
    bool wow64 = false;
};

struct GraphicsAdapterInfo {
    explicit GraphicsAdapterInfo(Allocator& allocator) : description(allocator) {}
    // Index 1 to 6 for feature levels 11.0, 10.1, 10.0, 9.3, 9.2, 9.1; 0 when none was reached.
    void set_feature_level(i32 index);

    String description;
    char feature_level_name[16] = {};
    i32 feature_level_index = 0;
};

struct SoundDeviceInfo {
    explicit SoundDeviceInfo(Allocator& allocator) : display_name(allocator) {}

    String display_name;
    u32 sample_rate = 0;
    u32 channels = 0;
    u32 speaker_mask = 0; // speaker-position bits, front left at bit 0
};

struct NetworkInterfaceInfo {
    char description[128] = {};
    bool ipv4 = false;
    bool ipv6 = false;
};

// The interfaces the system lists, in its order, without the loopback ones.
void add_network_interfaces(const std::vector<os::NetworkInterface>& found,
                            Array<NetworkInterfaceInfo>& out);

// Zero-filled as a whole before it is filled, because the whole record is hashed.
struct InputDeviceInfo {
    u32 hash;
    u32 device_type;
    u32 device_subtype;
    char type_name[64];
    char product_name[260];
};

// Adds a device of the platform's device-type word (type in the low byte, subtype in the next)
// unless a device of the same type, subtype and product name is listed already.
void add_input_device(Array<InputDeviceInfo>& devices, u32 type_word, const char* product_name);

// Where each section's records come from; the machine's own, or a test's fakes.
struct SystemInfoCollectors {
    void (*cpu)(CpuInfo& out);
    void (*os)(OsInfo& out);
    void (*graphics_adapters)(Array<GraphicsAdapterInfo>& out);
    void (*sound_devices)(Array<SoundDeviceInfo>& out);
    void (*network_interfaces)(Array<NetworkInterfaceInfo>& out);
    void (*input_devices)(Array<InputDeviceInfo>& out);
};

const SystemInfoCollectors& machine_collectors();

// Section writers: each appends its section, header line included, in one piece.
void append_graphics_report(const Array<GraphicsAdapterInfo>& adapters, String& report);
void append_sound_report(const Array<SoundDeviceInfo>& devices, String& report);
void append_network_report(const Array<NetworkInterfaceInfo>& interfaces, String& report);
void append_input_report(const Array<InputDeviceInfo>& devices, String& report);

// Appends every section in order; the graphics section only with rendering.
void write_system_info(String& report, bool rendering, const SystemInfoCollectors& collectors);

// Builds the process-wide report from the machine; a second call changes nothing.
void build_system_info(bool rendering);
// The report's text, or "" before it is built.
const char* system_info();

} // namespace korvalin
