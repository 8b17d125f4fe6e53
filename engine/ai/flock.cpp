/*
 * Moves a crowd of agents that steer towards goals while avoiding one another. update turns each
 * goal into a preferred velocity, refreshes the neighbour slots while pushing overlapping agents
 * apart, and has a job pick velocities from random candidates. It then moves the agents, fits them
 * to the navigation mesh or to z = 0, and derives velocity from the distance covered. The job sees
 * neighbours only through the copies in each agent's slots, so update_neighbours must run before
 * it. Removing an agent only marks it, so indices held in slots and goals stay valid.
 */
#include "ai/flock.h"

#include "ai/navigation_mesh.h"
#include "foundation/math/math_values.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/threads/job_dispatcher.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace korvalin {

using math::add;
using math::dot;
using math::scale;
using math::subtract;

namespace {

constexpr u32 bucket_count = 50;
constexpr u32 candidate_count = 20;
constexpr BatchPolicy avoid_policy{20, 10, 1};

// Cells of the neighbour hash sit half a cell apart on alternate passes. One flag for every
// flock: only the main thread runs the pass.
bool shifted_cells = false;

u32 next_random(u32 state) {
    return state * 1664525u + 1013904223u;
}

// v / |v| when |v| is at least 1e-4, else zero.
Vector3 direction(const Vector3& v) {
    f32 l = std::sqrt(dot(v, v));
    // Written as a negated test so that a length that is not a number also gives zero.
    if (!(double(l) >= 1e-4))
        return {0, 0, 0};
    return scale(v, 1.0f / l);
}

f32 distance_squared(const Vector3& a, const Vector3& b) {
    Vector3 d = subtract(a, b);
    return dot(d, d);
}

// The hash cell of one coordinate; positions beyond the integer range share cell 0.
i32 cell(f32 coordinate, f32 shift) {
    // Cells are 10 units wide and the cast drops the fraction: 27 falls in cell 2, or in cell 3
    // with a shift of 0.5.
    f32 c = coordinate * 0.1f + shift;
    return c > -2147483648.0f && c < 2147483648.0f ? i32(c) : 0;
}

void avoid_rvo(const JobDecl* slice) {
    select_rvo_velocities(slice->count, slice->argument<FlockAgent>(0), *slice->argument<u32>(1));
}

// Gives 1 for equal vectors and drops for too slow and too fast alike: preferred (2, 0, 0) scores
// 0.5 against both (1, 0, 0) and (4, 0, 0).
f32 alignment(const Vector3& preferred, const Vector3& candidate) {
    f32 scale_squared = std::max(dot(preferred, preferred), dot(candidate, candidate));
    return scale_squared == 0 ? 0 : dot(preferred, candidate) / scale_squared;
}

} // namespace

Flock::Flock(Allocator& backing, JobDispatcher& jobs_)
    : allocator("flock", backing), agents(allocator), paths(allocator), jobs(&jobs_) {
    avoid_job.init("avoid_rvo");
    avoid_job.set_function(avoid_rvo);
}

u32 Flock::add_agent(const Vector3& position, f32 radius, f32 max_speed) {
    FlockAgent agent{};
    agent.radius = radius;
    agent.max_speed = max_speed;
    agent.position = position;
    agent.facing = {1, 0, 0};
    agent.up = {0, 0, 1};
    agent.goal = GOAL_HOLD;
    if (navigation_mesh) {
        i32 polygon = navigation_mesh->find_polygon(position);
        agent.polygon = polygon < 0 ? 0 : u32(polygon);
    }
    u32 index = agents.size();
    agents.push_back(agent);
    return index;
}

void Flock::remove_agent(u32 agent) {
    if (has_agent(agent))
        agents[agent].goal = GOAL_REMOVED;
}

void Flock::hold(u32 agent) {
    if (!has_agent(agent))
        return;
    agents[agent].goal = GOAL_HOLD;
    std::memset(agents[agent].goal_data, 0, sizeof agents[agent].goal_data);
}

void Flock::go_to(u32 agent, const Vector3& target) {
    if (!has_agent(agent))
        return;
    agents[agent].goal = GOAL_GO_TO;
    // goal_data holds the raw bits of the target here but indices for the follow goals, so it can
    // be read only in the way agent.goal says.
    std::memcpy(agents[agent].goal_data, &target, sizeof target);
}

