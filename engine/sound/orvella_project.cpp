/*
 * Finds buses, events and environments in a project's data in place, and checks such data before
 * it is used. The lookups follow stored offsets without testing them, so validate_orvella_project
 * has to accept the data first. The checker runs through the sections in a fixed order, because
 * later ones are compared with the counts of earlier ones. It stops at the first fault and leaves
 * that fault's description in the result.
 */
#include "sound/orvella_project.h"

#include "foundation/containers/array.h"

#include <cstdarg>
#include <cstdio>

namespace korvalin {

// The header's offsets count from the start of the project, and the section pointers are valid
// only as long as its memory stays put.
ProjectSections::ProjectSections(OrvellaProject* project) {
    u8* base = reinterpret_cast<u8*>(project);
    buses = base + project->bus_section;
    curves = base + project->curve_section;
    nodes = base + project->node_section;
    events = base + project->event_section;
    environments = base + project->environment_section;
    bindings = base + project->binding_section;
}

// Returns the bus count when the name is absent, so a caller must compare the result with
// bus_count() before using it. The search is linear because buses are ordered by parent, not by
// name.
u32 ProjectSections::find_bus(u32 name) const {
    u32 n = bus_count();
    for (u32 i = 0; i < n; ++i) {
        if (bus(i).name == name)
            return i;
    }
    return n;
}

namespace {

// Binary search of a section of {name, offset} records in ascending order of name.
const u8* find_named(u8* section, u32 name) {
    u32 count = *reinterpret_cast<const u32*>(section);
    const NamedOffset* records = reinterpret_cast<const NamedOffset*>(section + 4);
    u32 low = 0;
    u32 high = count;
    // Narrows to the first record whose name is not below the one sought. Among 10, 20, 30, a
    // search for 20 tries index 1 and sets high to 1, then tries index 0 and sets low to 1, where
    // the name matches.
    while (low < high) {
        u32 middle = low + (high - low) / 2;
        if (records[middle].name < name)
            low = middle + 1;
        else
            high = middle;
    }
    // low equals count when all names are smaller or the section is empty; testing that first
    // avoids reading past the records.
    if (low == count || records[low].name != name)
        return nullptr;
    // A record's offset counts from the start of its section, not of the project.
    return section + records[low].offset;
}

} // namespace

const EventRecord* ProjectSections::find_event(u32 name) const {
    return reinterpret_cast<const EventRecord*>(find_named(events, name));
}

const Environment* ProjectSections::find_environment(u32 name) const {
    return reinterpret_cast<const Environment*>(find_named(environments, name));
}

namespace {

// The stride of a binding record. The checker reads three of its words: the next binding's index
// at byte 0, the key count at 16 and the keys' offset at 20.
constexpr u32 binding_size = 28;

// Reads the data only where it has checked that the bytes exist; the first fault ends the check
// with its description.
class ProjectChecker {
public:
    ProjectChecker(const u8* data, u64 size, Allocator& scratch, ProjectCheck& result)
        : data_(data), size_(size), scratch_(scratch), result_(result) {}

    bool run();

private:
    // Returns false in every case, so a check can record its message and give up in one statement.
    // A message too long for the buffer is cut.
    bool fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(result_.message, sizeof result_.message, format, arguments);
        va_end(arguments);
        return false;
    }

    // The offset is compared first so that the subtraction cannot wrap. In 100 bytes, 4 bytes at
    // offset 96 fit and 8 do not.
    bool inside(u64 offset, u64 bytes) const { return offset <= size_ && bytes <= size_ - offset; }
    // The caller must have shown that the four bytes exist. Copying them avoids any demand on
    // alignment.
    u32 word(u64 offset) const {
        u32 value;
        std::memcpy(&value, data_ + offset, sizeof value);
        return value;
    }

