#include "renderer/d3d11/d3d_shader_program.h"

namespace korvalin {

// The least form until passes are built: a program has no passes.
void D3DShaderProgram::build(D3DRenderDevice&, const RenderShaderProgram&) {}

void D3DShaderProgram::release() {}

} // namespace korvalin
