/*
 * Gathers facts about the machine from the processor, the kernel, system files and the
 * environment. Each query stands alone and keeps nothing between calls, so a repeated call reads
 * its source afresh. Results are copied into strings and plain values, which lets the interface
 * list be freed before returning.
 */
#include "platform/os/system_facts.h"

#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace korvalin::os {

bool cpuid(uint32_t leaf, CpuidRegisters& out) {
    out = {};
#if defined(__x86_64__) || defined(__i386__)
    __cpuid_count(leaf, 0, out.eax, out.ebx, out.ecx, out.edx);
    return true;
#else
    (void)leaf;
    return false;
#endif
}

uint32_t logical_processor_count() {
    long count = sysconf(_SC_NPROCESSORS_CONF);
    // sysconf gives -1 when it cannot tell, which becomes 1 here so that callers may divide by the
    // count.
    return count > 0 ? uint32_t(count) : 1;
}

bool kernel_version(KernelVersion& out) {
    utsname names;
    if (uname(&names) != 0)
        return false;
    out.system = names.sysname;
    out.release = names.release;
    out.version = names.version;
    return true;
}

std::string distribution_name() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream file(path);
        if (!file)
            continue;
        const std::string key = "PRETTY_NAME=";
        std::string line;
        while (std::getline(file, line)) {
            if (line.compare(0, key.size(), key) != 0)
                continue;
            std::string value = line.substr(key.size());
            // Strips one matching pair of quotes. The length check keeps a lone quote from being
            // taken as both ends.
            if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') &&
                value.back() == value[0])
                value = value.substr(1, value.size() - 2);
            return value;
        }
        // The first file that opens decides, even without the key; the second is only for when the
        // first cannot be opened.
        return "";
    }
    return "";
}

std::vector<NetworkInterface> network_interfaces() {
    std::vector<NetworkInterface> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return result;
    // The list holds one entry per interface and address; entries of one interface are gathered
    // under its first appearance.
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name)
            continue;
        NetworkInterface* found = nullptr;
        for (NetworkInterface& known : result) {
            if (known.name == entry->ifa_name)
                found = &known;
        }
        if (!found) {
            result.push_back({entry->ifa_name, false, false, false});
            // Growing the vector can move its elements, so this pointer is good only until the
            // next push_back; the search starts afresh for each entry.
            found = &result.back();
        }
        found->loopback = found->loopback || (entry->ifa_flags & IFF_LOOPBACK) != 0;
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET)
            found->ipv4 = true;
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET6)
            found->ipv6 = true;
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            // The reported length may exceed the 8 bytes that the field holds, so the copy is cut
            // to fit.
            uint32_t length = std::min<uint32_t>(link->sll_halen, sizeof found->physical_address);
            std::memcpy(found->physical_address, link->sll_addr, length);
            found->physical_address_length = length;
        }
    }
    freeifaddrs(list);
    return result;
}

bool host_name(std::string& out) {
    // Zero-filled, with the last byte withheld from the call, so the text is terminated even if
    // the name is cut.
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0)
        return false;
    out = buffer;
    return true;
}

std::string system_locale_name() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        std::string name = value ? value : "";
        // Cuts at the first dot or at sign; with neither, the whole name stays. A value such as
        // ".UTF-8" becomes empty, and like an unset variable it passes the choice to the next one.
        name = name.substr(0, name.find_first_of(".@"));
        if (!name.empty())
            return name;
    }
    return "C";
}

} // namespace korvalin::os
