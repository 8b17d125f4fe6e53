// The video decoder's memory: one process-wide "bink_internal" allocator over the default
// allocator, through which every video player's decoder, frame planes, textures and archive
// allocate.
//
// Created by the application when it registers the resource types and destroyed at the end of
// the resource system's shutdown, both on the main thread, after every player is gone; the
// decoder allocates through it on the main thread in between. Outside that span there is no
// allocator (null), and no player can be made.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class Allocator;

void init_bink_allocator();
void shutdown_bink_allocator();
// Null before init_bink_allocator and after shutdown_bink_allocator.
Allocator* bink_internal_allocator();

// The decoder's memory functions: 16-byte aligned blocks of "bink_internal".
void* bink_allocate(u32 size);
void bink_free(void* pointer);

} // namespace korvalin
