// SceneGraphJobs: per-frame updates of units' scene graphs on the job system: one job over units
// whose graphs stand alone (kernel A), one over linked units (SceneGraph::update, reading the
// parent unit's worlds). Each unit leaves a 128-byte changed-node mask in the caller's mask array,
// which the World merges before reflecting changed nodes to the render side. The World runs
// kernel A in a job of its own, which also reflects the units nothing moves after it;
// update_standalone_graph is that kernel on one graph.
//
// Work is cut into batches of at least 20 items, about 20 batches, sizes a multiple of 4, so a
// short list runs inline on the calling thread.
//
// Owned by its World; the dispatcher's pool must outlive it. run and run_linked are called on the
// main thread and return when their job is done; meanwhile the caller must not touch the unit
// lists, the masks or any graph. No lock: each task owns its items' graphs and mask entries.
// Failure: none reported; a mask array that cannot grow leaves the job unrun.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/threads/job_dispatcher.h"
#include "renderer/twins/render_scene_graph.h"

namespace korvalin {

class SceneGraph;
class Unit;

// The changed-node masks of a frame's scene update: an array per unit list, indexed by the
// unit's position in that list.
struct SceneMasks {
    NodeMask* awake;
    NodeMask* physics;
    NodeMask* linked;
};

class SceneGraphJobs {
public:
    static constexpr BatchPolicy batch_policy{20, 20, 4};

    explicit SceneGraphJobs(const JobDispatcher& dispatcher);

    // Kernel A over every unit's graph (previous worlds saved when kept). The masks become
    // exactly as many entries as units raised to a multiple of 4; entry i is unit i's mask, and
    // the filler entries are left as they were (zero when new).
    void run(const Array<Unit*>& units, Array<NodeMask>& masks);
    // SceneGraph::update of each unit, OR-ed into the mask entry at the unit's linked index; the
    // masks must hold an entry for every linked index. Nothing when count is 0.
    void run_linked(Unit* const* units, u32 count, Array<NodeMask>* masks);

private:
    JobDispatcher dispatcher_;
    JobDecl update_job_;
    JobDecl update_linked_job_;
};

void scene_graph_update_job(const JobDecl* slice);
void scene_graph_update_linked_job(const JobDecl* slice);
// Kernel A on one graph, its previous worlds saved first when kept: the nodes it recomputed.
NodeMask update_standalone_graph(SceneGraph& graph);

} // namespace korvalin
