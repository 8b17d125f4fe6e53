/*
 * Reads a package description line by line into a Package. parse_description skips blank and
 * comment lines, Line cuts the others into words, and Parser acts on the first word of each. A
 * line applies to the latest patch, resource, variant or offer, so the order of lines carries
 * meaning. Where a line brings content, read_source looks up the named kind in the table of source
 * readers and gets back data and perhaps stream data. Complaints thrown as std::invalid_argument
 * on the way pick up their line number in parse_description.
 */
#include "tools/data_writer/description.h"

#include "tools/data_writer/animation_writer.h"
#include "tools/data_writer/bones_writer.h"
#include "tools/data_writer/state_machine_writer.h"
#include "tools/data_writer/config_writer.h"
#include "tools/data_writer/flow_writer.h"
#include "tools/data_writer/level_writer.h"
#include "tools/data_writer/lua_chunk.h"
#include "tools/data_writer/material_writer.h"
#include "tools/data_writer/mouse_cursor.h"
#include "tools/data_writer/font_writer.h"
#include "tools/data_writer/movie_writer.h"
#include "tools/data_writer/network_config_writer.h"
#include "tools/data_writer/orvella_bank.h"
#include "tools/data_writer/orvella_master.h"
#include "tools/data_writer/particle_effect_writer.h"
#include "tools/data_writer/physics_cooking.h"
#include "tools/data_writer/physics_properties_writer.h"
#include "tools/data_writer/surface_properties_writer.h"
#include "tools/data_writer/shader_library_writer.h"
#include "tools/data_writer/sound_resources.h"
#include "tools/data_writer/statements.h"
#include "tools/data_writer/texture_writer.h"
#include "tools/data_writer/unit_writer.h"
#include "tools/data_writer/vector_field_writer.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>

