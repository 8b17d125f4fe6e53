/*
 * Turns named values into level and pitch changes and into node choices. ParameterPool::set edits
 * an event's linked list, make_evaluation_list copies that list into a small array, and
 * apply_bindings and choose_switch take their values from the array alone. A name can stand in the
 * array twice once the distance is added: bindings read the first, switch conditions the last.
 * choose_switch and choose_weighted advance the caller's random state, so the order of calls
 * affects the results.
 */
#include "sound/parameters.h"

#include "foundation/log.h"
#include "foundation/text/id_hash.h"

#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

// Copies the bytes because reading a u32 through a float pointer is undefined behaviour; the bits
// 0x3F800000 come back as 1.0.
f32 as_float(u32 bits) {
    f32 value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Any comparison with a NaN counts as equal.
bool differs(f32 a, f32 b) {
    return a < b || a > b;
}

const EvaluationList::Pair* first_pair(const EvaluationList& list, u32 name) {
    for (u32 i = 0; i < list.count; ++i) {
        if (list.pairs[i].name == name)
            return &list.pairs[i];
    }
    return nullptr;
}

const EvaluationList::Pair* last_pair(const EvaluationList& list, u32 name) {
    for (u32 i = list.count; i > 0; --i) {
        if (list.pairs[i - 1].name == name)
            return &list.pairs[i - 1];
    }
    return nullptr;
}

bool condition_holds(const SwitchCondition& condition, const EvaluationList& list) {
    // The last value wins: a script's "distance" overrides the system's for conditions.
    const EvaluationList::Pair* pair = last_pair(list, condition.parameter);
    // A parameter missing from the list fails every operator, not_equal included.
    if (!pair)
        return false;
    f32 x = as_float(pair->value);
    f32 y = condition.value;
    // largest_float counts as having no value, so it too fails even not_equal.
    if (x == largest_float)
        return false;
    switch (ConditionOperator(condition.op)) {
    case ConditionOperator::equal:
        return x == y;
    case ConditionOperator::not_equal:
        return x != y;
    case ConditionOperator::less:
        return x < y;
    case ConditionOperator::less_equal:
        return x <= y;
    case ConditionOperator::greater:
        return x > y;
    case ConditionOperator::greater_equal:
        return x >= y;
    }
    return false;
}

// A set holds when any of its groups holds; a group when all its conditions hold.
bool condition_set_holds(const u8* area, u32 set, const EvaluationList& list) {
    // At set lies a group count, then one offset per group, counted from area and not from set.
    // With set = 16 and two groups, the count is at 16 and the offsets at 20 and 24. Each group is
    // a condition count followed directly by its conditions.
    u32 groups;
    std::memcpy(&groups, area + set, sizeof groups);
    for (u32 g = 0; g < groups; ++g) {
        u32 group_offset;
        std::memcpy(&group_offset, area + set + 4 + 4 * g, sizeof group_offset);
        const u8* group = area + group_offset;
        u32 conditions;
        std::memcpy(&conditions, group, sizeof conditions);
        const auto* condition = reinterpret_cast<const SwitchCondition*>(group + 4);
        // Starting from true lets a group without conditions hold, while a set without groups
        // never does.
        bool all = true;
        for (u32 c = 0; c < conditions && all; ++c)
            all = condition_holds(condition[c], list);
        if (all)
            return true;
    }
    return false;
}

} // namespace

bool ParameterPool::set(u32& head, u32 name, u32 bits) {
    u32 entry = head;
    while (entry != no_index && entries[entry].name != name)
        entry = entries[entry].next;
    if (entry == no_index) {
        if (free_head != no_index) {
            entry = free_head;
            // Free entries are chained through next, so free_head must move on before the entry is
            // overwritten below.
            free_head = entries[entry].next;
        } else if (used < capacity) {
            entry = used++;
        } else {
            log_info("[Orvella]", "All %u parameter entries are in use; parameter %s is not set.",
                     capacity, IdHash32::to_string(IdHash32(name)));
            return false;
        }
        // The entry is linked in with value 0 before the comparison, so setting a new name to 0
        // adds it to the list but still returns false.
        entries[entry] = {name, 0, head};
        head = entry;
    }
    if (!differs(as_float(entries[entry].value), as_float(bits)))
        return false;
    entries[entry].value = bits;
    return true;
}

u32 distance_parameter() {
    static const u32 name = IdHash32("distance").id;
    return name;
}

EvaluationList make_evaluation_list(const ParameterPool& pool, u32 head, bool with_distance,
                                    f32 distance) {
    EvaluationList list;
    if (with_distance) {
        u32 bits;
        std::memcpy(&bits, &distance, sizeof bits);
        list.pairs[list.count++] = {distance_parameter(), bits};
    }
    // The distance takes one of the 16 places, which leaves 15 for the event. Entries are newest
    // first, so the oldest ones are cut off.
    for (u32 entry = head; entry != no_index && list.count < EvaluationList::capacity;
         entry = pool.entries[entry].next)
        list.pairs[list.count++] = {pool.entries[entry].name, pool.entries[entry].value};
    return list;
}

