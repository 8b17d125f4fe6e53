// CommandThread: a named worker thread that executes Commands one at a time, in posting order,
// and hands each executed command back to its owner, which completes it in update (normally once
// per frame on the main thread).
//
// Ownership: the owner makes each command from the CommandThread's allocator and gives it up when
// post returns true; the CommandThread destroys and frees it after a complete that returns true,
// or in clear. The allocator must be thread safe: the result queue grows on the command thread.
//
// Threads: post, update, stop, clear and the destructor belong to the owner's thread; execute and
// post_result run on the command thread. A command is touched by one thread at a time.
//
// Failure: when the queues or the thread could not be made, the CommandThread is not running and
// post returns false (the command stays the caller's). post blocks while the request queue is
// full, until the command thread has emptied it; the result queue never blocks, it grows (when it
// cannot, it waits for the owner's update like the request queue).
#pragma once

#include "foundation/memory/allocator.h"
#include "foundation/threads/event.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/thread_registry.h"

namespace korvalin {

class Command {
public:
    // Runs on the owner's thread; the memory is given back by whoever destroys the command.
    virtual ~Command() = default;
    // The work, on the command thread.
    virtual void execute() = 0;
    // Hands the result on, on the owner's thread inside CommandThread::update. True: finished, to
    // be destroyed and freed; false: its life goes on elsewhere and it is left alone.
    virtual bool complete() = 0;
};

// A ring of command pointers in one byte buffer; a null command is a valid entry. A queue of size
// N holds at most N - 1 commands (fewer after an entry wrapped); a size below 2 counts as 2. A
// producer that finds no room waits until the consumer has emptied the queue completely, unless the
// queue grows.
class CommandQueue {
public:
    // name is the debug name of its events and must outlive the queue.
    CommandQueue(Allocator& allocator, u32 queue_size, bool grows, const char* name);
    ~CommandQueue();
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    bool valid() const { return buffer_ != nullptr; }

    // Adds the command, waiting for room.
    void push(Command* command);
    // Adds the command when there is room (a growing queue makes room); false otherwise.
    bool try_push(Command* command);
    // Takes the oldest command; false when the queue is empty, which marks it drained.
    bool take(Command*& command);

    Event& has_data() { return has_data_; }

private:
    bool grow();

    Allocator* allocator_;
    u8* buffer_;
    u32 size_;
    u32 write_ = 0;
    u32 read_ = 0;
    bool grows_;
    Mutex lock_;
    Event drained_;  // set when the consumer has emptied the queue
    Event has_data_; // set when a command goes into an empty queue
};

class CommandThread {
public:
    CommandThread(Allocator& allocator, ThreadRegistry& registry, u32 queue_size,
                  const char* thread_name);
    // Stops the thread (after every command posted so far has executed), then destroys and frees
    // every command left in either queue without completing it.
    ~CommandThread();
    CommandThread(const CommandThread&) = delete;
    CommandThread& operator=(const CommandThread&) = delete;

    // Queues a command for the command thread; false when it is not running.
    bool post(Command* command);
    // From a command's execute: hands an extra result (a progress report) to the owner before the
    // command itself finishes.
    void post_result(Command* command);
    // Completes every executed command, in the order they finished; never waits for one.
    void update();
    // Lets the thread finish the commands posted so far, then joins it.
    void stop();
    // Destroys and frees every command still queued, without executing or completing it.
    void clear();

    bool running() const { return running_; }
    Allocator& allocator() { return *allocator_; }

private:
    static void entry(void* data);
    void thread_main();
    void clear_queue(CommandQueue& queue);

    Allocator* allocator_;
    bool running_ = false;
    ThreadHandle thread_ = os::null_thread_handle;
    CommandQueue input_;
    CommandQueue output_;
};

} // namespace korvalin
