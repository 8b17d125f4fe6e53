/*
 * Checks the text report on the machine, from collecting the facts to printing them. The report is
 * written from a table of collector functions, so most tests pass fakes with known values, or
 * collectors that do nothing, and compare the text. Processor facts come from the shared map of
 * leaves that fake_cpuid() reads, so code that fills the map clears it first. Near the end the
 * machine's own collectors run, first for graphics over a recording backend and then for the whole
 * report.
 */
#include "application/system_information.h"
#include "foundation/memory/memory_globals.h"
#include "platform/d3d11/types.h"
#include "tests/support/doubles/recording_d3d11.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace korvalin {
namespace {

// A processor described by its identification leaves; leaves not in the map are not answered.
std::map<u32, os::CpuidRegisters> leaves;

// A leaf missing from the map gives default registers and still returns true, so the return value
// does not tell the caller that the leaf is absent.
bool fake_cpuid(u32 leaf, os::CpuidRegisters& out) {
    auto found = leaves.find(leaf);
    out = found == leaves.end() ? os::CpuidRegisters{} : found->second;
    return true;
}

// Builds leaf 0. The processor gives its vendor name in the order EBX, EDX, ECX, so "GenuineIntel"
// is split into "Genu", "ineI" and "ntel". The name must have at least twelve characters, and EAX
// holds the highest standard leaf.
os::CpuidRegisters vendor_leaf(u32 highest, const char* vendor) {
    os::CpuidRegisters r;
    r.eax = highest;
    std::memcpy(&r.ebx, vendor + 0, 4);
    std::memcpy(&r.edx, vendor + 4, 4);
    std::memcpy(&r.ecx, vendor + 8, 4);
    return r;
}

// Spreads the brand over leaves 0x80000002 to 0x80000004, sixteen bytes each in the order EAX,
// EBX, ECX, EDX. All 48 bytes are read whatever the length of the text, so the caller has to pad
// it.
void set_brand(const char* brand48) {
    for (u32 i = 0; i < 3; ++i) {
        os::CpuidRegisters r;
        std::memcpy(&r.eax, brand48 + 16 * i + 0, 4);
        std::memcpy(&r.ebx, brand48 + 16 * i + 4, 4);
        std::memcpy(&r.ecx, brand48 + 16 * i + 8, 4);
        std::memcpy(&r.edx, brand48 + 16 * i + 12, 4);
        leaves[0x80000002u + i] = r;
    }
}

// Bits 25 and 26 of EDX in leaf 1 stand for SSE and SSE2.
constexpr u32 sse_bits_edx = (1u << 25) | (1u << 26);
// Bits 0, 9, 19 and 20 of ECX stand for SSE3, SSSE3, SSE4.1 and SSE4.2.
constexpr u32 sse_up_to_4_2_ecx = 1u | (1u << 9) | (1u << 19) | (1u << 20);

void fake_cpu(CpuInfo& out) {
    leaves.clear();
    leaves[0] = vendor_leaf(1, "GenuineIntel");
    // Stepping 3, model 0xA, family 6, type 1, extended model 2, extended family 0x12.
    leaves[1] = {0x012216a3u, 0x00000800u, sse_up_to_4_2_ecx, sse_bits_edx};
    // The highest extended leaf has to reach 0x80000004, or the brand would not be read.
    leaves[0x80000000u] = {0x80000004u, 0, 0, 0};
    // 48 characters and a null. The initialiser fills the rest with zeros, which gives set_brand()
    // its padding.
    char brand[49] = "Fake Processor @ 3.00GHz";
    set_brand(brand);
    out.collect(fake_cpuid, 12);
}

void fake_os(OsInfo& out) {
    // The release text yields version 6.1 and build 0; the distribution's name is passed
    // separately and printed on the next line with the version text.
    out.collect({"Linux", "6.1.0-18-amd64", "#1 SMP Debian 6.1.76-1"}, "Debian GNU/Linux 12");
}

void fake_adapters(Array<GraphicsAdapterInfo>& out) {
    out.resize(2);
    out[0].description.assign("Adapter One");
    // Level 1 is printed as DirectX 11.0 and level 0 as Obsolete.
    out[0].set_feature_level(1);
    out[1].description.assign("Old Adapter");
    out[1].set_feature_level(0);
}

void fake_sound(Array<SoundDeviceInfo>& out) {
    out.resize(1);
    out[0].display_name.assign("Speakers (Fake)");
    out[0].sample_rate = 48000;
    out[0].channels = 2;
    out[0].speaker_mask = 0x3 | (1u << 18); // bit 18 is past the named speakers
}

// Covers the four combinations of the two address families, including an interface with neither,
// which is listed without brackets.
void fake_network(Array<NetworkInterfaceInfo>& out) {
    const struct {
        const char* name;
        bool ipv4, ipv6;
    } interfaces[] = {{"eth0", true, true},
                      {"wlan0", true, false},
                      {"tun0", false, true},
                      {"down0", false, false}};
    for (const auto& i : interfaces) {
        NetworkInterfaceInfo info;
        std::strcpy(info.description, i.name);
        info.ipv4 = i.ipv4;
        info.ipv6 = i.ipv6;
        out.push_back(info);
    }
}

void fake_input(Array<InputDeviceInfo>& out) {
    // The low byte is the device's type and the high byte its subtype: 0x0113 is type 0x13 = 19
    // and subtype 1, printed as 19.1.
    add_input_device(out, 0x0113, "Keyboard");
    add_input_device(out, 0x0215, "Pad");
    add_input_device(out, 0x0215, "Pad"); // an identical pad is listed once
    // The same name and type with subtype 3 is a different device, so it gets its own line.
    add_input_device(out, 0x0315, "Pad");
    // Type 0x99 = 153 has no name and is printed as Unknown.
    add_input_device(out, 0x0099, "Odd");
}

// A collector that leaves its argument as it was constructed; being a template, it fits every slot
// of the table.
template <class T> void nothing(T&) {}

// The entries are matched by position, so they must keep the order of the fields in
// SystemInfoCollectors.
const SystemInfoCollectors fakes = {fake_cpu,   fake_os,      fake_adapters,
                                    fake_sound, fake_network, fake_input};
const SystemInfoCollectors empty = {nothing<CpuInfo>,
                                    nothing<OsInfo>,
                                    nothing<Array<GraphicsAdapterInfo>>,
                                    nothing<Array<SoundDeviceInfo>>,
                                    nothing<Array<NetworkInterfaceInfo>>,
                                    nothing<Array<InputDeviceInfo>>};

std::string report(bool rendering, const SystemInfoCollectors& collectors) {
    String text(default_allocator());
    write_system_info(text, rendering, collectors);
    // The characters are copied into the returned string before text is destroyed.
    return text.c_str();
}

TEST(SystemInformation, ReportOfAFakeMachine) {
    // The extended family and model are printed beside the base values and not added to them, as
    // in 18:6 and 2:10. Feature bits are written from bit 31 down in groups of eight: the EBX
    // value 0x800 is bit 11, so its digit falls in the third group. Each of these rows, like the
    // speaker row, ends in a space.
    EXPECT_EQ(report(true, fakes), "--- CPU\n"
                                   "CPU: Fake Processor @ 3.00GHz\n"
                                   "Vendor: GenuineIntel\n"
                                   "Logical processors: 12\n"
                                   "Family: 18:6, Model: 2:10\n"
                                   "Type: 1, Stepping: 3\n"
                                   "Features: SSE SSE2 SSE3 SSSE3 SSE4.1 SSE4.2\n"
                                   "Feature bits:\n"
                                   "EBX: 00000000 00000000 00001000 00000000 \n"
                                   "ECX: 00000000 00011000 00000010 00000001 \n"
                                   "EDX: 00000110 00000000 00000000 00000000 \n"
                                   "--- OS\n"
                                   "Linux version 6.1 build 0\n"
                                   "Debian GNU/Linux 12, #1 SMP Debian 6.1.76-1\n"
                                   "--- Graphics\n"
                                   "Graphics card: Adapter One (DirectX 11.0)\n"
                                   "Graphics card: Old Adapter (Obsolete)\n"
                                   "--- Sound\n"
                                   "Sound card: Speakers (Fake) (48000 Hz, 2 channels)\n"
                                   "Speakers: front.left front.right \n"
                                   "--- Network\n"
                                   "Network interface: eth0 (IPv4, IPv6)\n"
                                   "Network interface: wlan0 (IPv4)\n"
                                   "Network interface: tun0 (IPv6)\n"
                                   "Network interface: down0\n"
                                   "--- Input\n"
                                   "Input device: Keyboard (19.1): Keyboard\n"
                                   "Input device: Gamepad (21.2): Pad\n"
                                   "Input device: Gamepad (21.3): Pad\n"
                                   "Input device: Unknown (153.0): Odd\n");
}

TEST(SystemInformation, NothingFoundAndNoRendering) {
    // Without rendering the graphics section is left out altogether, heading included. The other
    // sections stay and say that nothing was found.
    EXPECT_EQ(report(false, empty), "--- CPU\n"
                                    "CPU: \n"
                                    "Vendor: \n"
                                    "Logical processors: 0\n"
                                    "Family: 0:0, Model: 0:0\n"
                                    "Type: 0, Stepping: 0\n"
                                    "Features:\n"
                                    "Feature bits:\n"
                                    "EBX: 00000000 00000000 00000000 00000000 \n"
                                    "ECX: 00000000 00000000 00000000 00000000 \n"
                                    "EDX: 00000000 00000000 00000000 00000000 \n"
                                    "--- OS\n"
                                    " version 0.0 build 0\n"
                                    "\n"
                                    "--- Sound\n"
                                    "No sound card detected.\n"
                                    "--- Network\n"
                                    "No network interface detected.\n"
                                    "--- Input\n"
                                    "No input devices detected.\n");
    // With rendering on, the heading appears even when there is no adapter.
    EXPECT_NE(report(true, empty).find("--- Graphics\nNo graphics adapter detected.\n"),
              std::string::npos);
}

TEST(SystemInformation, ProcessorFeaturesFollowVendorAndLeaves) {
    struct Case {
        const char* vendor;
        u32 ecx;
        u32 extended_ecx;
        bool extended_leaves;
        const char* features;
    };
    // The same ECX bits give SSE4.2 on the first vendor but not on the second, whose SSE5 comes
    // from bit 11 of the extended leaf. In the third case that bit is in the table but no extended
    // leaf is written, so SSE5 is absent.
    const Case cases[] = {
        {"GenuineIntel", sse_up_to_4_2_ecx, 0, true,
         "Features: SSE SSE2 SSE3 SSSE3 SSE4.1 "
         "SSE4.2\n"},
        {"AuthenticAMD", sse_up_to_4_2_ecx, 1u << 11, true,
         "Features: SSE SSE2 SSE3 SSSE3 "
         "SSE4.1 SSE5\n"},
        {"AuthenticAMD", 1u, 1u << 11, false, "Features: SSE SSE2 SSE3\n"},
        // Each level needs the one below it.
        {"GenuineIntel", (1u << 9) | (1u << 19) | (1u << 20), 0, true, "Features: SSE SSE2\n"},
    };
    for (const Case& c : cases) {
        // Leaves of the previous case, or of another test, would otherwise leak into this one.
        leaves.clear();
        leaves[0] = vendor_leaf(1, c.vendor);
        leaves[1] = {0, 0, c.ecx, sse_bits_edx};
        if (c.extended_leaves) {
            // The highest extended leaf is 0x80000001, enough for the extended features but short
            // of the brand.
            leaves[0x80000000u] = {0x80000001u, 0, 0, 0};
            leaves[0x80000001u] = {0, 0, c.extended_ecx, 0};
        }
        CpuInfo cpu;
        cpu.collect(fake_cpuid, 1);
        String text(default_allocator());
        cpu.append_report(text);
        // The expected text includes the line's end, so an additional feature at the end would
        // fail the case too.
        EXPECT_NE(std::string(text.c_str()).find(c.features), std::string::npos)
            << c.vendor << " " << c.ecx << "\n"
            << text.c_str();
        // No leaf 0x80000004: the brand stays empty.
        EXPECT_STREQ(cpu.brand, "");
    }
}

TEST(SystemInformation, LongNamesAreCutWithoutSplittingCharacters) {
    std::string release_name(40, 'n');
    // The character's two bytes sit at 30 and 31. Keeping 31 bytes would take the first half
    // alone, so the cut moves back to 30.
    release_name.replace(30, 2, "\xc3\xa9"); // "é" across the 31-byte limit
    OsInfo os_info;
    // The version text of 200 bytes is cut to 127. The release has no third number, so the build
    // is 0, and the minor version is read as the number 10 and not as a single digit.
    os_info.collect({"Linux", "5.10", std::string(200, 'v')}, release_name.c_str());
    EXPECT_EQ(std::string(os_info.name), std::string(30, 'n'));
    EXPECT_EQ(std::strlen(os_info.service_pack), 127u);
    EXPECT_EQ(os_info.build_number, 0u);
    EXPECT_EQ(os_info.minor_version, 10u);

    Array<InputDeviceInfo> devices(default_allocator());
    // The product name of 300 bytes is cut to 259, and the low byte 0x14 is named Joystick.
    add_input_device(devices, 0x0114, std::string(300, 'p').c_str());
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(std::strlen(devices[0].product_name), 259u);
    EXPECT_STREQ(devices[0].type_name, "Joystick");
}

TEST(SystemInformation, LoopbackInterfacesAreLeftOut) {
    // The three flags are loopback, IPv4 and IPv6. The first interface has both addresses and is
    // dropped for its loopback flag alone.
    std::vector<os::NetworkInterface> found = {
        {"lo", true, true, true}, {"eth0", false, true, false}, {"tun0", false, false, true}};
    Array<NetworkInterfaceInfo> listed(default_allocator());
    add_network_interfaces(found, listed);
    String text(default_allocator());
    append_network_report(listed, text);
    EXPECT_STREQ(text.c_str(), "--- Network\n"
                               "Network interface: eth0 (IPv4)\n"
                               "Network interface: tun0 (IPv6)\n");
}

TEST(SystemInformation, GraphicsAdaptersComeFromTheLayerWithTheLevelADeviceReaches) {
    // Nothing passes the backend to the collector, so it has to exist before the report is
    // written.
    test::RecordingD3D11 backend;
    // The first adapter names no level and is reported with DirectX 11.0; the second is limited to
    // 9.1.
    backend.adapters = {{"Adapter One"}, {"Old Adapter", d3d11::feature_level::level_9_1}};
    String text(default_allocator());
    // Just the graphics collector is the machine's own; the others do nothing, which keeps the
    // text independent of the computer running the test.
    write_system_info(text, true,
                      {nothing<CpuInfo>, nothing<OsInfo>, machine_collectors().graphics_adapters,
                       nothing<Array<SoundDeviceInfo>>, nothing<Array<NetworkInterfaceInfo>>,
                       nothing<Array<InputDeviceInfo>>});
    EXPECT_NE(std::string(text.c_str())
                  .find("--- Graphics\nGraphics card: Adapter One (DirectX 11.0)\n"
                        "Graphics card: Old Adapter (DirectX 9.1)\n--- Sound"),
              std::string::npos)
        << text.c_str();
    // A device that cannot be made on an adapter reaches no level.
    backend.create_device_result = d3d11::e_fail;
    String failed(default_allocator());
    write_system_info(failed, true,
                      {nothing<CpuInfo>, nothing<OsInfo>, machine_collectors().graphics_adapters,
                       nothing<Array<SoundDeviceInfo>>, nothing<Array<NetworkInterfaceInfo>>,
                       nothing<Array<InputDeviceInfo>>});
    // The adapter reported as DirectX 9.1 above is still listed when its device fails, now as
    // Obsolete.
    EXPECT_NE(std::string(failed.c_str()).find("Graphics card: Old Adapter (Obsolete)\n"),
              std::string::npos);
}

TEST(SystemInformation, MachineReportIsBuiltOnce) {
    // The first build in the process fixes the text, so this test needs no other to have built the
    // report before it.
    build_system_info(false);
    std::string text = system_info();
    // A search from the end limited to position 0 matches just at the start, so this checks the
    // report's opening.
    EXPECT_EQ(text.rfind("--- CPU\nCPU: ", 0), 0u);
    EXPECT_EQ(text.find("--- Graphics"), std::string::npos);
    EXPECT_NE(text.find("--- OS\nLinux version "), std::string::npos);
    EXPECT_NE(text.find("--- Network\n"), std::string::npos);
    // The input manager always has these two, whatever pads are attached.
    EXPECT_NE(text.find("--- Input\nInput device: Keyboard (19.0): Win32 Keyboard\n"
                        "Input device: Mouse (18.0): Win32 Mouse\n"),
              std::string::npos);
    // Asking for rendering would add a graphics section if the report were written again; the
    // unchanged text shows that the first one is kept.
    build_system_info(true);
    EXPECT_EQ(system_info(), text);
}

} // namespace
} // namespace korvalin
