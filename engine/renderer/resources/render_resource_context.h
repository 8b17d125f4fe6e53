// RenderResourceContext: a batch of render-resource commands (creations and destructions of GPU
// resources) that a resource's load or unload callback records and the render thread executes
// later. The render device makes contexts and keeps them in a pool; the resource manager only
// passes them along through its render hooks and never looks inside.
//
// Ownership: the render device's; a callback writes into the context it is handed on its own
// thread, and nobody else touches it until the manager dispatches it.
#pragma once

namespace korvalin {

// Stands in until the renderer core is built: an empty record, made and recycled by the hooks.
class RenderResourceContext {};

} // namespace korvalin
