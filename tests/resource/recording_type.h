// RecordingType: a resource type for tests. Its load keeps the resource's bytes; every callback
// counts itself and checks the thread it runs on (load on "resource_loader", the rest on the
// thread that built the type), and the main-thread ones write into a journal: "bring_in a",
// "online a", "bring_out a", "unload a" (with " ctx N" when a recorder numbered the context).
// A load of the resource whose bytes are gated_data sets entered and waits for gate; the bring_in
// of the resource whose bytes are opener_data sets gate.
#pragma once

#include "foundation/threads/event.h"
#include "resource/resource_manager.h"
#include "tests/support/doubles/render_hooks_recorder.h"

#include <atomic>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace korvalin::test {

class RecordingType {
public:
    explicit RecordingType(std::vector<std::string>& journal,
                           const RenderHooksRecorder* recorder = nullptr)
        : journal_(journal), recorder_(recorder) {}

    // The bytes of a resource this type loaded.
    static std::string text(const void* data) {
        u64 size;
        std::memcpy(&size, data, sizeof size);
        return std::string(static_cast<const char*>(data) + 8, size);
    }

    ResourceType* install(ResourceManager& manager, u64 type) {
        ResourceType* record = manager.add_type(type);
        record->user = this;
        record->load = load;
        record->unload = unload;
        record->bring_in = bring_in;
        record->bring_out = bring_out;
        record->online = online;
        return record;
    }

    std::string gated_data;
    std::string opener_data;
    Event entered{true, false, "entered"};
    Event gate{true, false, "gate"};
    std::atomic<int> loads{0};
    std::atomic<int> loads_with_context{0};
    std::atomic<int> wrong_thread{0};
    int unloads = 0;

    static void* load(void* user, const u64*, InputArchive& archive, Allocator& allocator,
                      RenderResourceContext* context, const EntryProperties*) {
        auto* self = static_cast<RecordingType*>(user);
        char thread_name[16] = {};
        pthread_getname_np(pthread_self(), thread_name, sizeof thread_name);
        if (std::strcmp(thread_name, "resource_loader") != 0)
            ++self->wrong_thread;
        ++self->loads;
        if (context)
            ++self->loads_with_context;
        u64 size = archive.size;
        auto* block = static_cast<char*>(allocator.allocate(8 + size, 8).pointer);
        std::memcpy(block, &size, sizeof size);
        archive.read(block + 8, size);
        if (!self->gated_data.empty() && text(block) == self->gated_data) {
            self->entered.set();
            self->gate.wait();
        }
        return block;
    }

private:
    void check_main() {
        if (std::this_thread::get_id() != main_)
            ++wrong_thread;
    }

    void note(const char* what, const void* data, RenderResourceContext* context = nullptr) {
        check_main();
        std::string line = std::string(what) + " " + text(data);
        if (context && recorder_)
            line += " ctx " + std::to_string(recorder_->number(context));
        journal_.push_back(line);
    }

    static void unload(void* user, void* data, Allocator& allocator,
                       RenderResourceContext* context) {
        auto* self = static_cast<RecordingType*>(user);
        ++self->unloads;
        self->note("unload", data, context);
        allocator.deallocate(data);
    }

    static void bring_in(void* user, void* data) {
        auto* self = static_cast<RecordingType*>(user);
        self->note("bring_in", data);
        if (!self->opener_data.empty() && text(data) == self->opener_data)
            self->gate.set();
    }

    static void bring_out(void* user, void* data) {
        static_cast<RecordingType*>(user)->note("bring_out", data);
    }

    static void online(void* user, void* data, ResourceManager*) {
        static_cast<RecordingType*>(user)->note("online", data);
    }

    std::vector<std::string>& journal_;
    const RenderHooksRecorder* recorder_;
    std::thread::id main_ = std::this_thread::get_id();
};

} // namespace korvalin::test
