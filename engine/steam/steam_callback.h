// SteamCallback and SteamCallResult: how every object of the services listens to a callback of
// the platform services, or to the completion of one asynchronous call, with a member handler of
// its own.
//
// Ownership: embedded in their owner, which they call back; they register at construction (a
// callback) or when armed (a call result) and unregister in their destructor while registered.
// Threads: the owner's thread; handlers run inside the platform's callback runs on it (client
// runs for flags 0, game-server runs for flags 2). Failure: without running services nothing
// registers and no handler ever runs.
#pragma once

#include "foundation/types.h"
#include "platform/steamworks/steam_api.h"

namespace korvalin {

// Param is the callback's parameter structure, packed as the services send it.
template <class Owner, class Param> class SteamCallback final : public steamworks::SteamCallbackBase {
public:
    using Handler = void (Owner::*)(const Param& param);

    SteamCallback(Owner* owner, Handler handler, i32 callback_id, bool game_server)
        : owner_(owner), handler_(handler) {
        flags = game_server ? game_server_flag : 0;
        steamworks::register_callback(this, callback_id);
    }
    ~SteamCallback() {
        if (flags & registered_flag)
            steamworks::unregister_callback(this);
    }
    SteamCallback(const SteamCallback&) = delete;
    SteamCallback& operator=(const SteamCallback&) = delete;

    void run(void* param, bool, u64) override { run(param); }
    void run(void* param) override { (owner_->*handler_)(*static_cast<const Param*>(param)); }
    int parameter_size() const override { return int(sizeof(Param)); }

private:
    Owner* owner_;
    Handler handler_;
};

template <class Owner, class Param>
class SteamCallResult final : public steamworks::SteamCallbackBase {
public:
    using Handler = void (Owner::*)(const Param& param, bool io_failure);

    SteamCallResult(Owner* owner, Handler handler, i32 callback_id, bool game_server)
        : owner_(owner), handler_(handler) {
        flags = game_server ? game_server_flag : 0;
        this->callback_id = callback_id;
    }
    ~SteamCallResult() {
        if (api_call_ != 0)
            steamworks::unregister_call_result(this, api_call_);
    }
    SteamCallResult(const SteamCallResult&) = delete;
    SteamCallResult& operator=(const SteamCallResult&) = delete;

    // Listens for the call with that handle only, forgetting the one before; 0 arms nothing.
    void arm(u64 api_call) {
        if (api_call_ != 0)
            steamworks::unregister_call_result(this, api_call_);
        api_call_ = api_call;
        if (api_call != 0)
            steamworks::register_call_result(this, api_call);
    }
    u64 api_call() const { return api_call_; }

    void run(void* param, bool io_failure, u64 api_call) override {
        if (api_call != api_call_)
            return;
        api_call_ = 0;
        (owner_->*handler_)(*static_cast<const Param*>(param), io_failure);
    }
    void run(void* param) override {
        api_call_ = 0;
        (owner_->*handler_)(*static_cast<const Param*>(param), false);
    }
    int parameter_size() const override { return int(sizeof(Param)); }

private:
    Owner* owner_;
    Handler handler_;
    u64 api_call_ = 0;
};

} // namespace korvalin
