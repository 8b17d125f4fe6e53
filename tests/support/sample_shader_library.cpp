/*
 * Compiles shader source text to bytes, loads them as a library and registers its shaders and
 * programs with a manager. Between loading and registering, the programs get their variant lists
 * and resolved passes. The manager is handed pointers into the library's own arrays, so release
 * has to run before the destructor unloads the library.
 */
#include "tests/support/sample_shader_library.h"

#include "foundation/io/input_archive.h"
#include "foundation/memory/memory_globals.h"
#include "renderer/device/render_device.h"
#include "renderer/shading/shader_library_resource.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/shading/shader_program.h"
#include "tests/support/data_fixture.h"
#include "tools/data_writer/shader_library_writer.h"

#include <fstream>
#include <sstream>

namespace korvalin::test {

namespace {

// user is the device given as the last argument of register_shaders, passed through as an untyped
// pointer; both callbacks cast it back to RenderDevice.
RenderResourceContext* open_context(void* user) {
    return static_cast<RenderDevice*>(user)->new_resource_context();
}

void close_context(void* user, RenderResourceContext* context) {
    auto* device = static_cast<RenderDevice*>(user);
    device->dispatch_resource_contexts(1, &context);
    device->release_resource_context(context);
}

} // namespace

SampleShaderLibrary::SampleShaderLibrary(const std::string& source, const std::string& directory,
                                         LayerConfigs& configs, ShaderManager& shaders,
                                         RenderDevice& device)
    : shaders_(&shaders) {
    std::ifstream in(source);
    std::stringstream text;
    text << in.rdbuf();
    std::string bytes = data_writer::write_shader_library(text.str(), directory);
    InputArchive archive = memory_archive(bytes, default_allocator());
    u64 name = 1;
    library_ = static_cast<ShaderLibrary*>(
        load_shader_library(nullptr, &name, archive, default_allocator(), nullptr, nullptr));
    // After a failed load library_ stays null: loaded returns false, nothing is registered, and
    // release and the destructor do nothing.
    if (!library_)
        return;
    // Program i takes variant list i, and the shorter array ends the loop: with 5 programs and 3
    // lists, programs 3 and 4 keep the pointer they had.
    for (u32 i = 0; i < library_->programs.size() && i < library_->variants.lists.size(); ++i)
        library_->programs[i].variants = &library_->variants.lists[i];
    // Done before registration, so the manager receives programs whose passes are already
    // resolved.
    for (ShaderProgram& program : library_->programs)
        program.resolve_passes(configs);
    shaders.register_shaders(library_->shaders.data(), library_->shaders.size(),
                             library_->programs.data(), library_->programs.size(), nullptr,
                             open_context, close_context, &device);
}

void SampleShaderLibrary::release(RenderResourceContext& context) {
    // released_ makes a second call do nothing, so the programs are not released twice.
    if (!library_ || released_)
        return;
    // Programs go first, while the shaders they belong to are still registered.
    shaders_->release_programs(library_->programs.data(), library_->programs.size(), &context);
    shaders_->release_shaders(library_->shaders.data(), library_->shaders.size(),
                              library_->programs.data());
    released_ = true;
}

SampleShaderLibrary::~SampleShaderLibrary() {
    if (library_)
        unload_shader_library(nullptr, library_, default_allocator(), nullptr);
}

} // namespace korvalin::test
