/*
 * Plays clips through instance handles and lets instances of one clip that run close in time share
 * a single decoding state and pose. play joins or creates a shared evaluation, and the time
 * setters only record wishes on the instance. update then splits off members that jumped or
 * drifted, merges the remaining wishes into one target per evaluation, runs the evaluation job
 * alongside the caller's task, and writes times and loops back. Poses and events are read from the
 * shared evaluation between updates. A shared evaluation lives as long as it has members.
 */
#include "animation/animation_player.h"

#include "animation/animation_resource.h"
#include "foundation/fatal_error.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/threads/job_dispatcher.h"

#include <atomic>
#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

// About twenty batches of at least ten evaluations: a frame with few evaluations runs them in one.
constexpr BatchPolicy player_batches{20, 10, 1};

// What the members of one shared evaluation ask of this frame.
struct Aggregate {
    // The largest bone count a member asks for, so the shared pose serves them all.
    u32 bones;
    u8 jump;
    f64 jump_time;
    f64 target;
    // Index into the frame's items and results, which differs from the slot because unflagged
    // evaluations get no item.
    u32 item;
};

void run_task(const AnimationTask* task) {
    if (task && task->function)
        task->function(task->context[0], task->context[1]);
}

[[noreturn]] void out_of_memory(const char* what) {
    show_fatal_error("Out of memory for the animation player's %s", what);
}

} // namespace

AnimationPlayer::AnimationPlayer(JobDispatcher& jobs, Allocator& backing)
    : allocator_("animation_player", backing), instances_(allocator_), shared_(allocator_),
      clips_(allocator_), jobs_(&jobs) {
    job_.init("animation_player_job");
    job_.set_function(animation_player_job);
}

AnimationPlayer::~AnimationPlayer() {
    // The records hold plain pointers, so pose and evaluation have to be freed here by hand.
    for (SharedEvaluation& shared : shared_.records()) {
        delete_object(allocator_, shared.pose);
        AnimationEvaluation::destroy(allocator_, shared.evaluation);
    }
}

u32 AnimationPlayer::new_shared_evaluation() {
    u32 handle = shared_.allocate();
    if (handle == invalid_handle)
        out_of_memory("shared evaluations");
    return handle;
}

void AnimationPlayer::free_shared_evaluation(u32 handle) {
    SharedEvaluation& shared = shared_[handle];
    ClipList* list = clips_.get(shared.clip);
    for (u32 i = 0; list && i < list->size(); ++i) {
        if ((*list)[i] != handle)
            continue;
        // Later evaluations keep their order: newcomers prefer the earliest on equal distances.
        for (u32 j = i + 1; j < list->size(); ++j)
            (*list)[j - 1] = (*list)[j];
        list->resize(list->size() - 1);
        break;
    }
    // A clip without evaluations keeps no entry, so no empty list or stale clip pointer stays
    // behind as a key.
    if (list && list->empty())
        clips_.erase(shared.clip);
    delete_object(allocator_, shared.pose);
    AnimationEvaluation::destroy(allocator_, shared.evaluation);
    shared_.release(handle);
}

void AnimationPlayer::append_to_clip(const AnimationResource* clip, u32 shared) {
    ClipList* list = clips_.get_or_insert(clip);
    u32 before = list ? list->size() : 0;
    if (list)
        list->push_back(shared);
    // An unchanged size is how a failed push_back shows itself.
    if (!list || list->size() == before)
        out_of_memory("clip lists");
}

