// FileOutputStream: an OutputStream over a file through a 32 KB buffer from the allocator it was
// given.
//
// The stream owns the file: its destructor writes what is buffered and closes the file at once,
// on the calling thread. Writing starts at the file's position. One thread at a time; the
// allocator must outlive the stream. Failure: a write the system refused, or a buffer that could
// not be had, sets error (the bytes concerned are lost).
#pragma once

#include "foundation/io/output_stream.h"
#include "foundation/io/win32_file.h"
#include "foundation/memory/allocator.h"

namespace korvalin {

class FileOutputStream final : public OutputStream {
public:
    static constexpr u32 buffer_size = 0x8000;

    FileOutputStream(const Win32File& file, Allocator& allocator);
    ~FileOutputStream() override;

    void seek(u64 offset) override;
    u64 flush() override;

private:
    Win32File file_;
    Allocator* allocator_;
};

} // namespace korvalin