void Flock::follow(u32 agent, u32 leader) {
    if (!has_agent(agent))
        return;
    if (!has_agent(leader))
        return hold(agent);
    agents[agent].goal = GOAL_FOLLOW;
    agents[agent].goal_data[0] = leader;
}

void Flock::follow_path(u32 agent, u32 path) {
    if (!has_agent(agent) || path >= paths.size())
        return;
    agents[agent].goal = GOAL_FOLLOW_PATH;
    agents[agent].goal_data[0] = path;
    agents[agent].goal_data[1] = 0;
}

u32 Flock::add_path() {
    paths.resize(paths.size() + 1);
    return paths.size() - 1;
}

void Flock::add_path_point(u32 path, const Vector3& position, f32 radius) {
    if (path < paths.size())
        paths[path].push_back({position, radius});
}

Vector3 Flock::preferred_velocity(FlockAgent& agent) {
    switch (agent.goal) {
    case GOAL_HOLD:
        return {0, 0, 0};
    case GOAL_GO_TO: {
        Vector3 target;
        std::memcpy(&target, agent.goal_data, sizeof target);
        Vector3 d = subtract(target, agent.position);
        f32 l = std::sqrt(dot(d, d));
        if (l == 0)
            return {0, 0, 0};
        Vector3 v = scale(direction(d), agent.max_speed);
        // Slows down within one radius of the target: with radius 2, max_speed 4 and a distance of
        // 1 left, the result has length 2.
        return l >= agent.radius ? v : scale(v, l / agent.radius);
    }
    case GOAL_FOLLOW: {
        Vector3 d = subtract(agents[agent.goal_data[0]].position, agent.position);
        f32 l = std::sqrt(dot(d, d));
        return l >= 2 * agent.radius ? scale(direction(d), agent.max_speed) : Vector3{0, 0, 0};
    }
    case GOAL_FOLLOW_PATH: {
        const Array<FlockPathPoint>& path = paths[agent.goal_data[0]];
        if (agent.goal_data[1] >= path.size()) {
            agent.goal = GOAL_HOLD;
            return {0, 0, 0};
        }
        const FlockPathPoint& point = path[agent.goal_data[1]];
        Vector3 d = subtract(point.position, agent.position);
        f32 l = std::sqrt(dot(d, d));
        // Reaching a point changes the goal for the next update; this one still heads for the
        // point just reached.
        if (l < point.radius) {
            if (agent.goal_data[1] + 1 == path.size())
                agent.goal = GOAL_HOLD;
            else
                ++agent.goal_data[1];
        }
        return scale(direction(d), agent.max_speed);
    }
    default:
        return agent.preferred_velocity;
    }
}

void Flock::update(f32 dt) {
    for (FlockAgent& agent : agents)
        agent.preferred_velocity = preferred_velocity(agent);

    update_neighbours();

    random_state = next_random(random_state);
    if (!agents.empty()) {
        // The job gets the address of this local, and the loop after it reads the new velocities,
        // so the code relies on run returning only once every slice is done.
        u32 seed = random_state;
        avoid_job.set_count(agents.size());
        avoid_job.set_argument(0, agents.data(), sizeof(FlockAgent), 0);
        avoid_job.set_argument(1, &seed, 0, 0);
        jobs->run(avoid_job, avoid_policy);
    }

    for (FlockAgent& agent : agents) {
        // Taken after update_neighbours has pushed agents apart, so those pushes do not count as
        // velocity at the end.
        agent.previous_position = agent.position;
        agent.position = add(agent.position, scale(agent.velocity, dt));
        agent.facing = direction(add(agent.facing, scale(agent.velocity, dt)));
    }

    if (navigation_mesh && navigation_mesh->polygon_count() > 0) {
        follow_navigation_mesh();
    } else {
        for (FlockAgent& agent : agents)
            agent.position.z = 0;
    }

    // Without time passing, motion says nothing about speed.
    if (dt > 0) {
        // Uses the final position, so any height change from the mesh or from setting z to 0 is
        // part of the velocity the next update starts from.
        for (FlockAgent& agent : agents)
            agent.velocity = scale(subtract(agent.position, agent.previous_position), 1.0f / dt);
    }
}