u32 AnimationPlayer::acquire_evaluation(const AnimationResource* clip, bool looping, f64 from,
                                        f64 to, f64 start_time, void* user, u8 evaluate) {
    if (const ClipList* list = clips_.get(clip)) {
        u32 best = invalid_handle;
        f64 best_distance = 0.0;
        for (u32 handle : *list) {
            const SharedEvaluation& shared = shared_[handle];
            // Both bounds are exclusive. play passes 0 and max_start_time, so a max_start_time of
            // 0 leaves nothing to join, and an evaluation still at time 0 is not joined either.
            if (shared.looping != u8(looping) || !(shared.time > from && shared.time < to))
                continue;
            f64 distance = std::fabs(shared.time - to);
            // The one nearest to the upper bound wins: for a bound of 0.5 and times 0.1, 0.4 and
            // 0.6 it is 0.4. The strict comparison keeps the earliest in the list on a tie.
            if (best == invalid_handle || distance < best_distance) {
                best = handle;
                best_distance = distance;
            }
        }
        if (best != invalid_handle) {
            SharedEvaluation& shared = shared_[best];
            ++shared.references;
            // Flags are merged, so a newcomer cannot switch off evaluation for the members already
            // there. The user pointer stays the creator's.
            shared.evaluate |= evaluate;
            return best;
        }
    }

    u32 handle = new_shared_evaluation();
    SharedEvaluation& shared = shared_[handle];
    shared.references = 1;
    shared.clip = clip;
    // The initial keys begin where the markers end; this address is kept for every later restart.
    shared.stream_start = reinterpret_cast<const u8*>(clip->markers().end);
    shared.bone_count = clip->bone_count;
    shared.length = clip->length;
    shared.looping = u8(looping);
    shared.evaluation = AnimationEvaluation::create(allocator_, clip->bone_count);
    shared.pose = make_object<PoseBuffer>(allocator_, allocator_, clip->bone_count);
    // The count is compared too, since a pose buffer can exist without having reached its size.
    if (!shared.evaluation || !shared.pose || shared.pose->count != clip->bone_count)
        out_of_memory("evaluations");
    shared.cursor = shared.evaluation->start(shared.stream_start);
    shared.time = start_time;
    shared.user = user;
    shared.evaluate = evaluate;
    append_to_clip(clip, handle);
    return handle;
}

u32 AnimationPlayer::play(const AnimationResource* clip, bool looping,
                          const AnimationPlaybackParameters* parameters, void* user, u8 evaluate) {
    if (!clip)
        return invalid_handle;
    // Without parameters an instance shares nothing and keeps its own clock.
    AnimationPlaybackParameters own =
        parameters ? *parameters : AnimationPlaybackParameters{0.0f, 0.0f, 1.0f};
    u32 shared = acquire_evaluation(clip, looping, 0.0, own.max_start_time, 0.0, user, evaluate);
    u32 handle = instances_.allocate();
    if (handle == invalid_handle)
        out_of_memory("instances");
    AnimationPlayerInstance& instance = instances_[handle];
    instance.bone_count = clip->bone_count;
    instance.max_start_time = own.max_start_time;
    instance.max_drift = own.max_drift;
    instance.clock_fidelity = own.clock_fidelity;
    instance.shared = shared;
    instance.user = user;
    return handle;
}

void AnimationPlayer::stop(u32 instance) {
    if (!instances_.contains(instance))
        return;
    // Read before the release, after which the instance record is gone.
    u32 shared = instances_[instance].shared;
    instances_.release(instance);
    if (--shared_[shared].references == 0)
        free_shared_evaluation(shared);
}

void AnimationPlayer::add_time(u32 instance, f32 step) {
    // Steps add up until an update evaluates the instance: two steps of 0.02 spent unflagged move
    // it by 0.04 later.
    if (instances_.contains(instance))
        instances_[instance].pending_step += step;
}

// Takes effect in the next update that evaluates the instance. A pending step is kept and added on
// top: set_time 2.0 with a step of 0.5 jumps to 2.0, then plays to 2.5, and only that last stretch
// yields root motion.
void AnimationPlayer::set_time(u32 instance, f64 time) {
    if (!instances_.contains(instance))
        return;
    AnimationPlayerInstance& record = instances_[instance];
    record.time = time;
    record.jump_time = time;
    record.jump = 1;
}

void AnimationPlayer::set_time_and_loops(u32 instance, f64 time, u32 loops) {
    if (!instances_.contains(instance))
        return;
    set_time(instance, time);
    instances_[instance].loops = loops;
}