namespace korvalin::data_writer {

namespace {

// An empty base, as for a description in the current folder, leaves a relative path as it is.
std::filesystem::path resolve(const std::string& argument, const std::filesystem::path& base) {
    std::filesystem::path path(argument);
    return path.is_absolute() ? path : base / path;
}

// What a SOURCE gives: the resource's bytes, and for some formats its stream data too.
struct SourceBytes {
    // Ends up as the variant's data, or as its stream when a stream line names the source.
    std::string data;
    // Empty for kinds without stream data; the parser tells the two sorts of kinds apart by that.
    std::string stream;
};

// The kinds of SOURCE: each turns the rest of its line into bytes.
using SourceReader =
    std::function<SourceBytes(const std::string& argument, const std::filesystem::path& base)>;

// The table is built on the first call and kept until the program ends. Its keys are the words
// used in descriptions. A new kind needs only an entry here if it takes a single path; one that
// wants the rest of its line must also be excepted in read_source. The map is sorted, so a listing
// of the kinds comes out in alphabetical order.
const std::map<std::string, SourceReader>& source_readers() {
    static const std::map<std::string, SourceReader> readers = {
        {"text",
         [](const std::string& argument, const std::filesystem::path&) {
             return SourceBytes{argument, ""};
         }},
        {"hex",
         [](const std::string& argument, const std::filesystem::path&) {
             return SourceBytes{from_hex(argument), ""};
         }},
        {"file",
         [](const std::string& argument, const std::filesystem::path& base) {
             // Stored byte for byte: read_file opens in binary mode, so line ends are not
             // converted.
             return SourceBytes{read_file(resolve(argument, base).string()), ""};
         }},
        // The chunk is named after the path as written, so that compile errors, tracebacks and
        // the engine's messages point at the source file.
        {"lua",
         [](const std::string& argument, const std::filesystem::path& base) {
             // A leading "@" tells Lua that the chunk's name is a file name; without it messages
             // would quote the name as source text, in the form [string "..."].
             return SourceBytes{lua_resource(compile_lua_chunk(
                                    read_file(resolve(argument, base).string()), "@" + argument)),
                                ""};
         }},
        // Sound descriptions; a bank's streamed sounds go to the variant's stream data.
        {"orvella_master",
         [](const std::string& argument, const std::filesystem::path& base) {
             return SourceBytes{orvella_master(read_file(resolve(argument, base).string())), ""};
         }},
        {"orvella_bank",
         [](const std::string& argument, const std::filesystem::path& base) {
             std::filesystem::path path = resolve(argument, base);
             // The folder handed on is that of the bank's text, not base: for the argument
             // "sounds/a.txt" it is base/sounds.
             BankBytes bank = orvella_bank(read_file(path.string()), path.parent_path().string());
             return SourceBytes{bank.data, bank.stream};
         }},
        // A world's sounds: a WAVE or Ogg Vorbis file, and a reverb setting as text
        // (sound_resources.h).
        {"wav",
         [](const std::string& argument, const std::filesystem::path& base) {
             return SourceBytes{wav_resource(read_file(resolve(argument, base).string())), ""};
         }},
        {"sound_environment",
         [](const std::string& argument, const std::filesystem::path& base) {
             return SourceBytes{sound_environment(read_file(resolve(argument, base).string())),
                                ""};
         }},
        // Physics geometry written as text (physics_cooking.h), stored cooked.
        {"triangle_mesh",
         [](const std::string& argument, const std::filesystem::path& base) {
             return SourceBytes{cook_triangle_mesh(read_file(resolve(argument, base).string())),
                                ""};
         }},
        {"convex_mesh",
         [](const std::string& argument, const std::filesystem::path& base) {
             return SourceBytes{cook_convex_mesh(read_file(resolve(argument, base).string())), ""};
         }},
        {"height_field",
         [](const std::string& argument, const std::filesystem::path& base) {
             return SourceBytes{cook_height_field(read_file(resolve(argument, base).string())), ""};
         }},
        // Physics properties written as text (physics_properties_writer.h).
        {"physics_properties",
         [](const std::string& argument, const std::filesystem::path& base) {
             return SourceBytes{
                 write_physics_properties(read_file(resolve(argument, base).string())), ""};
         }},
        // A world's decal types written as text (surface_properties_writer.h).
        {"surface_properties",
         [](const std::string& argument, const std::filesystem::path& base) {
             return SourceBytes{
                 write_surface_properties(read_file(resolve(argument, base).string())), ""};
         }},
        // A network configuration written as text (network_config_writer.h).
        {"network_config",
         [](const std::string& argument, const std::filesystem::path& base) {
             return SourceBytes{
                 write_network_config(read_file(resolve(argument, base).string())), ""};
         }},
        // A cursor image written as text (mouse_cursor.h).
        {"mouse_cursor",
         [](const std::string& argument, const std::filesystem::path& base) {
             return SourceBytes{write_mouse_cursor(read_file(resolve(argument, base).string())),
                                ""};
         }},
        {"unit",
         [](const std::string& argument, const std::filesystem::path& base) {
             std::filesystem::path path = resolve(argument, base);
             // The unit's text is passed as a string, which no longer tells where it came from, so
             // its folder goes along.
             return SourceBytes{unit_resource(read_file(path.string()), path.parent_path().string()),
                                ""};
         }},
        // A level block written as text (level_writer.h), its geometries and flow inline.
        {"level",
         [](const std::string& argument, const std::filesystem::path& base) {
             return SourceBytes{level_resource(read_file(resolve(argument, base).string())), ""};
         }},
        // SJSON text compiled into configuration data (config_writer.h).
        {"config",
         [](const std::string& argument, const std::filesystem::path& base) {
             return SourceBytes{compile_config(read_file(resolve(argument, base).string())), ""};
         }},
        // A flow graph written as text (flow_writer.h), with its defaults.
        {"flow",
         [](const std::string& argument, const std::filesystem::path& base) {
             // Only the data member of the compiled graph goes into the resource.
             return SourceBytes{flow_graph(read_file(resolve(argument, base).string())).data, ""};
         }},
        // Shader libraries and stand-alone shaders written as text (shader_library_writer.h);
        // their HLSL sources start at their own directory. A group is its library names.
        {"shader_library",
         [](const std::string& argument, const std::filesystem::path& base) {
             std::filesystem::path path = resolve(argument, base);
             return SourceBytes{write_shader_library(read_file(path.string()),
                                                     path.parent_path().string()),
                                ""};
         }},
        {"shader",
         [](const std::string& argument, const std::filesystem::path& base) {
             std::filesystem::path path = resolve(argument, base);
             return SourceBytes{write_shader_resource(read_file(path.string()),
                                                      path.parent_path().string()),
                                ""};
         }},
        {"shader_library_group",
         [](const std::string& argument, const std::filesystem::path&) {
             // Reads no file: the names on the line are the whole input.
             return SourceBytes{write_shader_library_group(argument), ""};
         }},
        // A particle effect written as text (particle_effect_writer.h).
        {"particles",
         [](const std::string& argument, const std::filesystem::path& base) {
             return SourceBytes{write_particle_effect(read_file(resolve(argument, base).string())),
                                ""};
         }},
        // A vector-field program written as text (vector_field_writer.h).
        {"vector_field",
         [](const std::string& argument, const std::filesystem::path& base) {
             return SourceBytes{write_vector_field(read_file(resolve(argument, base).string())),
                                ""};
         }},
        // Animation clips and skeletons written as text (animation_writer.h, bones_writer.h).
        {"animation",
         [](const std::string& argument, const std::filesystem::path& base) {
             return SourceBytes{write_animation(read_file(resolve(argument, base).string())), ""};
         }},
        {"bones",
         [](const std::string& argument, const std::filesystem::path& base) {
             return SourceBytes{write_bones(read_file(resolve(argument, base).string())), ""};
         }},
        // A state machine written as text (state_machine_writer.h).
        {"state_machine",
         [](const std::string& argument, const std::filesystem::path& base) {
             return SourceBytes{write_state_machine(read_file(resolve(argument, base).string())),
                                ""};
         }},
        // Materials written as text (material_writer.h).
        {"material",
         [](const std::string& argument, const std::filesystem::path& base) {
             return SourceBytes{write_material(read_file(resolve(argument, base).string())), ""};
         }},
        // A movie from PNG frames and a WAVE track (movie_writer.h): its header as the data, the
        // movie as the stream.
        {"bik",
         [](const std::string& argument, const std::filesystem::path& base) {
             std::filesystem::path path = resolve(argument, base);
             MovieResource movie =
                 write_movie(read_file(path.string()), path.parent_path().string());
             // Filling both parts makes this a kind for resource and data lines; a stream line
             // refuses a source whose stream is not empty.
             return SourceBytes{movie.data, movie.stream};
         }},
        // A font written as text (font_writer.h): listed glyphs, or baked from a TrueType file
        // that starts at the text's own directory; font_texture is a baked font's glyph texture.
        {"font",
         [](const std::string& argument, const std::filesystem::path& base) {
             std::filesystem::path path = resolve(argument, base);
             return SourceBytes{write_font(read_file(path.string()), path.parent_path().string()),
                                ""};
         }},
        {"font_texture",
         [](const std::string& argument, const std::filesystem::path& base) {
             // Finds its text in the same way as the font kind, so both resources of a baked font
             // can name one file.
             std::filesystem::path path = resolve(argument, base);
             return SourceBytes{
                 write_font_texture(read_file(path.string()), path.parent_path().string()), ""};
         }},
        // A texture written as text (texture_writer.h); its images start at its own directory.
        {"texture",
         [](const std::string& argument, const std::filesystem::path& base) {
             std::filesystem::path path = resolve(argument, base);
             return SourceBytes{
                 write_texture(read_file(path.string()), path.parent_path().string()), ""};
         }},
    };
    return readers;
}

// One line cut into its first words; rest is what follows the word in question.
struct Line {
    // Runs parallel to ends: entry i of both describes the same word.
    std::vector<std::string> words;
    std::vector<size_t> ends; // where each word ends in text
    std::string text;

