#include "tools/data_writer/flow_writer.h"

#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/statements.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace korvalin::data_writer {

namespace {

constexpr uint32_t header_size = 52;
constexpr uint32_t instance_header_size = 24;
constexpr uint32_t subflow_type = 40;

struct Node {
    uint32_t type = 0;
    std::vector<uint32_t> dependencies;
    std::vector<uint32_t> data;
};

struct Variable {
    uint32_t id = 0;
    uint32_t offset = 0;
    uint32_t type = 0;
};

uint32_t target(const std::string& text) {
    std::vector<std::string> parts = split(text, ':');
    if (parts.size() == 1)
        return uint32_t(whole(parts[0], 0xFFFF));
    if (parts.size() != 2)
        throw std::invalid_argument("a target is NODE or PIN:NODE, not '" + text + "'");
    uint32_t pin = parts[0] == "out" ? 0xFFFF : uint32_t(whole(parts[0], 0xFFFF));
    return pin << 16 | uint32_t(whole(parts[1], 0xFFFF));
}

std::vector<uint32_t> words(const std::string& text) {
    std::vector<uint32_t> out;
    if (text.empty())
        return out;
    for (const std::string& word : split(text, ',')) {
        if (word.find_first_not_of("0123456789") == std::string::npos || word.rfind("0x", 0) == 0)
            out.push_back(uint32_t(whole(word, 0xFFFFFFFFu)));
        else
            out.push_back(float_bits(number(word)));
    }
    return out;
}

uint32_t value_type(const std::string& text) {
    static const char* names[] = {"nil",     "unit",       "object",  "object_alt",
                                  "vector3", "number",     "boolean", "string",
                                  "id",      "quaternion", "integer", "raw_pointer"};
    for (uint32_t i = 0; i < std::size(names); ++i) {
        if (text == names[i])
            return i;
    }
    return uint32_t(whole(text, 11));
}

uint32_t value_size(uint32_t type) {
    static const uint32_t sizes[] = {0, 4, 8, 8, 12, 4, 4, 4, 8, 16, 4, 8};
    return sizes[type];
}

// The default of a value as the instance data holds it.
std::string value_bytes(uint32_t type, const std::string& text, uint32_t room) {
    std::string out;
    if (type == 7) {
        out = text;
        out.resize(room, '\0');
        return out;
    }
    if (!text.empty()) {
        switch (type) {
        case 4:
        case 9:
        case 5:
            for (const std::string& word : split(text, ','))
                put_f32(out, number(word));
            break;
        case 6:
            put(out, uint32_t(text == "true" ? 1 : text == "false" ? 0 : whole(text, 1)));
            break;
        case 8:
            put(out, uint64_t(id_of(text)));
            break;
        default:
            put(out, uint32_t(whole(text, 0xFFFFFFFFu)));
        }
    }
    if (out.size() > room)
        throw std::invalid_argument("the default '" + text + "' does not fit its type");
    out.resize(room, '\0');
    return out;
}

class FlowWriter {
public:
    void statement(Statement& s) {
        if (s.keyword == "node") {
            s.allow({"deps", "words", "list"});
            s.no_more_words();
            Node node;
            node.type = uint32_t(whole(s.name, 49));
            add_body(node, s);
        } else if (s.keyword == "subflow") {
            s.allow({"words", "list"});
            s.no_more_words();
            Node node;
            node.type = subflow_type;
            uint64_t name = id_of(s.name);
            node.data = {uint32_t(name),
                         uint32_t(name >> 32),
                         0,
                         0,
                         0,
                         allocate(4, std::string("\1\0\0\0", 4))};
            if (!s.has("words"))
                node.data.insert(node.data.end(), 8, 0);
            subflows_.push_back(uint32_t(nodes_.size()));
            add_body(node, s);
        } else if (s.keyword == "event") {
            if (s.words.empty())
                throw std::invalid_argument("an event names at least one target");
            for (const std::string& word : s.words)
                events_.push_back({id32_of(s.name), target(word)});
        } else if (s.keyword == "variable") {
            s.allow({"room"});
            if (s.words.empty() || s.words.size() > 2)
                throw std::invalid_argument("a variable is NAME TYPE [DEFAULT]");
            uint32_t type = value_type(s.words[0]);
            std::string text = s.words.size() == 2 ? s.words[1] : "";
            uint32_t room = type == 7 ? uint32_t(s.has("room") ? whole(s.option("room"), 1 << 20)
                                                               : text.size() + 1)
                                      : value_size(type);
            if (room == 0)
                throw std::invalid_argument("a variable of this type holds nothing");
            uint32_t align = room >= 8 && type != 7 ? 8 : 4;
            variables_.push_back(
                {id32_of(s.name), allocate(align, value_bytes(type, text, room)), type});
            names_.push_back(s.name);
        } else if (s.keyword == "output_list") {
            output_list_.clear();
            for (const std::string& word : s.all)
                output_list_.push_back(target(word));
            if (!s.name.empty())
                output_list_.insert(output_list_.begin(), target(s.name));
            has_output_list_ = true;
        } else {
            throw std::invalid_argument("unknown statement '" + s.keyword + "'");
        }
    }

