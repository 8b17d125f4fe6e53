/*
 * Writes the mod bundles and DLC descriptors that go beside the main data. write_mods_and_dlc
 * visits each package: write_mod skips those without a mod, and write_dlc writes one descriptor
 * per listed pack.
 */
#include "tools/data_writer/mod_writer.h"

#include "tools/data_writer/put_bytes.h"

#include <cstdio>

namespace korvalin::data_writer {

std::string mod_resource(const std::string& description) {
    return std::string(16, '\0') + description;
}

Content mod_bundle_content(const Package& mod) {
    Content content = mod.base;
    if (!mod.mod)
        return content;
    content.resources.push_back({"mod", mod.name, {{{}, mod_resource(mod.mod->description), ""}}});
    for (const ModOffer& offer : mod.mod->offers) {
        // Holds types and names without data, just to build the package resource; the offered
        // resources themselves are not added to the bundle here.
        Content listed;
        for (const auto& [type, name] : offer.resources)
            listed.resources.push_back({type, name, {}});
        content.resources.push_back(
            {"package", offer.package, {{{}, package_resource(listed), ""}}});
    }
    return content;
}

void write_mod(const std::string& directory, const Package& mod) {
    if (!mod.mod)
        return;
    write_file(std::filesystem::path(directory) / "mods" / mod.mod->file_name,
               bundle_file(bundle_contents(mod_bundle_content(mod))));
}

// Strings carry a length and no terminator: name "ab" with package "cde" takes 4 + 4 + 2 + 4 + 3 =
// 17 bytes.
std::string dlc_descriptor(const std::string& name, const std::string& package, uint32_t header) {
    std::string out;
    put(out, header);
    put(out, uint32_t(name.size()));
    out += name;
    put(out, uint32_t(package.size()));
    out += package;
    return out;
}

std::string dlc_file_name(const std::string& name) {
    // Sixteen hexadecimal digits and the terminator; zero padding keeps file names the same length
    // for small ids.
    char file[17];
    std::snprintf(file, sizeof file, "%016llx", (unsigned long long)id_of(name));
    return file;
}

void write_dlc(const std::string& directory, const Package& package) {
    for (const std::string& pack : package.dlc)
        write_file(std::filesystem::path(directory) / "dlc" / dlc_file_name(pack),
                   dlc_descriptor(pack, package.name));
}

void write_mods_and_dlc(const std::string& directory, const std::vector<Package>& packages) {
    for (const Package& package : packages) {
        write_mod(directory, package);
        write_dlc(directory, package);
    }
}

} // namespace korvalin::data_writer