AnimationTimeAndLoops AnimationPlayer::time_and_loops(u32 instance) const {
    if (!instances_.contains(instance))
        return {0.0, 0};
    const AnimationPlayerInstance& record = instances_[instance];
    // The time is the shared evaluation's, the one the pose was sampled at, while loops are
    // counted per instance.
    return {shared_[record.shared].time, record.loops};
}

void AnimationPlayer::set_bone_count(u32 instance, u32 bone_count) {
    // May exceed the clip's bones; update clamps it when it builds the item.
    if (instances_.contains(instance))
        instances_[instance].bone_count = bone_count;
}

void AnimationPlayer::mark_for_evaluation(u32 instance, u8 flag) {
    // The flag sits on the shared evaluation, so marking one instance marks all that share with
    // it.
    if (instances_.contains(instance))
        shared_[instances_[instance].shared].evaluate |= flag;
}

u8 AnimationPlayer::evaluate_flag(u32 instance) const {
    return instances_.contains(instance) ? shared_[instances_[instance].shared].evaluate : 0;
}

bool AnimationPlayer::shares_evaluation(u32 instance) const {
    return instances_.contains(instance) && shared_[instances_[instance].shared].references > 1;
}

void AnimationPlayer::set_all_evaluate_flags(u8 flag) {
    // Overwrites where mark_for_evaluation merges, so 0 clears every flag. update itself never
    // clears them.
    for (SharedEvaluation& shared : shared_.records())
        shared.evaluate = flag;
}

PoseView AnimationPlayer::pose(u32 instance) const {
    if (!instances_.contains(instance))
        return {0, nullptr, nullptr};
    // The arrays are those of the shared evaluation, seen by every member; bone 0 holds root
    // motion instead of a pose.
    return shared_[instances_[instance].shared].pose->view();
}

AnimationEvents AnimationPlayer::take_events(u32 instance) {
    if (!instances_.contains(instance))
        return {nullptr, 0};
    AnimationEvaluation& evaluation = *shared_[instances_[instance].shared].evaluation;
    // Blenders in different batches of one job may share this evaluation: the exchange gives its
    // events to exactly one of them. Nothing writes the events while blenders take them.
    // Most frames pass no event: a look leaves the count's line shared rather than owned.
    std::atomic_ref<u32> events(evaluation.event_count);
    u32 count = events.load(std::memory_order_relaxed) != 0
                    ? events.exchange(0, std::memory_order_relaxed)
                    : 0;
    // The ids stay in the evaluation's own array, so they have to be read before the next update
    // decodes over them.
    return {evaluation.events, count};
}

const AnimationPlayerInstance* AnimationPlayer::instance(u32 handle) const {
    return instances_.contains(handle) ? &instances_[handle] : nullptr;
}

// Gives the instance an evaluation of its own that continues from the same point of the stream.
// The caller makes sure the handle is valid and the evaluation has more than one member, so the
// original is never left without any.
void AnimationPlayer::split(u32 instance) {
    u32 from = instances_[instance].shared;
    u32 handle = new_shared_evaluation();
    // The allocation may have moved the records: take both afresh.
    SharedEvaluation& copy = shared_[handle];
    SharedEvaluation& original = shared_[from];
    // Carries over cursor, time, clip and flags. The two owned pointers are shared for a moment
    // and are replaced below before anything could free them twice.
    copy = original;
    copy.references = 1;
    --original.references;
    copy.evaluation = AnimationEvaluation::create(allocator_, original.bone_count);
    copy.pose = make_object<PoseBuffer>(allocator_, allocator_, original.bone_count);
    if (!copy.evaluation || !copy.pose || !copy.pose->copy_from(*original.pose))
        out_of_memory("evaluations");
    // Needed for the copied cursor to be right: it fits only windows that have decoded the stream
    // up to that point. Events not yet taken now exist in both evaluations.
    copy.evaluation->copy_from(*original.evaluation);
    instances_[instance].shared = handle;
    append_to_clip(copy.clip, handle);
}