// Groups the agents into buckets with a counting sort, then compares pairs only within a bucket.
// The cell layout shifts so that two agents parted by a cell border in one layout can meet in the
// other.
void Flock::update_neighbours() {
    shifted_cells = !shifted_cells;
    f32 shift = shifted_cells ? 0.5f : 0.0f;
    u32 n = agents.size();

    // The buckets as one list sorted by bucket, members in index order.
    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<u32> bucket_of(temp), members(temp);
    u32 starts[bucket_count + 1] = {};
    if (!bucket_of.resize(n) || !members.resize(n))
        return;
    for (u32 i = 0; i < n; ++i) {
        const FlockAgent& agent = agents[i];
        if (agent.goal == GOAL_REMOVED) {
            bucket_of[i] = bucket_count;
            continue;
        }
        u32 cx = u32(cell(agent.position.x, shift));
        u32 cy = u32(cell(agent.position.y, shift));
        // Different cells can share a bucket, so pairs are still compared by distance below.
        // Negative cells wrap to large u32 values. For cx = 2 and cy = 1 this is 27 ^ 2 = 25,
        // bucket 25.
        bucket_of[i] = ((cy * 27u) ^ cx) % bucket_count;
        ++starts[bucket_of[i] + 1];
    }
    // Counts were stored one place up, so the running sum turns them into start offsets: counts 2,
    // 0, 3 give starts 0, 2, 2, 5.
    for (u32 b = 0; b < bucket_count; ++b)
        starts[b + 1] += starts[b];
    u32 fill[bucket_count];
    std::memcpy(fill, starts, sizeof fill);
    for (u32 i = 0; i < n; ++i) {
        if (bucket_of[i] < bucket_count)
            members[fill[bucket_of[i]]++] = i;
    }

    for (u32 b = 0; b < bucket_count; ++b) {
        for (u32 ai = starts[b]; ai < starts[b + 1]; ++ai) {
            FlockAgent& a = agents[members[ai]];
            // Slot 0 is the one up for replacement. Each closer agent overwrites it again, so one
            // pass brings in at most one new neighbour.
            f32 d0 = distance_squared(a.position, a.neighbours[0].position);
            for (u32 bi = starts[b]; bi < starts[b + 1]; ++bi) {
                if (bi == ai)
                    continue;
                u32 other = members[bi];
                FlockAgent& o = agents[other];
                f32 squared = distance_squared(a.position, o.position);
                bool cached =
                    std::any_of(std::begin(a.neighbours), std::end(a.neighbours),
                                [&](const FlockNeighbour& s) { return s.agent == other; });
                if (squared < d0 && !cached) {
                    a.neighbours[0].agent = other;
                    a.neighbours[0].position = o.position;
                    a.neighbours[0].velocity = o.velocity;
                    d0 = squared;
                }
                f32 reach = a.radius + o.radius;
                if (squared < reach * reach) {
                    Vector3 away = direction(subtract(o.position, a.position));
                    // Each agent moves by half the overlap but at most 0.1, so deep overlaps take
                    // several visits: with reach 2, a distance of 1.9 moves each by 0.05, a
                    // distance of 1 by 0.1.
                    f32 t = std::min(0.1f, (reach - std::sqrt(squared)) * 0.5f);
                    // An agent with max_speed 0 leaves the whole 2 * t to the other; when both
                    // have 0, a is the one moved.
                    if (o.max_speed == 0) {
                        a.position = subtract(a.position, scale(away, 2 * t));
                    } else if (a.max_speed == 0) {
                        o.position = add(o.position, scale(away, 2 * t));
                    } else {
                        a.position = subtract(a.position, scale(away, t));
                        o.position = add(o.position, scale(away, t));
                    }
                }
            }
            // The stored copies date from an earlier pass or from before the pushes, so every slot
            // is read again by index. This also sets the radius, which the replacement above
            // leaves out.
            for (FlockNeighbour& slot : a.neighbours) {
                const FlockAgent& named = agents[slot.agent];
                slot.position = named.position;
                slot.velocity = named.velocity;
                slot.radius = named.radius;
            }
            // One bubble pass keeps the farthest in slot 0, the one a closer agent replaces.
            for (u32 k = 0; k + 1 < 6; ++k) {
                if (distance_squared(a.position, a.neighbours[k].position) <
                    distance_squared(a.position, a.neighbours[k + 1].position))
                    std::swap(a.neighbours[k], a.neighbours[k + 1]);
            }
        }
    }
}

