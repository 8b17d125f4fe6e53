// The loose sound resources the World plays: "wav" (a SoundRecord followed by its audio, or a
// Vorbis stream) and "sound_environment" (one set of reverb settings).
//
// Both come from outside and are read in place by voices and the reverb, so each is read into a
// block of its own and checked whole at load: a "wav" whose record is short or whose audio lies
// outside its bytes, or an environment of any size but the settings', is logged under "sound"
// and refused (null, the resource counts as absent). The block belongs to the resource manager,
// which frees it with the type's allocator. Loader threads, as every load function.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class Allocator;
class InputArchive;
class RenderResourceContext;
struct EntryProperties;

void* load_wav_resource(void* user, const u64* name, InputArchive& archive, Allocator& allocator,
                        RenderResourceContext* context, const EntryProperties* properties);
void* load_sound_environment_resource(void* user, const u64* name, InputArchive& archive,
                                      Allocator& allocator, RenderResourceContext* context,
                                      const EntryProperties* properties);

// The fault of a "wav" resource of size bytes, null when it can be played.
const char* check_wav_resource(const void* data, u64 size);

} // namespace korvalin
