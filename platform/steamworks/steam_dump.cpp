#include "platform/steamworks/steam_dump.h"

#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

namespace korvalin::steamworks {

namespace {

char dump_directory[256];
char dump_comment[64];

void copy_text(char* out, size_t capacity, const char* text) {
    size_t length = text ? std::strlen(text) : 0;
    if (length >= capacity)
        length = capacity - 1;
    std::memcpy(out, text ? text : "", length);
    out[length] = 0;
}

// Appends text, or the number in base 10 or 16, to a buffer without allocating.
class Line {
public:
    void text(const char* value) {
        while (*value && length_ + 1 < sizeof buffer_)
            buffer_[length_++] = *value++;
    }
    void number(uint64_t value, unsigned base) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0);
        while (count > 0 && length_ + 1 < sizeof buffer_)
            buffer_[length_++] = digits[--count];
    }
    void write_to(int file) {
        const char* at = buffer_;
        size_t left = length_;
        while (left > 0) {
            ssize_t written = write(file, at, left);
            if (written <= 0)
                break;
            at += written;
            left -= size_t(written);
        }
        length_ = 0;
    }

private:
    char buffer_[512];
    size_t length_ = 0;
};

} // namespace

void set_minidump_directory(const char* directory) {
    copy_text(dump_directory, sizeof dump_directory, directory);
    // The first backtrace loads the unwinder, which allocates: done here, not in the crash.
    void* frames[1];
    backtrace(frames, 1);
}

void set_minidump_comment(const char* comment) {
    copy_text(dump_comment, sizeof dump_comment, comment);
}

const char* minidump_comment() {
    return dump_comment;
}

const char* minidump_directory() {
    return dump_directory;
}

bool write_minidump(int signal, const void* address, uint32_t build_number) {
    if (dump_directory[0] == 0)
        return false;
    // <directory>/korvalin_<pid>.dmp, composed without allocating.
    char path[sizeof dump_directory + 40];
    size_t at = std::strlen(dump_directory);
    std::memcpy(path, dump_directory, at);
    const char prefix[] = "/korvalin_";
    std::memcpy(path + at, prefix, sizeof prefix - 1);
    at += sizeof prefix - 1;
    char digits[24];
    int count = 0;
    uint64_t pid = uint64_t(getpid());
    do {
        digits[count++] = char('0' + pid % 10);
        pid /= 10;
    } while (pid != 0);
    while (count > 0)
        path[at++] = digits[--count];
    std::memcpy(path + at, ".dmp", 5);

    int file = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0)
        return false;
    Line out;
    out.text("signal ");
    out.number(uint64_t(signal), 10);
    out.text("\naddress 0x");
    out.number(uint64_t(reinterpret_cast<uintptr_t>(address)), 16);
    out.text("\nbuild ");
    out.number(build_number, 10);
    out.text("\ncomment ");
    out.text(dump_comment);
    out.text("\nbacktrace\n");
    out.write_to(file);
    void* frames[64];
    int frame_count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, frame_count, file);
    close(file);
    return true;
}

} // namespace korvalin::steamworks
