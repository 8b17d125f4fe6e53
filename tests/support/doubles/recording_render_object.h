// RecordingRenderObject: a render object of any type that writes what the render side does with
// it into a journal: "<name> created", "<name> message <kind>", "<name> released",
// "<name> deleted". Build it in the render world's allocator through RenderWorld::register_object,
// as the stand-ins are built; the journal must outlive the render world that deletes it.
// Render thread (or the test's thread applying streams) only.
#pragma once

#include "renderer/core/render_object.h"

#include <string>
#include <vector>

namespace korvalin::test {

class RecordingRenderObject final : public RenderObject {
public:
    RecordingRenderObject(RenderObjectType type, std::vector<std::string>& journal,
                          const char* name)
        : RenderObject(type), journal_(&journal), name_(name) {}
    ~RecordingRenderObject() override { journal_->push_back(name_ + " deleted"); }

    void create_resources(RenderResourceContext*) override {
        journal_->push_back(name_ + " created");
    }
    void release_resources(RenderResourceContext*) override {
        journal_->push_back(name_ + " released");
    }
    void handle_message(u32 kind, const void*) override {
        journal_->push_back(name_ + " message " + std::to_string(kind));
    }

private:
    std::vector<std::string>* journal_;
    std::string name_;
};

} // namespace korvalin::test
