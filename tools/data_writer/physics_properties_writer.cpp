/*
 * Parses the whole text into per-kind tables, then writes those tables out in one fixed sequence,
 * so no byte is produced until the last statement has been accepted. Records keyed by id go into
 * std::map, which gives the sorted output and exposes duplicates; surfaces and tire types go into
 * vectors, where position matters. Statements take effect as they are read, so a material must
 * precede the drivable surface that names it, and tire types and surfaces must precede the
 * frictions that use them.
 */
#include "tools/data_writer/physics_properties_writer.h"

#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/statements.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

namespace korvalin::data_writer {

namespace {

constexpr uint32_t version = 12;
// The low 62 bits set; the top two stay clear.
constexpr uint64_t all_mask_bits = 0x3FFFFFFFFFFFFFFFull;

// The values stand in the order of the statement's four numbers and are written in that order.
// Combines left out of the text stay 0, which is "average".
struct Material {
    float values[4];
    uint32_t combines[2] = {0, 0};
};

struct ShapeTemplate {
    uint32_t flags = 0;
    uint64_t mask_a = 0;
    uint64_t mask_b = all_mask_bits;
};

// Slots by index: 0 mass, 1 minimum inertia ratio, 2 to 4 inertia, 5 linear damping, 6 angular
// damping. The array is written out front to back, so moving a slot changes the format as well as
// the parser's index table.
struct ActorTemplate {
    uint32_t flags = 0;
    float values[7] = {0.0f, 0.1f, 0.0f, 0.0f, 0.0f, 0.01f, 0.05f}; // mass .. angular damping
};

struct Filter {
    uint64_t mask_a = 0;
    uint64_t mask_b = 0;
};

// Looks up a word that must be in the table; the flag parser does its own lookup instead, because
// there a miss may still be a value's key.
uint32_t named_value(const std::string& word, const std::map<std::string, uint32_t>& names,
                     const char* what) {
    auto found = names.find(word);
    if (found == names.end())
        throw std::invalid_argument("'" + word + "' is not a " + what);
    return found->second;
}

const std::map<std::string, uint32_t> combines = {
    {"average", 0}, {"min", 1}, {"multiply", 2}, {"max", 3}};
const std::map<std::string, uint32_t> shape_flags = {{"no_simulation", 1},
                                                     {"no_contact_response", 4},
                                                     {"no_scene_queries", 8},
                                                     {"swept", 16},
                                                     {"trigger", 32}};
// The same word can stand for different bits here and in the shape table: "no_contact_response" is
// 8 for an actor and 4 for a shape. The two tables cannot be merged.
const std::map<std::string, uint32_t> actor_flags = {{"dynamic", 1},
                                                     {"kinematic", 2},
                                                     {"collision_disabled", 4},
                                                     {"no_contact_response", 8},
                                                     {"gravity_disabled", 16}};

// Records by id: the map keeps them sorted as the engine searches them.
template <class T>
void declare(std::map<uint32_t, T>& table, const std::string& name, const T& record) {
    // emplace leaves an existing record alone and reports false, so a repeat throws instead of
    // replacing the first. The comparison is by id, so two spellings that give one id, such as a
    // name and its "#" form, also count as a repeat.
    if (!table.emplace(id32_of(name), record).second)
        throw std::invalid_argument("'" + name + "' is declared twice");
}

// The words after a name: flags from the table, then KEY VALUE... pairs read by take_value.
template <class TakeValue>
uint32_t flags_and_values(const std::vector<std::string>& words,
                          const std::map<std::string, uint32_t>& flag_names, const char* what,
                          TakeValue take_value) {
    // Starts at word 1 because word 0 is the name. For "wall trigger mask_a 3", word 1 sets bit
    // 32, word 2 is a key that uses one word, and the index moves from 2 to 4, the end. Flags and
    // pairs may be mixed in any order, and a repeated flag changes nothing.
    uint32_t flags = 0;
    for (size_t i = 1; i < words.size();) {
        auto flag = flag_names.find(words[i]);
        if (flag != flag_names.end()) {
            flags |= flag->second;
            ++i;
            continue;
        }
        // take_value returns how many words after the key it consumed; 0 means it does not know
        // the key, so a key that takes no value cannot be expressed this way.
        size_t used = take_value(words[i], words, i + 1);
        if (used == 0)
            throw std::invalid_argument("'" + words[i] + "' is not a " + what + " flag or value");
        i += 1 + used;
    }
    return flags;
}

// Must run before the values are indexed. Here at is the position of the first value, so at - 1 is
// the key named in the message: with 4 words, at 3 and count 3, 6 exceeds 4 and it throws.
void need(const std::vector<std::string>& words, size_t at, size_t count) {
    if (at + count > words.size())
        throw std::invalid_argument("'" + words[at - 1] + "' takes " + std::to_string(count) +
                                    " value" + (count == 1 ? "" : "s"));
}

} // namespace

std::string write_physics_properties(const std::string& text) {
    std::map<uint32_t, Material> materials;
    std::map<uint32_t, ShapeTemplate> shapes;
    std::map<uint32_t, ActorTemplate> actors;
    std::map<uint32_t, Filter> filters;
    std::vector<uint32_t> surfaces, tire_types;
    std::map<uint32_t, std::vector<float>> frictions;
    ByteOrder order = ByteOrder::little;

    each_statement(text, [&](const std::string& keyword, const std::vector<std::string>& words) {
        // The branches below read words[0] freely because of this check; byte_order is left out
        // since its own check covers an empty list.
        if (keyword != "byte_order" && words.empty())
            throw std::invalid_argument("'" + keyword + "' takes a name");
        if (keyword == "material") {
            // The name counts as a word, so four numbers make 5 words and both combine modes make
            // 7.
            if (words.size() < 5 || words.size() > 7)
                throw std::invalid_argument(
                    "a material takes four numbers and up to two combine modes");
            Material material;
            for (int i = 0; i < 4; ++i)
                material.values[i] = number(words[1 + i]);
            // Word 5 lands in combines[0] and word 6 in combines[1].
            for (size_t i = 5; i < words.size(); ++i)
                material.combines[i - 5] = named_value(words[i], combines, "combine mode");
            declare(materials, words[0], material);
        } else if (keyword == "shape_template") {
            ShapeTemplate shape;
            shape.flags = flags_and_values(
                words, shape_flags, "shape template",
                [&](const std::string& key, const std::vector<std::string>& all, size_t at) {
                    if (key != "mask_a" && key != "mask_b")
                        return size_t(0);
                    need(all, at, 1);
                    (key == "mask_a" ? shape.mask_a : shape.mask_b) = whole(all[at], UINT64_MAX);
                    return size_t(1);
                });
            declare(shapes, words[0], shape);
        } else if (keyword == "actor_template") {
            ActorTemplate actor;
            static const char* const keys[] = {"mass", "min_inertia_ratio", "inertia",
                                               "linear_damping", "angular_damping"};
            // The slot in ActorTemplate::values where the key at the same position in keys begins.
            // Inertia starts at 2 and fills three slots, which is why linear damping is at 5 and
            // not 3.
            static const size_t first[] = {0, 1, 2, 5, 6};
            actor.flags = flags_and_values(
                words, actor_flags, "actor template",
                [&](const std::string& key, const std::vector<std::string>& all, size_t at) {
                    for (size_t k = 0; k < 5; ++k) {
                        if (key != keys[k])
                            continue;
                        size_t count = k == 2 ? 3 : 1;
                        need(all, at, count);
                        for (size_t v = 0; v < count; ++v)
                            actor.values[first[k] + v] = number(all[at + v]);
                        return count;
                    }
                    return size_t(0);
                });
            declare(actors, words[0], actor);
        } else if (keyword == "collision_filter") {
            // Both masks are required and in this order; unlike a shape template, a filter has no
            // defaults to fall back on.
            if (words.size() != 5 || words[1] != "mask_a" || words[3] != "mask_b")
                throw std::invalid_argument("a collision filter is NAME mask_a M mask_b M");
            declare(filters, words[0],
                    Filter{whole(words[2], UINT64_MAX), whole(words[4], UINT64_MAX)});
        } else if (keyword == "drivable_surface") {
            if (words.size() != 1 || !materials.count(id32_of(words[0])))
                throw std::invalid_argument("a drivable surface names one declared material");
            surfaces.push_back(id32_of(words[0]));
        } else if (keyword == "tire_type") {
            if (words.size() != 1)
                throw std::invalid_argument("a tire type is one name");
            tire_types.push_back(id32_of(words[0]));
        } else if (keyword == "tire_friction") {
            uint32_t id = id32_of(words[0]);
            if (std::find(tire_types.begin(), tire_types.end(), id) == tire_types.end())
                throw std::invalid_argument("'" + words[0] + "' is not a declared tire type");
            std::vector<float> values;
            for (size_t i = 1; i < words.size(); ++i)
                values.push_back(number(words[i]));
            // Values match surfaces by position, so the counts must agree. The comparison uses the
            // surfaces read so far; drivable_surface lines therefore belong before the frictions.
            if (values.size() != surfaces.size())
                throw std::invalid_argument("a tire friction takes one value per drivable surface");
            if (!frictions.emplace(id, values).second)
                throw std::invalid_argument("'" + words[0] + "' has its frictions twice");
        } else if (keyword == "byte_order") {
            if (words.size() != 1 || (words[0] != "little" && words[0] != "big"))
                throw std::invalid_argument("the byte order is little or big");
            // This statement may stand anywhere in the text, since the order is first used after
            // parsing; if given again, the last one holds.
            order = words[0] == "big" ? ByteOrder::big : ByteOrder::little;
        } else {
            throw std::invalid_argument("unknown statement '" + keyword + "'");
        }
    });

    std::string out;
    // These helpers fix each field's width through the parameter type, so a size or flag cannot
    // change the layout by its own type, and they apply the chosen byte order throughout.
    auto u32 = [&](uint32_t v) { put(out, v, order); };
    auto f32 = [&](float v) { put(out, v, order); };
    auto u64 = [&](uint64_t v) { put(out, v, order); };
    u32(version);
    u32(uint32_t(materials.size()));
    // Iterating the map yields ascending ids. A material takes 28 bytes: id, four floats and two
    // combines.
    for (const auto& [id, m] : materials) {
        u32(id);
        for (float v : m.values)
            f32(v);
        u32(m.combines[0]);
        u32(m.combines[1]);
    }
    u32(uint32_t(shapes.size()));
    // 24 bytes a shape: two 32-bit fields, then two 64-bit masks, with no padding written.
    for (const auto& [id, s] : shapes) {
        u32(id);
        u32(s.flags);
        u64(s.mask_a);
        u64(s.mask_b);
    }
    u32(uint32_t(actors.size()));
    for (const auto& [id, a] : actors) {
        u32(id);
        u32(a.flags);
        for (float v : a.values)
            f32(v);
    }
    u32(uint32_t(filters.size()));
    for (const auto& [id, f] : filters) {
        u32(id);
        u64(f.mask_a);
        u64(f.mask_b);
    }
    // Written as given, not sorted: the position of a surface here is the index of its value in
    // the friction lists below.
    for (const std::vector<uint32_t>* list : {&surfaces, &tire_types}) {
        u32(uint32_t(list->size()));
        for (uint32_t id : *list)
            u32(id);
    }
    u32(uint32_t(frictions.size()));
    // The length is repeated in each record, although the parser has matched it to the surfaces;
    // with three surfaces a record is 8 + 12 = 20 bytes.
    for (const auto& [id, values] : frictions) {
        u32(id);
        u32(uint32_t(values.size()));
        for (float v : values)
            f32(v);
    }
    return out;
}

} // namespace korvalin::data_writer
