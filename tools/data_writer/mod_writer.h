// Mods and downloadable-content descriptors as the engine finds them beside the game's data.
//
// A mod is one bundle file of any name in the "mods" folder. It holds the mod's own resources, a
// "mod" resource (16 reserved bytes, zero here, then the description) and one "package" resource
// per package it offers, named after that package and listing its (type, name) pairs without
// property words.
//
// A DLC descriptor is a file in the "dlc" folder named by 16 lower-case hexadecimal digits (the
// id of the pack's name): a u32 header, then the pack's name and its package's name, each a u32
// length and the bytes, little-endian.
//
// Tool code, like data_writer.h: std::runtime_error when a file cannot be written.
#pragma once

#include "tools/data_writer/data_writer.h"

namespace korvalin::data_writer {

std::string mod_resource(const std::string& description);
// What the mod's bundle holds: its own resources, the "mod" resource, then its packages.
Content mod_bundle_content(const Package& mod);
// Writes directory/mods/<file name>.
void write_mod(const std::string& directory, const Package& mod);

std::string dlc_descriptor(const std::string& name, const std::string& package,
                           uint32_t header = 0);
// "%016llx" of the pack name's id.
std::string dlc_file_name(const std::string& name);
// Writes directory/dlc/<dlc_file_name> for each pack the package is the content of.
void write_dlc(const std::string& directory, const Package& package);

// Every mod's bundle and every DLC descriptor of the packages.
void write_mods_and_dlc(const std::string& directory, const std::vector<Package>& packages);

} // namespace korvalin::data_writer