void AnimationPlayer::update(const AnimationTask* task) {
    // Every shared evaluation has a member, so without instances there is nothing to evaluate, but
    // the task still has to run.
    if (instances_.size() == 0) {
        run_task(task);
        return;
    }

    for (u32 slot = 0; slot < instances_.size(); ++slot) {
        const AnimationPlayerInstance& instance = instances_.records()[slot];
        // Looked up afresh for each instance, because an earlier split may have moved the records
        // or lowered the count. When both members of a pair have drifted, the first is split off
        // and the second, now alone, stays. With max_drift 0.1, an instance at 1.25 on an
        // evaluation at 1.0 is split.
        const SharedEvaluation& shared = shared_[instance.shared];
        if (shared.references > 1 &&
            (instance.jump || std::fabs(f32(shared.time - instance.time)) > instance.max_drift))
            split(instances_.handle_at(slot));
    }

    ScopedTempAllocator temp(thread_temp_pool());
    // Sized after the split pass, which adds slots. From here to the write-back, slots and
    // evaluate flags must stay as they are, since both loops find their results through them; that
    // binds the task as well.
    PodArray<Aggregate> aggregates(temp);
    if (!aggregates.resize(shared_.size()))
        out_of_memory("frame");
    std::memset(static_cast<void*>(aggregates.data()), 0, u64(shared_.size()) * sizeof(Aggregate));
    for (AnimationPlayerInstance& instance : instances_.records()) {
        const SharedEvaluation& shared = shared_[instance.shared];
        if (!shared.evaluate)
            continue;
        Aggregate& aggregate = aggregates[shared_.slot(instance.shared)];
        if (instance.bone_count > aggregate.bones)
            aggregate.bones = instance.bone_count;
        if (!instance.jump) {
            // Each member proposes the shared time plus its step, pulled a tenth of the way
            // toward its own time; the target is their average.
            f64 proposal =
                (instance.time - shared.time) * f64(0.1f) + instance.pending_step + shared.time;
            // Two members of an evaluation at 1.0, both stepping 0.02, one at 1.0 and one at 1.5
            // on its own clock, propose 1.02 and 1.07, so the target is 1.045. Negative proposals
            // count as 0.
            aggregate.target += (proposal > 0.0 ? proposal : 0.0) / shared.references;
            instance.time += instance.pending_step;
        } else {
            // Alone on its evaluation since the split pass.
            aggregate.jump = 1;
            // The jump time excludes the step and the target includes it, which lets the job place
            // the evaluation first and then play the step.
            aggregate.jump_time = instance.jump_time;
            instance.time += instance.pending_step;
            aggregate.target = instance.time;
        }
    }

    PodArray<AnimationPlayerJobItem> items(temp);
    PodArray<AnimationPlayerJobResult> results(temp);
    u32 flagged = 0;
    // Counted beforehand so that both arrays get their final size once, before the job is handed
    // pointers into them.
    for (const SharedEvaluation& shared : shared_.records())
        flagged += shared.evaluate ? 1 : 0;
    if (!items.resize(flagged) || !results.resize(flagged))
        out_of_memory("frame");
    u32 count = 0;
    for (u32 slot = 0; slot < shared_.size(); ++slot) {
        SharedEvaluation& shared = shared_.records()[slot];
        if (!shared.evaluate)
            continue;
        Aggregate& aggregate = aggregates[slot];
        aggregate.item = count;
        items[count++] = {aggregate.target,
                          shared.length,
                          aggregate.bones < shared.bone_count ? aggregate.bones : shared.bone_count,
                          shared.cursor,
                          shared.stream_start,
                          shared.pose->rotations,
                          shared.pose->positions,
                          shared.evaluation,
                          f32(aggregate.jump_time),
                          aggregate.jump,
                          shared.looping};
    }

    JobId job = no_job;
    if (count != 0) {
        // A copy, so job_ remains a reusable template without this frame's arguments.
        JobDecl declaration = job_;
        declaration.set_argument(0, items.data(), sizeof(AnimationPlayerJobItem), 0);
        declaration.set_argument(1, results.data(), sizeof(AnimationPlayerJobResult), 0);
        declaration.set_count(count);
        // A lone batch may run here at once only when there is no task to overlap it with.
        bool task_waits = task && task->function;
        job = jobs_->start(declaration, player_batches, !task_waits);
    }
    // Runs on this thread while the batches work, and also when nothing was flagged. The wait
    // comes after it and has to precede any use of the results, and the temporary arrays must
    // outlive it.
    run_task(task);
    if (job != no_job)
        jobs_->wait(job);

    for (u32 slot = 0; slot < shared_.size(); ++slot) {
        SharedEvaluation& shared = shared_.records()[slot];
        if (!shared.evaluate)
            continue;
        const AnimationPlayerJobResult& result = results[aggregates[slot].item];
        shared.cursor = result.cursor;
        shared.time = result.time;
    }
    for (AnimationPlayerInstance& instance : instances_.records()) {
        const SharedEvaluation& shared = shared_[instance.shared];
        if (!shared.evaluate)
            continue;
        const AnimationPlayerJobResult& result =
            results[aggregates[shared_.slot(instance.shared)].item];
        for (u32 wrap = 0; wrap < result.wraps; ++wrap) {
            ++instance.loops;
            // The instance's clock loses a length together with the shared one, which keeps their
            // distance. With length 2, a shared time of 2.05 becomes 0.05 and a member at 1.98
            // goes to -0.02, still 0.07 behind.
            instance.time -= shared.length;
        }
        f32 s = instance.clock_fidelity;
        f32 p = instance.pending_step;
        // Nudges a member's clock toward the shared time. A fidelity of 1 allows no correction,
        // and a clock that made no step is left where it is.
        if (shared.references > 1 && s != 1.0f && p != 0.0f) {
            // Over the frame the member's clock moves between s and 1/s times its own step.
            f32 low = -(1.0f - s) * p;
            // With s = 0.5 and p = 0.04 the correction lies between -0.02 and 0.04, so the whole
            // step is 0.02 to 0.08. For s = 0 the clock may catch up without limit but not run
            // against its step.
            f32 high = s > 0.0f ? (1.0f - s) * p / s : std::copysign(INFINITY, p);
            // A backward step turns the bounds round: p = -0.04 gives low 0.02 and high -0.04.
            if (low > high) {
                f32 swap = low;
                low = high;
                high = swap;
            }
            f32 d = f32(shared.time - instance.time);
            instance.time += d < low ? low : d > high ? high : d;
        }
        // Reached only for evaluated instances; the others keep their step and jump for a later
        // update.
        instance.pending_step = 0.0f;
        instance.jump = 0;
    }
}

// Checks the links between the three tables: listed handles exist and belong to their clip, and
// reference counts match the instances pointing at each evaluation. It walks all instances once
// per evaluation, so its cost grows with the product of the two.
bool AnimationPlayer::verify() const {
    if (!instances_.verify() || !shared_.verify())
        return false;
    u32 listed = 0;
    for (const auto& entry : clips_) {
        for (u32 handle : entry.value) {
            if (!shared_.contains(handle) || shared_[handle].clip != entry.key)
                return false;
            ++listed;
        }
    }
    // An evaluation left out of the clip lists makes the sum fall short.
    if (listed != shared_.size())
        return false;
    for (u32 slot = 0; slot < shared_.size(); ++slot) {
        u32 members = 0;
        u32 handle = shared_.handle_at(slot);
        for (const AnimationPlayerInstance& instance : instances_.records())
            members += instance.shared == handle ? 1 : 0;
        // An evaluation without members fails even if its count agrees, as stop should have freed
        // it.
        if (members != shared_.records()[slot].references || members == 0)
            return false;
    }
    return true;
}

} // namespace korvalin
