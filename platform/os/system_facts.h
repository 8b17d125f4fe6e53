// Stands in for the Win32 queries of what machine this is: the processor identification
// instruction and processor count (GetSystemInfo), the system version (GetVersionEx), the network
// adapters (GetAdaptersAddresses) and the host name (gethostname).
//
// Callable from any thread. Nothing here logs or ends the process: a query that the machine cannot
// answer gives false, empty text or an empty list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvalin::os {

struct CpuidRegisters {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// The processor identification instruction for leaf (sub-leaf 0); false, with the registers 0,
// where the processor has no such instruction.
bool cpuid(uint32_t leaf, CpuidRegisters& out);
// Logical processors the system has configured; at least 1.
uint32_t logical_processor_count();

// The running kernel as uname gives it: sysname ("Linux"), release ("6.1.0-18-amd64") and
// version (the build text).
struct KernelVersion {
    std::string system;
    std::string release;
    std::string version;
};
bool kernel_version(KernelVersion& out);
// PRETTY_NAME of the distribution's os-release file ("Debian GNU/Linux 12 (bookworm)"); empty
// when there is none.
std::string distribution_name();

// One network interface, by name, with the address families it carries and its link-level
// (physical) address: up to 8 bytes, the rest zero; length 0 when the interface has none.
struct NetworkInterface {
    std::string name;
    bool loopback = false;
    bool ipv4 = false;
    bool ipv6 = false;
    uint8_t physical_address[8] = {};
    uint32_t physical_address_length = 0;
};
// Every interface of the system, in the system's order, each once; empty when they cannot be
// listed. One walk serves the system report and the socket layer's adapter list.
std::vector<NetworkInterface> network_interfaces();

// The machine's host name; false (out unchanged) when it cannot be had.
bool host_name(std::string& out);

// The locale the environment names for messages (LC_ALL, LC_MESSAGES, then LANG, the first that
// names one), without its encoding and modifier: "en_US" for "en_US.UTF-8@euro".
// "C" when none is named.
std::string system_locale_name();

} // namespace korvalin::os
