/*
 * Runs the scene graph kernels over lists of units as jobs, one graph per item. run handles
 * standalone graphs with kernel A and stores each mask at the unit's index in the list; run_linked
 * uses kernel B and stores it at the unit's linked list position. Parent graphs must be updated
 * before the units linked under them.
 */
#include "world/scene_graph_jobs.h"

#include "foundation/memory/scoped_temp_allocator.h"
#include "world/unit.h"

#include <cstring>

namespace korvalin {

NodeMask update_standalone_graph(SceneGraph& graph) {
    if (graph.previous_worlds)
        std::memcpy(graph.previous_worlds, graph.worlds, u64(graph.node_count) * sizeof(Matrix4x4));
    // Starts from zero because the kernel ORs into it.
    NodeMask mask = {};
    graph.update_world_transforms(mask.bytes);
    return mask;
}

SceneGraphJobs::SceneGraphJobs(const JobDispatcher& dispatcher) : dispatcher_(dispatcher) {
    update_job_.init("scene_graph_update_job");
    update_job_.set_function(scene_graph_update_job);
    update_linked_job_.init("scene_graph_update_linked_job");
    update_linked_job_.set_function(scene_graph_update_linked_job);
}

void SceneGraphJobs::run(const Array<Unit*>& units, Array<NodeMask>& masks) {
    u32 n = units.size();
    // Rounds up to a multiple of 4: 5 units give 8 items, 8 stay 8.
    u32 padded = (n + 3) & ~3u;
    if (padded > masks.capacity())
        masks.grow(padded);
    if (!masks.resize(padded) || padded == 0)
        return;
    // Null fillers make the item count a multiple of 4, as the batch sizes are.
    ScopedTempAllocator2048 temp(thread_temp_pool());
    auto* graphs =
        static_cast<SceneGraph**>(temp.allocate(u64(padded) * sizeof(SceneGraph*), 16).pointer);
    if (!graphs)
        return;
    for (u32 i = 0; i < padded; ++i)
        graphs[i] = i < n ? &units[i]->graph() : nullptr;
    update_job_.clear();
    update_job_.set_argument(0, graphs, sizeof(SceneGraph*), 0);
    update_job_.set_argument(1, masks.data(), sizeof(NodeMask), 1);
    update_job_.set_count(padded);
    // The graph list lives in temp, so the jobs must be done with it before this function returns.
    dispatcher_.run(update_job_, batch_policy);
}

void SceneGraphJobs::run_linked(Unit* const* units, u32 count, Array<NodeMask>* masks) {
    if (count == 0)
        return;
    update_linked_job_.clear();
    update_linked_job_.set_argument(0, const_cast<Unit**>(units), sizeof(Unit*), 0);
    // The whole array is passed, not a slice, because each item finds its mask by list position.
    update_linked_job_.set_argument(1, masks, 0, 3);
    update_linked_job_.set_count(count);
    dispatcher_.run(update_linked_job_, batch_policy);
}

void scene_graph_update_job(const JobDecl* slice) {
    SceneGraph** graphs = slice->argument<SceneGraph*>(0);
    NodeMask* masks = slice->argument<NodeMask>(1);
    for (u32 i = 0; i < slice->count; ++i) {
        // A null filler leaves its mask unwritten.
        if (graphs[i])
            masks[i] = update_standalone_graph(*graphs[i]);
    }
}

void scene_graph_update_linked_job(const JobDecl* slice) {
    Unit** units = slice->argument<Unit*>(0);
    NodeMask* masks = slice->argument<Array<NodeMask>>(1)->data();
    for (u32 i = 0; i < slice->count; ++i)
        units[i]->graph().update(masks[units[i]->list_positions().linked].bytes);
}

} // namespace korvalin
