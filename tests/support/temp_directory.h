// TempDirectory: a fresh directory for one test, made with mkdtemp and removed with everything in
// it when the object goes; plus whole-file helpers for fixtures.
//
// A death test's child runs the test body again in a process of its own, which ends inside the
// death test's statement, so its TempDirectory objects never go. Its directories are made in a
// folder of the parent run's instead, named to the children in the environment: the test main
// makes it before the first test, empties it after each and removes it at the end.
#pragma once

#include <string>

namespace korvalin::test {

class TempDirectory {
public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The test main's calls (main thread): before the first test, after each, after the last.
void make_child_directory_root();
void empty_child_directory_root();
void remove_child_directory_root();

void write_whole_file(const std::string& path, const std::string& bytes);
std::string read_whole_file(const std::string& path);
// Bytes i % 251: the prime period shows any shift by a power-of-two buffer size.
std::string counting_bytes(size_t n);

} // namespace korvalin::test
