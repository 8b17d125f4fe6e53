#include "foundation/threads/command_thread.h"

#include <cstring>

namespace korvalin {

namespace {

// An entry is a link word holding the offset of its command word, then the command word. At the
// end of the ring the link may stay behind while the command word goes to the start; the 8 bytes
// past the ring keep room for such a link.
constexpr u32 entry_size = 16;
constexpr u32 word_size = 8;

u64 load_word(const u8* at) {
    u64 value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void store_word(u8* at, u64 value) {
    std::memcpy(at, &value, sizeof value);
}

u8* allocate_ring(Allocator& allocator, u32 size) {
    return static_cast<u8*>(allocator.allocate(u64(size) + word_size, 4).pointer);
}

} // namespace

// A ring of one entry could never take a command: the smallest queue holds one.
CommandQueue::CommandQueue(Allocator& allocator, u32 queue_size, bool grows, const char* name)
    : allocator_(&allocator), size_(entry_size * (queue_size < 2 ? 2 : queue_size)), grows_(grows),
      drained_(true, true, name), has_data_(true, false, name) {
    buffer_ = queue_size <= 0x4000000u ? allocate_ring(allocator, size_) : nullptr;
}

CommandQueue::~CommandQueue() {
    allocator_->deallocate(buffer_);
}

bool CommandQueue::try_push(Command* command) {
    ScopedLock hold(lock_);
    for (;;) {
        if (read_ == write_) {
            drained_.reset();
            has_data_.set();
        }
        u32 tail = size_ - write_;
        bool room, wrap = false;
        if (tail > entry_size) {
            room = write_ >= read_ || read_ - write_ > entry_size;
        } else {
            // An empty ring always has room: in the smallest ring, emptied with both positions
            // one entry in, the stricter test would refuse every command from then on.
            room = read_ > entry_size || read_ == write_;
            wrap = room;
        }
        if (!room) {
            if (grows_ && grow())
                continue;
            return false;
        }
        u32 link = write_;
        write_ = wrap ? 0 : write_ + word_size;
        store_word(buffer_ + write_, reinterpret_cast<uintptr_t>(command));
        store_word(buffer_ + link, write_);
        write_ += word_size;
        return true;
    }
}

// Doubles the ring, laying the queued entries out afresh from its start.
bool CommandQueue::grow() {
    if (size_ > 0x40000000u)
        return false;
    u32 size = size_ * 2;
    u8* buffer = allocate_ring(*allocator_, size);
    if (!buffer)
        return false;
    u32 write = 0;
    for (u32 read = read_; read != write_;) {
        u32 command_word = u32(load_word(buffer_ + read));
        store_word(buffer + write, write + word_size);
        store_word(buffer + write + word_size, load_word(buffer_ + command_word));
        write += entry_size;
        read = command_word + word_size;
    }
    allocator_->deallocate(buffer_);
    buffer_ = buffer;
    size_ = size;
    read_ = 0;
    write_ = write;
    return true;
}

void CommandQueue::push(Command* command) {
    while (!try_push(command))
        drained_.wait();
}

bool CommandQueue::take(Command*& command) {
    ScopedLock hold(lock_);
    if (read_ == write_) {
        has_data_.reset();
        drained_.set();
        return false;
    }
    u32 command_word = u32(load_word(buffer_ + read_));
    command = reinterpret_cast<Command*>(uintptr_t(load_word(buffer_ + command_word)));
    read_ = command_word + word_size;
    return true;
}

CommandThread::CommandThread(Allocator& allocator, ThreadRegistry& registry, u32 queue_size,
                             const char* thread_name)
    : allocator_(&allocator), input_(allocator, queue_size, false, "command thread input queue"),
      output_(allocator, queue_size, true, "command thread output queue") {
    if (!input_.valid() || !output_.valid())
        return;
    u32 id = registry.create_thread(thread_name, entry, this, 0);
    if (id == 0)
        return;
    thread_ = registry.thread_handle(id);
    running_ = true;
}

CommandThread::~CommandThread() {
    stop();
    clear();
}

bool CommandThread::post(Command* command) {
    if (!running_)
        return false;
    input_.push(command);
    return true;
}

void CommandThread::post_result(Command* command) {
    output_.push(command);
}

void CommandThread::update() {
    Command* command;
    while (output_.take(command)) {
        if (command->complete())
            delete_object(*allocator_, command);
    }
}

void CommandThread::stop() {
    if (!running_)
        return;
    // Queued behind every command already posted, so those execute first.
    input_.push(nullptr);
    ThreadRegistry::join(thread_);
    running_ = false;
}

void CommandThread::clear() {
    clear_queue(input_);
    clear_queue(output_);
}

void CommandThread::clear_queue(CommandQueue& queue) {
    if (!queue.valid())
        return;
    Command* command;
    while (queue.take(command))
        delete_object(*allocator_, command);
}

void CommandThread::entry(void* data) {
    static_cast<CommandThread*>(data)->thread_main();
}

void CommandThread::thread_main() {
    for (;;) {
        input_.has_data().wait();
        Command* command;
        while (input_.take(command)) {
            if (!command)
                return;
            command->execute();
            output_.push(command);
        }
    }
}

} // namespace korvalin