    // A section that starts with a u32 count followed by count records of record_size bytes.
    bool counted_section(const char* what, u32 offset, u32 record_size, u32& count);
    // format names the record, with %u for index.
    bool aligned_inside(const char* format, u32 index, u64 offset, u64 bytes);
    // A section of {name, offset} records; check(index, offset of the record's target).
    template <class Check> bool named_records(const char* what, u32 section, Check&& check);
    bool check_buses();
    bool check_curves();
    bool check_nodes();
    bool check_node(u32 index);
    bool check_switch(u32 index, u64 at);
    bool check_node_index(const char* what, u32 index, u32 node);
    bool check_bindings(u32 node, u32 first);
    u64 node_offset(u32 node) const;
    // The next child of a random or sustain node from edge on, moving edge past it; false when
    // none is left.
    bool next_child(u32 node, u32& edge, u32& child) const;
    bool check_cycles();
    bool check_events();
    bool check_environments();

    const u8* data_;
    u64 size_;
    Allocator& scratch_;
    ProjectCheck& result_;
    OrvellaProject header_{};
    // Each count is set by its own section's check and is the limit for indices that later checks
    // meet.
    u32 bus_count_ = 0;
    u32 curve_count_ = 0;
    u32 node_count_ = 0;
    u32 binding_room_ = 0; // bindings that fit between the section's start and the data's end
    PodArray<u8> binding_state_{scratch_}; // 0 unseen, 1 on the chain being walked, 2 ends
};

bool ProjectChecker::counted_section(const char* what, u32 offset, u32 record_size, u32& count) {
    if (offset % 4 != 0 || !inside(offset, 4))
        return fail("the %s section lies outside the data", what);
    count = word(offset);
    // Both factors are 32-bit values, so their u64 product cannot overflow, however large the
    // stored count is.
    if (!inside(u64(offset) + 4, u64(count) * record_size))
        return fail("the %s section's %u records run past the end of the data", what, count);
    return true;
}

bool ProjectChecker::aligned_inside(const char* format, u32 index, u64 offset, u64 bytes) {
    if (offset % 4 != 0 || !inside(offset, bytes)) {
        std::snprintf(result_.message, sizeof result_.message, format, index);
        return false;
    }
    return true;
}

bool ProjectChecker::run() {
    // The base address must be aligned as well as the offsets, because accepted data is later read
    // in place through typed pointers.
    if (reinterpret_cast<uintptr_t>(data_) % 4 != 0 || !inside(0, sizeof header_))
        return fail("the header is cut short");
    std::memcpy(&header_, data_, sizeof header_);
    if (header_.binding_section % 4 != 0 || header_.binding_section > size_)
        return fail("the parameter-binding section lies outside the data");
    // The binding section stores no count, so its limit is the number of whole records up to the
    // end of the data: 70 remaining bytes hold 2. The test above keeps the subtraction from
    // wrapping.
    binding_room_ = u32((size_ - header_.binding_section) / binding_size);
    // Nodes are checked against the bus and curve counts, the cycle walk reads nodes already found
    // to be inside, and events name nodes, so this order must be kept.
    if (!check_buses() || !check_curves() || !check_nodes() || !check_cycles() || !check_events() ||
        !check_environments())
        return false;
    result_.ok = true;
    return true;
}

bool ProjectChecker::check_buses() {
    if (!counted_section("bus", header_.bus_section, sizeof(OrvellaBus), bus_count_))
        return false;
    for (u32 i = 0; i < bus_count_; ++i) {
        // The parent index is the word at byte 16 of a bus record. An index at or beyond the count
        // is accepted as it stands; bus 2 may have parent 1, but neither itself nor bus 3 of 4.
        u32 parent = word(u64(header_.bus_section) + 4 + u64(i) * sizeof(OrvellaBus) + 16);
        // Effective values are summed in table order, so a parent must come first.
        if (parent < bus_count_ && parent >= i)
            return fail("bus %u has parent %u, which does not come before it", i, parent);
    }
    return true;
}

bool ProjectChecker::check_curves() {
    u32 section = header_.curve_section;
    if (!counted_section("distance-curve", section, sizeof(DistanceCurve), curve_count_))
        return false;
    for (u32 i = 0; i < curve_count_; ++i) {
        // A curve record is a key count followed by an offset from the start of the section, 8
        // bytes in all.
        u32 keys = word(u64(section) + 4 + 8 * u64(i));
        u32 offset = word(u64(section) + 8 + 8 * u64(i));
        if (keys == 0)
            return fail("distance curve %u has no keys", i);
        if (!aligned_inside("distance curve %u's keys lie outside the data", i,
                            u64(section) + offset, u64(keys) * sizeof(CurveKey)))
            return false;
    }
    return true;
}

bool ProjectChecker::check_nodes() {
    if (!counted_section("node", header_.node_section, 4, node_count_))
        return false;
    // One state per possible binding, kept across all nodes, so that a chain shared by many nodes
    // is not walked afresh for each.
    if (!binding_state_.resize(binding_room_))
        return fail("no memory to check the parameter bindings");
    for (u8& state : binding_state_)
        state = 0;
    for (u32 i = 0; i < node_count_; ++i) {
        if (!check_node(i))
            return false;
    }
    return true;
}

bool ProjectChecker::check_node_index(const char* what, u32 index, u32 node) {
    if (node >= node_count_)
        return fail("node %u names %s node %u of %u", index, what, node, node_count_);
    return true;
}

bool ProjectChecker::check_node(u32 index) {
    u64 at = node_offset(index);
    // The first 8 bytes are enough to read the kind, which then tells how many bytes the whole
    // node needs.
    if (!aligned_inside("node %u lies outside the data", index, at, 8))
        return false;
    u32 kind = word(at);
    // Indexed by kind, so the entries follow the order of NodeKind, and a new kind needs its size
    // at the matching place. The range test below must stay ahead of the lookup.
    static const u32 fixed_sizes[] = {sizeof(SoundNode), sizeof(RandomNode), sizeof(SilenceNode),
                                      sizeof(SwitchNode), sizeof(SustainNode)};
    if (kind > u32(NodeKind::sustain))
        return fail("node %u has kind %u", index, kind);
    if (!aligned_inside("node %u lies outside the data", index, at, fixed_sizes[kind]))
        return false;
    switch (NodeKind(kind)) {
    case NodeKind::sound: {
        SoundNode node;
        std::memcpy(&node, data_ + at, sizeof node);
        if (node.curve >= curve_count_)
            return fail("node %u names distance curve %u of %u", index, node.curve, curve_count_);
        if (node.bus >= bus_count_)
            return fail("node %u names bus %u of %u", index, node.bus, bus_count_);
        return check_bindings(index, node.first_binding);
    }
    case NodeKind::random: {
        // The child count lies in the fixed part already checked. It is used to check the full
        // extent before any child is read.
        u32 children = word(at + 8);
        if (!aligned_inside("node %u lies outside the data", index, at,
                            sizeof(RandomNode) + u64(children) * 8))
            return false;
        for (u32 c = 0; c < children; ++c) {
            if (!check_node_index("child", index, word(at + sizeof(RandomNode) + 8 * u64(c))))
                return false;
        }
        return true;
    }
    case NodeKind::silence:
        return true;
    case NodeKind::switch_case:
        return check_switch(index, at);
    case NodeKind::sustain: {
        SustainNode node;
        std::memcpy(&node, data_ + at, sizeof node);
        // Start and end may be absent, marked by no_index, but a sustain must have a loop node.
        return (node.start_node == no_index || check_node_index("start", index, node.start_node)) &&
               check_node_index("loop", index, node.loop_node) &&
               (node.end_node == no_index || check_node_index("end", index, node.end_node));
    }
    }
    return true;
}

bool ProjectChecker::check_switch(u32 index, u64 at) {
    u32 cases = word(at + 8);
    // Condition data begins right after the case records, 8 bytes each, so with 3 cases it starts
    // 24 bytes past the fixed part. Offsets in the conditions count from here.
    u64 area = at + sizeof(SwitchNode) + 8 * u64(cases);
    if (!aligned_inside("node %u lies outside the data", index, at, area - at))
        return false;
    for (u32 c = 0; c < cases; ++c) {
        u64 record = at + sizeof(SwitchNode) + 8 * u64(c);
        if (!check_node_index("case", index, word(record)))
            return false;
        u32 set = word(record + 4);
        // A case without conditions has nothing further to check.
        if (set == no_index)
            continue;
        if (!aligned_inside("node %u's switch conditions lie outside the data", index, area + set,
                            4))
            return false;
        // A condition set is a group count followed by that many offsets, and each offset leads to
        // a group with its own count and conditions. Each count is checked to exist before it is
        // read.
        u32 groups = word(area + set);
        if (!aligned_inside("node %u's switch conditions lie outside the data", index,
                            area + set + 4, u64(groups) * 4))
            return false;
        for (u32 g = 0; g < groups; ++g) {
            u64 group = area + word(area + set + 4 + 4 * u64(g));
            // The order of the two tests matters: the second reads the group's count, which the
            // first has just shown to be inside.
            if (!aligned_inside("node %u's switch conditions lie outside the data", index, group,
                                4) ||
                !aligned_inside("node %u's switch conditions lie outside the data", index,
                                group + 4, u64(word(group)) * sizeof(SwitchCondition)))
                return false;
        }
    }
    return true;
}

bool ProjectChecker::check_bindings(u32 node, u32 first) {
    // Chains share their tails: each binding is walked once, and meeting one of the chain being
    // walked again is a loop.
    u32 walked = 0;
    u32 at = first;
    // Stops at the end of the chain or at a binding known to end. After a node with the chain 5, 2
    // has passed, a node starting at 7 that leads to 2 walks only 7.
    while (at != no_index && (at >= binding_room_ || binding_state_[at] != 2)) {
        if (at >= binding_room_)
            return fail("node %u's parameter binding %u lies outside the data", node, at);
        if (binding_state_[at] == 1)
            return fail("node %u's parameter bindings do not end", node);
        binding_state_[at] = 1;
        walked += 1;
        u64 record = u64(header_.binding_section) + u64(at) * binding_size;
        u32 keys = word(record + 16);
        if (keys == 0)
            return fail("parameter binding %u has no keys", at);
        if (!aligned_inside("parameter binding %u's keys lie outside the data", at,
                            u64(header_.binding_section) + word(record + 20),
                            u64(keys) * sizeof(CurveKey)))
            return false;
        at = word(record);
    }
    // Walks the same stretch again and marks it as ending. Counting the steps stops it just before
    // a shared tail that was already marked.
    for (u32 b = first; walked > 0;
         b = word(u64(header_.binding_section) + u64(b) * binding_size)) {
        binding_state_[b] = 2;
        walked -= 1;
    }
    return true;
}

// The node must be below the node count. The resulting offset is itself checked by check_node,
// which has to pass before the node's contents are read through it.
u64 ProjectChecker::node_offset(u32 node) const {
    return u64(header_.node_section) + word(u64(header_.node_section) + 4 + 4 * u64(node));
}

bool ProjectChecker::next_child(u32 node, u32& edge, u32& child) const {
    u64 at = node_offset(node);
    u32 kind = word(at);
    // A sustain's three edges are the words from byte 8 on. A switch counts as having none here,
    // since resolve defers it instead of following its cases at once.
    u32 edges = kind == u32(NodeKind::random)    ? word(at + 8)
                : kind == u32(NodeKind::sustain) ? 3u
                                                 : 0u;
    while (edge < edges) {
        child = kind == u32(NodeKind::random) ? word(at + sizeof(RandomNode) + 8 * u64(edge))
                                              : word(at + 8 + 4 * u64(edge));
        edge += 1;
        // An absent start or end node is stepped over, so no_index is never used as an index by
        // the walk.
        if (child != no_index)
            return true;
    }
    return false;
}

bool ProjectChecker::check_cycles() {
    // Random and sustain nodes resolve their children at once; a loop among them would never
    // end. A depth-first walk over those edges with an explicit stack finds one.
    PodArray<u8> state(scratch_);  // 0 unseen, 1 on the walk, 2 done
    PodArray<u32> stack(scratch_); // pairs: node, next edge
    if (!state.resize(node_count_))
        return fail("no memory to check the node graph");
    for (u8& seen : state)
        seen = 0;
    // Every node serves as a root unless an earlier walk reached it, so parts of the graph not
    // joined to each other are covered too.
    for (u32 root = 0; root < node_count_; ++root) {
        if (state[root] != 0)
            continue;
        state[root] = 1;
        stack.push_back(root);
        stack.push_back(0);
        while (!stack.empty()) {
            u32 node = stack[stack.size() - 2];
            u32 edge = stack[stack.size() - 1];
            u32 child = 0;
            bool more = next_child(node, edge, child);
            // The advanced edge is stored before a child is pushed, so the walk carries on with
            // the next child when it comes back to this node.
            stack[stack.size() - 1] = edge;
            if (!more) {
                state[node] = 2;
                stack.resize(stack.size() - 2);
                continue;
            }
            // A child still on the walk is an ancestor or the node itself, which makes a loop:
            // with 0 leading to 1 and 1 to 0, it shows at node 1. A finished child is only shared
            // and is passed over.
            if (state[child] == 1)
                return fail("node %u leads back to node %u through random or sustain nodes", node,
                            child);
            if (state[child] == 0) {
                state[child] = 1;
                u32 depth = stack.size();
                stack.push_back(child);
                stack.push_back(0);
                // A failed push shows only as a stack that did not grow by both values.
                if (stack.size() != depth + 2)
                    return fail("no memory to check the node graph");
            }
        }
    }
    return true;
}

template <class Check>
bool ProjectChecker::named_records(const char* what, u32 section, Check&& check) {
    u32 count = 0;
    if (!counted_section(what, section, sizeof(NamedOffset), count))
        return false;
    for (u32 i = 0; i < count; ++i) {
        u64 record = u64(section) + 4 + 8 * u64(i);
        // Lookups are binary searches: the names must ascend, each once.
        if (i > 0 && word(record - 8) >= word(record))
            return fail("the %s names are not in ascending order at record %u", what, i);
        // The callback gets the target's offset from the start of the data, not yet checked in any
        // way; testing it is the callback's task.
        if (!check(i, u64(section) + word(record + 4)))
            return false;
    }
    return true;
}

bool ProjectChecker::check_events() {
    return named_records("event", header_.event_section, [&](u32 i, u64 at) {
        const char* outside = "event %u lies outside the data";
        if (!aligned_inside(outside, i, at, sizeof(EventRecord)))
            return false;
        // The action count is read only after the fixed part is known to exist, and it then sizes
        // the second test.
        u32 actions = word(at + 12);
        if (!aligned_inside(outside, i, at, sizeof(EventRecord) + 4 * u64(actions)))
            return false;
        for (u32 a = 0; a < actions; ++a) {
            // Action offsets count from the event's own record, unlike event offsets, which count
            // from the section.
            u64 action = at + word(at + sizeof(EventRecord) + 4 * u64(a));
            if (!aligned_inside("an action of event %u lies outside the data", i, action,
                                sizeof(EventAction)))
                return false;
            u32 kind = word(action);
            u32 node = word(action + 8);
            // Every action selects or plays by its node, whatever it does with it.
            if (kind > u32(ActionKind::resume))
                return fail("action %u of event %u has kind %u", a, i, kind);
            if (node >= node_count_)
                return fail("action %u of event %u names node %u of %u", a, i, node, node_count_);
        }
        return true;
    });
}

bool ProjectChecker::check_environments() {
    return named_records("environment", header_.environment_section, [&](u32 i, u64 at) {
        return aligned_inside("environment %u lies outside the data", i, at, sizeof(Environment));
    });
}

} // namespace

// ok is set only when every check has passed; otherwise message describes the first fault, which
// includes running out of scratch memory. The scratch allocator serves the checker alone, and the
// result keeps nothing from it.
ProjectCheck validate_orvella_project(const void* data, u64 size, Allocator& scratch) {
    ProjectCheck result;
    ProjectChecker(static_cast<const u8*>(data), size, scratch, result).run();
    return result;
}

} // namespace korvalin