void Flock::follow_navigation_mesh() {
    for (FlockAgent& agent : agents) {
        if (agent.goal == GOAL_REMOVED)
            continue;
        i32 polygon = i32(agent.polygon);
        Vector3 normal;
        navigation_mesh->update_polygon(agent.position, polygon, normal);
        agent.polygon = u32(polygon);
        // Turns up only part of the way towards the normal in each update, so it changes gradually
        // where the ground tilts.
        agent.up = direction(add(scale(agent.up, 0.9f), scale(normal, 0.1f)));
    }
}

// The least time, over the neighbour slots, until candidate brings the agent within reach of one,
// taking each neighbour's velocity as constant. FLT_MAX means no contact, -FLT_MAX is the worst
// score.
f32 rvo_time_to_collision(const FlockAgent& agent, const Vector3& candidate) {
    f32 least = FLT_MAX;
    for (const FlockNeighbour& slot : agent.neighbours) {
        Vector3 rp = subtract(slot.position, agent.position);
        Vector3 rv = subtract(candidate, slot.velocity);
        f32 a = dot(rv, rv);
        f32 b = dot(rv, rp);
        f32 d = dot(rp, rp);
        f32 reach = agent.radius + slot.radius;
        f32 time;
        if (d < reach * reach) {
            // Still relative to an overlapping neighbour is as bad as closing in on it.
            time = b > 0 || candidate.x == 0 || candidate.y == 0 || a == 0 ? -FLT_MAX : -b / a;
        } else if (b < 0 || a == 0) {
            time = FLT_MAX;
        } else {
            // Solves for the first moment the distance equals reach. With a neighbour 10 away,
            // reach 2 and a head-on closing speed of 2: a = 4, b = 20, d = 100, disc = 16, and the
            // time is (20 - 4) / 4 = 4.
            f32 disc = b * b - (d - reach * reach) * a;
            if (disc < 0) {
                time = FLT_MAX;
            } else {
                f32 s = std::sqrt(disc);
                time = s <= b ? (b - s) / a : (b + s) / a;
            }
        }
        least = std::min(least, time);
    }
    return least;
}

void select_rvo_velocities(u32 count, FlockAgent* agents, u32 seed) {
    for (u32 i = 0; i < count; ++i) {
        FlockAgent& agent = agents[i];
        if (agent.goal == GOAL_REMOVED)
            continue;
        // The 0.1 keeps the candidates varied for an agent whose preferred velocity is zero; a
        // preferred speed of 5 gives a spread of 1.1.
        f32 noise =
            std::sqrt(dot(agent.preferred_velocity, agent.preferred_velocity)) * 0.2f + 0.1f;
        f32 best_score = -FLT_MAX;
        Vector3 best{0, 0, 0};
        f32 best_alignment = 0;
        for (u32 j = 0; j < candidate_count; ++j) {
            f32 r[3];
            for (f32& draw : r) {
                seed = next_random(seed);
                draw = 2 * (f32(seed) * 0x1p-32f) - 1;
            }
            Vector3 candidate = add(agent.velocity, scale(Vector3{r[2], r[1], r[0]}, noise));
            if (std::sqrt(dot(candidate, candidate)) > agent.max_speed)
                candidate = scale(direction(candidate), agent.max_speed);
            // Standing still is always tried. It replaces the first candidate after its numbers
            // are drawn, so each agent uses 60 draws.
            if (j == 0)
                candidate = {0, 0, 0};
            f32 score = rvo_time_to_collision(agent, candidate);
            f32 aligned = alignment(agent.preferred_velocity, candidate);
            // Time to collision decides first and alignment only breaks ties. With no neighbour in
            // the way every candidate scores FLT_MAX, so alignment alone then picks the one
            // closest to the preferred velocity.
            if (score > best_score || (score == best_score && aligned > best_alignment)) {
                best_score = score;
                best = candidate;
                best_alignment = aligned;
            }
        }
        // Going only halfway damps sudden changes: 4 along an axis with a best of 0 gives 2.
        agent.velocity = scale(add(agent.velocity, best), 0.5f);
    }
}

} // namespace korvalin
