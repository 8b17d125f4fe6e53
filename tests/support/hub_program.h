// The Steam hub program (korvalin_steam_hub) as a child process of a test, on a port the system
// chooses, with the users given and their files under a temporary folder of its own; it is killed
// and the folder removed when the object goes. Header-only; the thread that made it.
#pragma once

#include <cstdio>
#include <csignal>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace korvalin::test {

class HubProgram {
public:
    // users: "ID:NAME[:LANGUAGE[:COUNTRY]]" each; options: further words of its command line.
    // port() is 0 when the program did not say where it listens within ten seconds.
    HubProgram(const char* program, const std::vector<std::string>& users,
               const std::vector<std::string>& options = {}) {
        static int made = 0;
        data_ = (std::filesystem::temp_directory_path() /
                 ("korvalin_hub_" + std::to_string(getpid()) + "_" + std::to_string(made++)))
                    .string();
        std::vector<std::string> arguments = {program, "--port", "0", "--data", data_};
        for (const std::string& user : users) {
            arguments.push_back("--user");
            arguments.push_back(user);
        }
        arguments.insert(arguments.end(), options.begin(), options.end());
        int out[2];
        if (pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            std::vector<char*> argv;
            for (std::string& argument : arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            execv(program, argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string line;
        pollfd wait{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&wait, 1, 10000) > 0) {
            char buffer[64];
            ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            line.append(buffer, size_t(got));
        }
        close(out[0]);
        std::sscanf(line.c_str(), "korvalin_steam_hub: port %u", &port_);
    }
    ~HubProgram() {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(data_, ignored);
    }
    HubProgram(const HubProgram&) = delete;
    HubProgram& operator=(const HubProgram&) = delete;

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    unsigned port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& data() const { return data_; }

private:
    pid_t pid_ = -1;
    unsigned port_ = 0;
    std::string data_;
};

} // namespace korvalin::test
