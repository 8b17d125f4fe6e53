// Feeds arbitrary bytes to the "flow" resource loader, which checks the graph. A graph it accepts
// is then walked the way owners walk it: every event fired, every node given an event argument,
// an input and a run, every variable looked up, over instance data of the size the graph names. A read outside the
// graph or its instance data is a fault.
#include "fuzz/fuzz_archive.h"
#include "script/flow/flow_instance.h"

#include <vector>

using namespace korvalin;

namespace {

volatile u64 sink;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    auto* graph = fuzz_load_resource<FlowResource>(data, size, load_flow_resource);
    if (!graph)
        return 0;
    const u8* bytes = graph->data;
    std::vector<u8> instance(graph->own_instance_size());
    std::memcpy(instance.data(), bytes + flow_word(bytes, flow_header_defaults), instance.size());
    // As every owner does: its own instance has no parent.
    std::memset(instance.data(), 0, sizeof(FlowInstanceHeader));
    FlowInstance context{bytes, instance.data(), nullptr, 0, flow_owner_level};
    u64 checksum = 0;
    u32 events = flow_word(bytes, flow_header_event_count);
    for (u32 i = 0; i < events; ++i)
        context.trigger_event(flow_word(bytes, flow_word(bytes, flow_header_event_table) + 8 * i));
    u32 nodes = flow_word(bytes, flow_header_node_count);
    // A physics event record with nothing that resolves: every argument slot is still written.
    alignas(8) static u8 record[8 + 80] = {80};
    for (u32 i = 0; i < nodes && i < 4096; ++i) {
        context.trigger_input_with_unit(i, 0, record + 8);
        context.trigger_input_with_unit(i, flow_raw_actor_argument, record + 8);
        context.trigger_input(i);
        context.run_node(i);
    }
    u32 variables = flow_word(bytes, flow_header_variable_count);
    for (u32 i = 0; i < variables; ++i) {
        FlowVariable variable = context.find_variable(
            flow_word(bytes, flow_word(bytes, flow_header_variable_table) + 12 * i));
        // A nil variable takes no bytes: its address may be the end of the instance data.
        if (variable.value && flow_value_size(variable.type) != 0)
            checksum += *static_cast<u8*>(variable.value) + variable.type;
    }
    sink = checksum;
    unload_flow_resource(nullptr, graph, fuzz_allocator(), nullptr);
    return 0;
}
