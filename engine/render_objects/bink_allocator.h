// The video decoder's memory: one process-wide "bink_internal" allocator over the default
// allocator, through which every video player's decoder allocates.
//
// Created by the application when it registers the resource types and destroyed at the end of
// the resource system's shutdown, both on the main thread; the decoder threads allocate through
// it in between. Nothing fails.
#pragma once

namespace korvalin {

// Stands in until the video player is built: no allocator is made.
void init_bink_allocator();
void shutdown_bink_allocator();

} // namespace korvalin
