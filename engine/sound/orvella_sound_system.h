// The Orvella sound system: it plays the events of one sound project (an "orvella_master"
// resource) with the sounds of the loaded banks.
//
// make_orvella_sound_system runs on the main thread; the caller owns the result and deletes it
// through SoundSystem on the allocator it gave. It returns null when the allocation fails.
#pragma once

#include "sound/sound_system.h"

namespace korvalin {

class Allocator;
class JobDispatcher;
class OrvellaProject;
class ResourceManager;

// Stands in until sound is built: there is no sound system, so the result is null unless a test
// has installed a maker. device_name is the application's empty text.
SoundSystem* make_orvella_sound_system(Allocator& allocator, const char* device_name,
                                       JobDispatcher& jobs, ResourceManager& resources,
                                       const OrvellaProject* project);

// Lets a test put a sound system of its own in place: while set, make_orvella_sound_system
// returns what the maker builds from the allocator. Null until a test installs one; set or
// cleared only while no sound system is being made.
using SoundSystemMaker = SoundSystem* (*)(Allocator& allocator);
inline SoundSystemMaker sound_system_maker = nullptr;

} // namespace korvalin