    FlowGraphBytes finish() {
        std::stable_sort(events_.begin(), events_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<Variable> variables = variables_;
        std::stable_sort(variables.begin(), variables.end(),
                         [](const Variable& a, const Variable& b) { return a.id < b.id; });
        std::string defaults = instance_;
        defaults.resize((defaults.size() + 3) & ~size_t(3), '\0');

        uint32_t n = uint32_t(nodes_.size());
        uint32_t node_table = header_size;
        uint32_t at = node_table + 4 * n;
        std::vector<uint32_t> node_offsets;
        std::vector<uint32_t> dependency_offsets;
        for (const Node& node : nodes_) {
            node_offsets.push_back(at);
            at += 8 + 4 * uint32_t(node.data.size());
        }
        for (const Node& node : nodes_) {
            dependency_offsets.push_back(node.dependencies.empty() ? 0 : at);
            if (!node.dependencies.empty())
                at += 4 + 4 * uint32_t(node.dependencies.size());
        }
        uint32_t event_table = at;
        at += 8 * uint32_t(events_.size());
        uint32_t variable_table = at;
        at += 12 * uint32_t(variables.size());
        uint32_t subflow_list = at;
        at += 4 * uint32_t(subflows_.size());
        uint32_t output_list = has_output_list_ ? at : 0;
        if (has_output_list_)
            at += 4 + 4 * uint32_t(output_list_.size());
        uint32_t defaults_offset = at;

        std::string out;
        for (uint32_t word :
             {0u, node_table, uint32_t(events_.size()), event_table, uint32_t(variables.size()),
              variable_table, output_list, n, 0u, uint32_t(subflows_.size()), subflow_list,
              defaults_offset, uint32_t(defaults.size())})
            put(out, word);
        for (uint32_t offset : node_offsets)
            put(out, offset);
        for (uint32_t i = 0; i < n; ++i) {
            put(out, nodes_[i].type);
            put(out, dependency_offsets[i]);
            for (uint32_t word : nodes_[i].data)
                put(out, word);
        }
        for (const Node& node : nodes_) {
            if (node.dependencies.empty())
                continue;
            put(out, uint32_t(node.dependencies.size()));
            for (uint32_t index : node.dependencies)
                put(out, index);
        }
        for (const auto& [id, to] : events_) {
            put(out, id);
            put(out, to);
        }
        for (const Variable& v : variables) {
            put(out, v.id);
            put(out, v.offset);
            put(out, v.type);
        }
        for (uint32_t index : subflows_)
            put(out, index);
        if (has_output_list_) {
            put(out, uint32_t(output_list_.size()));
            for (uint32_t to : output_list_)
                put(out, to);
        }
        out += defaults;
        return {out, defaults};
    }

    uint32_t offset_of(const std::string& name) const {
        for (size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] == name)
                return variables_[i].offset;
        }
        throw std::invalid_argument("no variable '" + name + "'");
    }

private:
    void add_body(Node& node, Statement& s) {
        if (s.has("deps")) {
            for (const std::string& word : split(s.option("deps"), ','))
                node.dependencies.push_back(uint32_t(whole(word, 0xFFFF)));
        }
        std::vector<uint32_t> given = words(s.option("words"));
        node.data.insert(node.data.end(), given.begin(), given.end());
        // Every list= option in the order written (options keep only the last value).
        for (const std::string& word : s.all) {
            if (word.rfind("list=", 0) != 0)
                continue;
            std::vector<uint32_t> list;
            std::string targets = word.substr(5);
            if (!targets.empty()) {
                for (const std::string& part : split(targets, ','))
                    list.push_back(target(part));
            }
            node.data.push_back(uint32_t(list.size()));
            node.data.insert(node.data.end(), list.begin(), list.end());
        }
        nodes_.push_back(node);
    }

    // Room in the instance data after its header, with its default bytes.
    uint32_t allocate(uint32_t align, const std::string& bytes) {
        instance_.resize((instance_.size() + align - 1) / align * align, '\0');
        uint32_t offset = uint32_t(instance_.size());
        instance_ += bytes;
        return offset;
    }

    std::vector<Node> nodes_;
    std::vector<std::pair<uint32_t, uint32_t>> events_;
    std::vector<Variable> variables_;
    std::vector<std::string> names_;
    std::vector<uint32_t> subflows_;
    std::vector<uint32_t> output_list_;
    bool has_output_list_ = false;
    std::string instance_ = std::string(instance_header_size, '\0');
};

FlowWriter read_flow(const std::string& text) {
    FlowWriter writer;
    for_each_statement(text, [&](Statement& s, int) { writer.statement(s); });
    return writer;
}

} // namespace

FlowGraphBytes flow_graph(const std::string& text) {
    return read_flow(text).finish();
}

uint32_t flow_variable_offset(const std::string& text, const std::string& name) {
    return read_flow(text).offset_of(name);
}

} // namespace korvalin::data_writer
