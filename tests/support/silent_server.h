// SilentServer: a TCP listener on 127.0.0.1, at a port the system picks, that takes every
// connection and never answers, holding each open until it goes: the server a client must not
// wait for. Built unreachable, it never takes a connection at all: its one-place backlog is held
// by a connection of its own, so the system drops every later connection request and a client's
// connect hangs. Header-only; build and destroy it on one thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace korvalin::test {

class SilentServer {
public:
    enum Kind { answers_nothing, unreachable };

    explicit SilentServer(Kind kind = answers_nothing) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, kind == unreachable ? 0 : 64);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (kind == unreachable) {
            // Never accepted, it keeps the backlog full for as long as the server lives.
            int filler = socket(AF_INET, SOCK_STREAM, 0);
            connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            connections_.push_back(filler);
            return;
        }
        thread_ = std::thread([this] {
            for (int connection; (connection = accept(listener_, nullptr, nullptr)) >= 0;)
                connections_.push_back(connection);
        });
    }
    ~SilentServer() {
        shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        close(listener_);
        for (int connection : connections_)
            close(connection);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::vector<int> connections_; // the accepting thread's until it is joined
};

} // namespace korvalin::test
