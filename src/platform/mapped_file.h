#pragma once
// A file mapped into memory: a large file read (or written) in place, without a copy of it
// on the heap. Part of the platform layer: failures come back as a Result, never thrown.

#include "platform/platform.h"

#include <cstddef>
#include <cstdint>

namespace k9::platform {

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // The whole of `file`, for reading; an empty file maps to no bytes.
    Result open_read(const fs::path& file);
    // `file` (which exists) set to `size` bytes and mapped for reading and writing; what is
    // written there is the file's content, as after an ordinary write.
    Result open_write(const fs::path& file, std::uint64_t size);
    // Lets go of this process's hold on the whole pages within [offset, offset + length):
    // the bytes stay in the file (written ones included) and are mapped again when touched.
    // Keeps the resident size down, and pages no longer mapped cost the disk's writeback no
    // write protection and no flush of every core's address cache. Best effort.
    void release(std::uint64_t offset, std::uint64_t length) noexcept;
    // Unmaps and closes. Safe to call twice.
    void close() noexcept;

    const std::byte* data() const { return data_; }
    std::byte* data() { return data_; }
    std::uint64_t size() const { return size_; }
    bool is_open() const { return handle_ != -1; }

private:
    std::byte* data_ = nullptr;
    std::uint64_t size_ = 0;
    std::intptr_t handle_ = -1;   // the file
    std::intptr_t mapping_ = -1;  // Windows: the mapping object
    bool writable_ = false;
};

}  // namespace k9::platform