    explicit Line(const std::string& line) : text(line) {
        std::istringstream in(line);
        std::string word;
        size_t from = 0;
        while (in >> word) {
            // Extraction from the stream drops the positions, so each word is looked up again,
            // starting where the one before it ended. In "data a" a search from 0 would find "a"
            // at 1, inside "data"; starting at 4 finds it at 5.
            size_t at = line.find(word, from);
            words.push_back(word);
            ends.push_back(at + word.size());
            from = at + word.size();
        }
    }

    // The text after word i and one blank.
    std::string rest(size_t i) const {
        // Only one blank is skipped, and further ones belong to the result: in "data text  hi"
        // word 1 ends at 9, so the rest starts at 10 and is " hi". When nothing follows the word,
        // the result is an empty string.
        size_t at = ends[i];
        return at < text.size() ? text.substr(at + 1) : std::string();
    }
};

// kind_word is the index of the word that names the kind: 3 on a resource line, 1 on data, stream
// and description lines. What follows that word is the reader's argument.
SourceBytes read_source(const Line& line, size_t kind_word, const std::filesystem::path& base) {
    if (kind_word >= line.words.size()) {
        std::string kinds;
        for (const auto& reader : source_readers())
            kinds += (kinds.empty() ? "" : ", ") + reader.first;
        throw std::invalid_argument("a source is missing: one of " + kinds);
    }
    auto reader = source_readers().find(line.words[kind_word]);
    if (reader == source_readers().end())
        throw std::invalid_argument("unknown source '" + line.words[kind_word] + "'");
    std::string argument = line.rest(kind_word);
    // A group names its libraries, any number of them.
    if (reader->first != "text" && reader->first != "hex" &&
        reader->first != "shader_library_group") {
        // One word must follow the kind, so a path cannot contain blanks: "resource unit a file b
        // c" has six words where 3 + 2 = 5 are allowed.
        if (line.words.size() != kind_word + 2)
            throw std::invalid_argument(reader->first + " takes one path");
        // The bare word replaces the rest of the line, which may carry extra blanks before or
        // after the path.
        argument = line.words[kind_word + 1];
    }
    return reader->second(argument, base);
}

// Builds one Package as statements arrive. It keeps no pointer to a current item: part, resource,
// variant and mod look up the last element of the list concerned each time, or throw when there is
// none to add to. Call finish after the last statement.
class Parser {
public:
    explicit Parser(std::filesystem::path base) : base_(std::move(base)) {}

