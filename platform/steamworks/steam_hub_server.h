// HubServer: the hub program's side of the loopback link (steam_hub_link.h). It keeps one hub
// context per process that said hello, runs each request frame on that process's context and
// writes the reply frame. The frames come from other processes and are read as untrusted: a frame
// that is short, too long, of an unknown kind or with bad lengths gets no effect, and a process
// that has not said hello is refused.
//
// A request is answered once: the same sequence again (the process did not get the reply) gets
// the kept reply, and an older one (over the sequence's wrap) nothing, so a request sent twice
// acts once. That holds for a hello too: the same hello again, before any other request, keeps
// the process's context and what others sent it meanwhile; another hello from the same address
// starts it afresh.
//
// Ownership: the server owns its contexts (made in the process-wide hub, steam_hub.h, whose users
// it reads) until goodbye, expiry or its destruction. Threads: one thread. Failure: as above;
// nothing is logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace korvalin::steamworks {

class SteamHubContext;

class HubServer {
public:
    // A process silent this long (seconds) is forgotten.
    static constexpr double idle_limit = 30;
    // The processes served at once; a hello beyond is refused as an unknown user's is. The hub
    // serves the few processes of one machine's play or tests; without a cap, hellos from fresh
    // ports would each make a context that holds queues, tickets, lobbies and staged files.
    static constexpr size_t max_clients = 64;

    explicit HubServer(uint32_t app_id) : app_(app_id) {}
    ~HubServer();
    HubServer(const HubServer&) = delete;
    HubServer& operator=(const HubServer&) = delete;

    // client: the sender's address and port as one key; now: seconds on any steady clock. False
    // when the frame gets no reply.
    bool handle(uint64_t client, const uint8_t* frame, size_t size, double now,
                std::vector<uint8_t>& reply);
    void expire(double now);
    size_t client_count() const { return clients_.size(); }

private:
    struct Client {
        SteamHubContext* context;
        uint32_t sequence;
        std::vector<uint8_t> reply;
        double last_seen;
        // The user its hello named.
        std::string hello;
    };
    void forget(std::map<uint64_t, Client>::iterator client);

    uint32_t app_;
    std::map<uint64_t, Client> clients_;
};

} // namespace korvalin::steamworks
