// TempDirectory: a fresh directory for one test, made with mkdtemp and removed with everything in
// it when the object goes; plus whole-file helpers for fixtures.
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

void write_whole_file(const std::string& path, const std::string& bytes);
std::string read_whole_file(const std::string& path);
// Bytes i % 251: the prime period shows any shift by a power-of-two buffer size.
std::string counting_bytes(size_t n);

} // namespace korvalin::test