    // Needs a line with at least one word. The word count is part of most matches, so a known
    // keyword with too few or too many words falls through to the last branch and is reported as
    // unreadable.
    void statement(const Line& line) {
        const std::string& keyword = line.words[0];
        size_t count = line.words.size();
        if (keyword == "package" && count == 2) {
            package_.name = line.words[1];
        } else if (keyword == "property" && count >= 2) {
            // A "-" holds its slot with an empty name, which keeps the later properties in place:
            // "property a - b" puts b into slot 2. Several property lines add up.
            for (size_t i = 1; i < count; ++i)
                part().properties.push_back(line.words[i] == "-" ? "" : line.words[i]);
        } else if (keyword == "patch" && count == 1) {
            // There is no way back to the base or an older patch after this line, so their content
            // has to be complete by now.
            package_.patches.emplace_back();
        } else if (keyword == "resource" && count >= 3) {
            part().resources.push_back({line.words[1], line.words[2], {}});
            // The long form stands for a resource line, a variant line without properties and a
            // data line in one. The short form adds no variant, so the resource counts as listed
            // but missing unless variant lines follow.
            if (count > 3) {
                SourceBytes source = read_source(line, 3, base_);
                part().resources.back().variants.push_back({{}, source.data, source.stream});
            }
        } else if (keyword == "variant") {
            Variant variant;
            variant.properties.assign(line.words.begin() + 1, line.words.end());
            // The variant starts without data, and a data or stream line fills it in. Its property
            // names are not checked here; one that is not in the property list is refused when the
            // mask is made.
            resource().variants.push_back(variant);
        } else if (keyword == "data" && count >= 2) {
            SourceBytes source = read_source(line, 1, base_);
            variant().data = source.data;
            // A kind without stream data leaves the result of an earlier stream line alone, while
            // a kind that has its own replaces it.
            if (!source.stream.empty())
                variant().stream = source.stream;
        } else if (keyword == "stream" && count >= 2) {
            SourceBytes source = read_source(line, 1, base_);
            // The source's data is about to become the stream, which leaves no place for a second
            // part.
            if (!source.stream.empty())
                throw std::invalid_argument("this source has stream data of its own");
            variant().stream = source.data;
        } else if (keyword == "mod" && count == 2) {
            // The word serves as the package's name and as the bundle's file name; a later package
            // line would change the first only. A second mod line starts over with no description
            // and no offers.
            package_.name = line.words[1];
            package_.mod = ModDescription{line.words[1], "", {}};
        } else if (keyword == "description" && count >= 2) {
            // The text may come from any kind of source, so a long one can stay in a file of its
            // own.
            mod().description = read_source(line, 1, base_).data;
        } else if (keyword == "offer" && count == 2) {
            mod().offers.push_back({line.words[1], {}});
        } else if (keyword == "lists" && count == 3) {
            if (mod().offers.empty())
                throw std::invalid_argument("no offer before this line");
            // Just the names are noted; whether such a resource exists is not looked at here.
            mod().offers.back().resources.emplace_back(line.words[1], line.words[2]);
        } else if (keyword == "dlc" && count >= 2) {
            // Takes the rest of the line, not one word, so a pack's name may contain blanks. Each
            // dlc line adds one pack.
            package_.dlc.push_back(line.rest(0));
        } else {
            throw std::invalid_argument("cannot read '" + line.text + "'");
        }
    }

