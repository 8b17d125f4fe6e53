// Feeds arbitrary bytes to the sound project's validation, then reads everything the sound system
// follows in a project that passed: every bus and its parent, curve keys, every node's fields and
// the nodes and bindings it names, every event with its actions and every environment. A hole in
// the validation shows as a read outside the exact-size block.
#include "foundation/memory/memory_globals.h"
#include "sound/orvella_project.h"

#include <cstring>
#include <memory>

using namespace korvalin;

namespace {

// Every read below ends in this volatile, so the compiler cannot drop a load whose value nothing
// else uses.
volatile u64 sink;

void read_keys(const CurveKey* keys, u32 count) {
    for (u32 k = 0; k < count; ++k)
        sink = sink + u64(keys[k].position + keys[k].value);
}

// Children are read only as far as their kind and never descended into: the caller passes every
// index in turn, so each node gets its full read once and the depth of the graph costs no stack.
void read_node(const ProjectSections& project, u32 index) {
    switch (project.node_kind(index)) {
    case NodeKind::sound: {
        const SoundNode& node = project.node<SoundNode>(index);
        sink = sink + node.sound_id() + project.bus(node.bus).name;
        const DistanceCurve& curve = project.curve(node.curve);
        read_keys(project.curve_keys(curve), curve.key_count);
        // Bindings are chained by index and no_index ends the chain. The loop has no other bound,
        // so a chain that passed validation has to end.
        for (u32 b = node.first_binding; b != no_index; b = project.binding(b).next)
            read_keys(project.binding_keys(project.binding(b)), project.binding(b).key_count);
        break;
    }
    case NodeKind::random: {
        const RandomNode& node = project.node<RandomNode>(index);
        for (u32 c = 0; c < node.child_count; ++c)
            sink = sink + u32(project.node_kind(node.children()[c].node));
        break;
    }
    case NodeKind::silence:
        sink = sink + u64(project.node<SilenceNode>(index).duration);
        break;
    case NodeKind::switch_case: {
        const SwitchNode& node = project.node<SwitchNode>(index);
        for (u32 c = 0; c < node.case_count; ++c) {
            sink = sink + u32(project.node_kind(node.cases()[c].node));
            u32 set = node.cases()[c].condition_set;
            // no_index marks a case without conditions; used as an offset it would point far
            // outside the condition area.
            if (set == no_index)
                continue;
            // A set is a count followed by that many group offsets, which count from
            // condition_area() like the set's own, not from the set. With groups = {2, 16, 40},
            // the two groups start at condition_area() + 16 and + 40.
            const u32* groups = reinterpret_cast<const u32*>(node.condition_area() + set);
            for (u32 g = 0; g < groups[0]; ++g) {
                const u32* group =
                    reinterpret_cast<const u32*>(node.condition_area() + groups[1 + g]);
                // The group's first word is its condition count; the conditions follow directly
                // after it.
                const SwitchCondition* conditions =
                    reinterpret_cast<const SwitchCondition*>(group + 1);
                for (u32 k = 0; k < group[0]; ++k)
                    sink = sink + conditions[k].parameter + u64(conditions[k].value);
            }
        }
        break;
    }
    case NodeKind::sustain: {
        const SustainNode& node = project.node<SustainNode>(index);
        // Any of the three may be no_index, which must not reach node_kind().
        for (u32 child : {node.start_node, node.loop_node, node.end_node}) {
            if (child != no_index)
                sink = sink + u32(project.node_kind(child));
        }
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size > 1 << 20)
        return 0;
    // An exact-size block, aligned as the resource manager's.
    std::unique_ptr<u8[]> bytes(new u8[size ? size : 1]);
    std::memcpy(bytes.get(), data, size);
    // This has to come before the sections are used: the reads below follow the block's counts,
    // offsets and indices with almost no checks of their own.
    if (!validate_orvella_project(bytes.get(), size, default_allocator()).ok)
        return 0;
    ProjectSections project(reinterpret_cast<OrvellaProject*>(bytes.get()));
    for (u32 b = 0; b < project.bus_count(); ++b) {
        u32 parent = project.bus(b).parent;
        // A parent outside the bus range counts as none and adds 0, so it is compared with the
        // count before it is used as an index.
        sink = sink + project.find_bus(project.bus(b).name) +
               (parent < project.bus_count() ? project.bus(parent).name : 0);
    }
    for (u32 n = 0; n < project.node_count(); ++n)
        read_node(project, n);
    const u32* events = reinterpret_cast<const u32*>(project.events);
    // Word 0 is the count, then come two words per event with the id first: event 0 has its id at
    // word 1, event 1 at word 3. The lookup's result is used without a null test, so every listed
    // id must be found.
    for (u32 e = 0; e < events[0]; ++e) {
        const EventRecord* event = project.find_event(events[1 + 2 * e]);
        for (u32 a = 0; a < event->action_count; ++a) {
            sink = sink + u32(project.node_kind(event->action(a)->node));
        }
    }
    const u32* environments = reinterpret_cast<const u32*>(project.environments);
    // The environment table is walked with the same stride, and again each listed id must be
    // found.
    for (u32 e = 0; e < environments[0]; ++e)
        sink = sink + u64(project.find_environment(environments[1 + 2 * e])->decay_time);
    return 0;
}