f32 evaluate_curve(const CurveKey* keys, u32 count, f32 x) {
    if (x <= keys[0].position)
        return keys[0].value;
    if (x >= keys[count - 1].position)
        return keys[count - 1].value;
    // Starts at the last segment, so the loop only has to test the earlier ones; with two keys it
    // does not run at all. If two sorted keys share position 5, x = 5 falls to the segment ending
    // there, so a zero-width segment is not picked for the division below.
    u32 i = count - 2;
    for (u32 j = 0; j + 2 < count; ++j) {
        if (keys[j].position <= x && x <= keys[j + 1].position) {
            i = j;
            break;
        }
    }
    // At either end the missing neighbour is replaced by the end key itself. For keys (0, 0), (10,
    // 10), (20, 0) and x = 5, the four values are 0, 0, 10, 0 and s is 0.5, which gives 5 + 0.625
    // = 5.625.
    f32 p0 = keys[i > 0 ? i - 1 : 0].value;
    f32 p1 = keys[i].value;
    f32 p2 = keys[i + 1].value;
    f32 p3 = keys[i + 2 < count ? i + 2 : count - 1].value;
    f32 s = (x - keys[i].position) / (keys[i + 1].position - keys[i].position);
    f32 s2 = s * s;
    f32 s3 = s2 * s;
    return (2 * s3 - 3 * s2 + 1) * p1 + (s3 - 2 * s2 + s) * (p2 - p0) * 0.5f +
           (-2 * s3 + 3 * s2) * p2 + (s3 - s2) * (p3 - p1) * 0.5f;
}

BindingResult apply_bindings(const ProjectSections& project, u32 first,
                             const EvaluationList& list) {
    static const u32 volume = IdHash32("volume").id;
    static const u32 volume_percent = IdHash32("volume_percent").id;
    static const u32 pitch = IdHash32("pitch").id;
    BindingResult result;
    for (u32 b = first; b != no_index; b = project.binding(b).next) {
        const ParameterBinding& binding = project.binding(b);
        // The first value wins: the system's "distance" leads the list when the chain uses it.
        const EvaluationList::Pair* pair = first_pair(list, binding.parameter);
        if (!pair)
            continue;
        // Key positions are fractions of input_range: a value of 50 with a range of 100 reads the
        // curve at 0.5.
        f32 v = evaluate_curve(project.binding_keys(binding), binding.key_count,
                               as_float(pair->value) / binding.input_range);
        if (binding.target == volume) {
            result.db += v;
        } else if (binding.target == volume_percent) {
            // A change of 0 gives 0 dB, 100 about +3 dB and -50 about -3 dB. From -100 down the
            // logarithm has no finite result, so -100 dB is used. The floor applies to each
            // binding, not to the sum.
            f32 d = v > -100.0f ? 10.0f * std::log10((v + 100.0f) * 0.01f) : -100.0f;
            result.db += d <= -100.0f ? -100.0f : d;
        } else if (binding.target == pitch) {
            result.cents += v;
        }
    }
    return result;
}

f64 next_random(u32& state) {
    // The unsigned product and sum wrap modulo 2^32, which is part of the generator. State 0
    // becomes 1013904223 and yields about 0.236.
    state = state * 1664525u + 1013904223u;
    return f64(state) * (1.0 / 4294967296.0);
}

u32 choose_switch(u32& random_state, const SwitchNode& node, const EvaluationList& list) {
    // One draw for the whole walk: the k-th candidate wins when 1/(k+1) < r <= 1/k.
    f64 r = next_random(random_state);
    u32 conditional = 0;
    u32 defaults = 0;
    u32 result = no_index;
    const u8* area = node.condition_area();
    for (u32 c = 0; c < node.case_count; ++c) {
        const SwitchCase& entry = node.cases()[c];
        if (entry.condition_set == no_index) {
            defaults += 1;
            // Defaults count only until a conditional case has held; the first one that holds
            // always passes its test, since r is below 1, and replaces the default.
            if (conditional == 0 && r <= 1.0 / defaults)
                result = entry.node;
        } else if (condition_set_holds(area, entry.condition_set, list)) {
            conditional += 1;
            // A later candidate overwrites an earlier one. With three that hold and r = 0.4, the
            // first passes 1, the second passes 1/2 and the third fails 1/3, so the second wins.
            if (r <= 1.0 / conditional)
                result = entry.node;
        }
    }
    return result;
}

u32 choose_weighted(u32& random_state, RandomNode& node) {
    u32 n = node.child_count;
    if (n == 0)
        return no_index;
    const RandomChild* children = node.children();
    // Child 0 is the result when no running sum exceeds the target, as with a lone child that mode
    // 1 skips.
    u32 chosen = 0;
    f32 sum = 0.0f;
    // A previous index outside the children means there is nothing to exclude, so the plain
    // weighted pick below is used.
    if (node.mode == 1 && node.previous < n) {
        // The excluded child's weight leaves the range, so weight_sum must equal the sum of the
        // weights. With weights 1, 2, 1, previous = 1 and a draw of 0.6, the target is 1.2; child
        // 0 reaches 1, child 1 is skipped and child 2 reaches 2 and wins.
        f32 target =
            f32(next_random(random_state)) * (node.weight_sum - children[node.previous].weight);
        for (u32 i = 0; i < n; ++i) {
            if (i == node.previous)
                continue;
            sum += children[i].weight;
            if (sum > target) {
                chosen = i;
                break;
            }
        }
    } else {
        f32 target = f32(next_random(random_state)) * node.weight_sum;
        for (u32 i = 0; i < n; ++i) {
            sum += children[i].weight;
            // The strict comparison keeps a child of weight 0 from being picked here, even when
            // the target is 0.
            if (sum > target) {
                chosen = i;
                break;
            }
        }
    }
    // Stored in either mode, so the node must be writable and its next pick can depend on this
    // one.
    node.previous = chosen;
    return children[chosen].node;
}

} // namespace korvalin