    Package finish() {
        // Tested at the end, so the package or mod line need not come first. Lines that go through
        // mod() still have to follow the mod line.
        if (package_.name.empty())
            throw std::invalid_argument("no package or mod line");
        return package_;
    }

private:
    // The target of property and resource lines: the base until the first patch line, then the
    // newest patch.
    Content& part() { return package_.patches.empty() ? package_.base : package_.patches.back(); }

    // Reading an empty optional is undefined, so description, offer and lists lines in an ordinary
    // package are stopped here.
    ModDescription& mod() {
        if (!package_.mod)
            throw std::invalid_argument("only a mod has this line");
        return *package_.mod;
    }

    // Looks in the current part alone, so a variant line right after a patch line fails even when
    // the base has resources. The reference is good only until the next resource is added, so use
    // it at once.
    Resource& resource() {
        if (part().resources.empty())
            throw std::invalid_argument("no resource before this line");
        return part().resources.back();
    }

    // A resource line with a source has already added a variant, so a data line after it
    // overwrites that variant's data.
    Variant& variant() {
        if (resource().variants.empty())
            throw std::invalid_argument("no variant before this line");
        return resource().variants.back();
    }

    // Where relative paths in sources start.
    std::filesystem::path base_;
    Package package_;
};

} // namespace

Package parse_description(const std::string& text, const std::string& base_directory) {
    Parser parser(base_directory);
    std::istringstream in(text);
    std::string line_text;
    // Skipped lines are counted too, so the number in a message matches the one an editor shows.
    for (int number = 1; std::getline(in, line_text); ++number) {
        // std::getline cuts at the line feed only. In a text with CRLF line ends the carriage
        // return would otherwise become part of what a text source stores.
        if (!line_text.empty() && line_text.back() == '\r')
            line_text.pop_back();
        Line line(line_text);
        // The emptiness test must come first, as a blank line has no words[0]. Only a "#" at the
        // start of the first word makes a comment; later words may begin with it, as ids do.
        if (line.words.empty() || line.words[0][0] == '#')
            continue;
        try {
            parser.statement(line);
        } catch (const std::invalid_argument& error) {
            // Only std::invalid_argument gets the line number; other types of exception pass
            // through unchanged.
            throw std::invalid_argument("line " + std::to_string(number) + ": " + error.what());
        }
    }
    // Outside the try block, since a missing name belongs to no single line.
    return parser.finish();
}

// The description's own folder becomes the base: in "mods/x.txt" the source "file a.bin" reads
// "mods/a.bin".
Package read_description(const std::string& path) {
    std::filesystem::path file(path);
    return parse_description(read_file(file.string()), file.parent_path().string());
}

} // namespace korvalin::data_writer
