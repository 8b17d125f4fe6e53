// Flock: a group of circular agents that the game moves toward goals (hold, go to a point, follow
// another agent, follow a path of way-points) while they avoid each other. Every update turns
// goals into preferred velocities, keeps a cache of each agent's six nearest neighbours through a
// coarse spatial hash, pushes overlapping agents apart, picks each agent's new velocity by
// sampling candidates around its current one and scoring their time to the first collision with
// its cached neighbours (the job "avoid_rvo"), integrates, and keeps the agents on a navigation
// mesh when one is set (in the plane z = 0 otherwise).
//
// Agents are addressed by index and never erased: a removed agent keeps its slot and is only
// integrated. The only randomness is the flock's own generator, seeded with 0, so the same calls
// give the same results, with or without worker threads.
//
// Ownership: the agents and paths live in the flock's "flock" allocator, a proxy over the one
// given at construction; the navigation mesh and the job dispatcher are not owned and must
// outlive their use. Threads: every call on the owning (main) thread; update runs the avoidance
// batches on the dispatcher's pool and waits for them, each batch touching only its own agents.
// Failure: none is reported. Out-of-range agent, path and way-point indices make an operation do
// nothing; a follow of no such leader, and a path without the way-point to head for, hold. An
// allocation that fails adds nothing (add_agent and add_path then return the count unchanged).
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/vector3.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/threads/job_decl.h"

namespace korvalin {

class JobDispatcher;
class NavigationMesh;

enum FlockGoal : u32 {
    GOAL_HOLD = 0,
    GOAL_GO_TO = 1,
    GOAL_FOLLOW = 2,
    GOAL_FOLLOW_PATH = 4,
    GOAL_REMOVED = 5,
};

// Copies of a neighbour's record taken in the neighbour pass: the avoidance reads only these.
struct FlockNeighbour {
    u32 agent;
    Vector3 position;
    Vector3 velocity;
    f32 radius;
};

struct alignas(16) FlockAgent {
    f32 radius; // collision radius, slow-down distance of GOAL_GO_TO, half the follow distance
    f32 max_speed;
    Vector3 previous_position;
    Vector3 position;
    Vector3 velocity;
    Vector3 preferred_velocity;
    Vector3 facing;
    Vector3 up;
    u32 goal;
    // GOAL_GO_TO: the target's x, y, z bits; GOAL_FOLLOW: the leader; GOAL_FOLLOW_PATH: the
    // path and its current way-point.
    u32 goal_data[3];
    FlockNeighbour neighbours[6]; // farthest first after each update
    u32 polygon;                  // on the navigation mesh; 0 without one
};

struct FlockPathPoint {
    Vector3 position;
    f32 radius; // reached when the agent is closer than this
};

class Flock {
public:
    Flock(Allocator& allocator, JobDispatcher& jobs);
    Flock(const Flock&) = delete;
    Flock& operator=(const Flock&) = delete;

    u32 add_agent(const Vector3& position, f32 radius, f32 max_speed);
    void remove_agent(u32 agent);
    void hold(u32 agent);
    void go_to(u32 agent, const Vector3& target);
    void follow(u32 agent, u32 leader);
    void follow_path(u32 agent, u32 path);

    u32 add_path();
    void add_path_point(u32 path, const Vector3& position, f32 radius);

    // Null clears it. Agents added earlier keep their polygon.
    void set_navigation_mesh(NavigationMesh* mesh) { navigation_mesh = mesh; }

    // One step of every agent. A dt of 0 or less leaves the velocities as the avoidance chose
    // them instead of deriving them from the motion.
    void update(f32 dt);

    u32 agent_count() const { return agents.size(); }
    const FlockAgent& agent(u32 i) const { return agents[i]; }

    void update_neighbours();
    void follow_navigation_mesh();

    u32 random_state = 0;
    ProxyAllocator allocator;
    Array<FlockAgent> agents;
    Array<Array<FlockPathPoint>> paths;
    NavigationMesh* navigation_mesh = nullptr;
    JobDispatcher* jobs;
    JobDecl avoid_job;

private:
    bool has_agent(u32 agent) const { return agent < agents.size(); }
    Vector3 preferred_velocity(FlockAgent& agent);
};

// The body of the "avoid_rvo" job: a new velocity for each of count agents that is not removed,
// half-way toward the best of twenty candidates drawn from seed.
void select_rvo_velocities(u32 count, FlockAgent* agents, u32 seed);
// The time until the candidate velocity first brings the agent into contact with a cached
// neighbour: FLT_MAX for never, -FLT_MAX for moving further into one it overlaps.
f32 rvo_time_to_collision(const FlockAgent& agent, const Vector3& candidate);

} // namespace korvalin
