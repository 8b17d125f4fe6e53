// ActorBox: a Lua value that keeps an actor across frames. A box holds the actor's pool and a
// reference (actor_reference.h), so it unboxes to nothing once the actor is gone, even after its
// record was reused. A box owns nothing; Lua collects it.
//
//   ActorBox(actor?)        a new box, empty without an actor
//   ActorBox.store(box, actor?)
//   ActorBox.unbox(box)     the actor, or nothing
//
// An actor argument must be nothing, nil or a live actor, and a box argument an ActorBox; any
// other value raises a Lua error naming the function. Main thread only.
#pragma once

namespace korvalin {

class LuaEnvironment;

void register_actor_box_script_api(LuaEnvironment& environment);

} // namespace korvalin
