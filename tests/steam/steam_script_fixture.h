// Script peers of the in-process hub: each is a hub context (one user), a Network with a Steam
// client attached and a Lua environment whose tables use that Network as their host. Running
// script text or a frame makes the peer's context current first.
//
// Main thread; the hub fixture's users (English, Arabic), both started.
#pragma once

#include "network/network.h"
#include "network/network_script_api.h"
#include "steam/steam_client.h"
#include "tests/network/game_session_fixture.h"
#include "tests/network/network_config_fixture.h"
#include "tests/steam/steam_fixture.h"
#include "tests/support/job_pool.h"
#include "tests/support/lua_run.h"

#include <functional>
#include <memory>
#include <string>

namespace korvalin::test {

struct SteamScriptPeer final : NetworkScriptHost {
    using Registrar = std::function<void(LuaEnvironment&, NetworkScriptHost*)>;

    SteamScriptPeer(steamworks::SteamHubContext* context, JobDispatcher& jobs,
                    const NetworkConfig& config, const Registrar& registrar)
        : context(context), jobs(jobs), config(config) {
        registrar(lua, this);
        attach_client();
    }
    ~SteamScriptPeer() {
        steamworks::hub_set_current_context(context);
        detach();
    }

    void attach_client() {
        steamworks::hub_set_current_context(context);
        client = std::make_unique<SteamClient>();
        EXPECT_TRUE(net.init_backend(client.get(), jobs, &config, {}, false));
    }
    // The backend goes with its lobbies, as a script's shutdown of the client does.
    void detach(const std::function<void(lua_State*, Network&)>& forget = {}) {
        if (!client)
            return;
        if (forget)
            forget(lua.state(), net);
        net.shutdown_backend();
        client.reset();
    }

    Network* network() override { return &net; }
    ResourceManager* resource_manager() override { return nullptr; }
    BinaryConfigValue settings() override { return {}; }
    JobDispatcher* job_dispatcher() override { return &jobs; }
    bool world_live(const World*) override { return false; }
    void release_world(World&) override {}

    std::string run(const std::string& source) {
        steamworks::hub_set_current_context(context);
        return run_lua(lua, source);
    }
    std::string eval(const std::string& expression) {
        steamworks::hub_set_current_context(context);
        return eval_lua(lua, "(" + expression + ")", "tostring");
    }
    // One frame of the network step without a receiver of calls or events.
    void frame(f32 dt = 0.05f) {
        steamworks::hub_set_current_context(context);
        net.update(dt, RpcReceiver{}, EventReceiver{});
    }

    steamworks::SteamHubContext* context;
    JobDispatcher& jobs;
    const NetworkConfig& config;
    Network net{BinaryConfigValue{}};
    std::unique_ptr<SteamClient> client;
    LuaEnvironment lua{default_allocator(), nullptr, LuaEnvironmentSettings{}};
};

class SteamScriptFixture : public SteamHubFixture {
protected:
    void SetUp() override {
        SteamHubFixture::SetUp();
        start_both();
    }
    void TearDown() override {
        peers_.clear();
        SteamHubFixture::TearDown();
    }
    SteamScriptPeer& peer(steamworks::SteamHubContext* context,
                          const SteamScriptPeer::Registrar& registrar) {
        peers_.push_back(std::make_unique<SteamScriptPeer>(context, pool.jobs, *config, registrar));
        return *peers_.back();
    }

    JobPool pool{0};
    LoadedConfig config{session_config_text};
    std::vector<std::unique_ptr<SteamScriptPeer>> peers_;
};

} // namespace korvalin::test
