#pragma once
// Writing (and hashing) a staging file on a helper thread while the calling thread goes on
// producing the data (inflating a member, receiving a body).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace k9 {

class StagedFile;

// Hands one file's data at a time to a helper thread that writes it into the staging file
// (which hashes it). The blocks are copied into a few buffers kept for the object's life; a
// full set makes the producing side wait, so memory stays bounded (BUFFERS x BUFFER_SIZE).
// The helper thread starts with the first file.
class WriteBehind {
public:
    static constexpr std::size_t BUFFER_SIZE = 256 << 10;
    static constexpr std::size_t BUFFERS = 8;

    WriteBehind() = default;
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // The file the next blocks go to; the previous one must be ended or cancelled.
    void begin(StagedFile& file);
    // Copies the bytes into the buffers; rethrows a failure of an earlier write.
    void write(const void* data, std::size_t n);
    // Waits until everything handed over is written; rethrows the writer's failure.
    void end();
    // Drops what is not written yet and waits until the staging file is no longer touched.
    void cancel() noexcept;

private:
    void submit();
    void run();

    struct Block {
        std::vector<char>* buffer;
        std::size_t size;
    };

    std::deque<std::vector<char>> pool_;
    std::vector<std::vector<char>*> free_;
    std::deque<Block> full_;
    std::vector<char>* current_ = nullptr;  // being filled by the producing side
    std::size_t filled_ = 0;
    StagedFile* file_ = nullptr;
    std::exception_ptr error_;
    bool busy_ = false;
    bool dropping_ = false;
    bool quit_ = false;
    std::mutex mutex_;
    std::condition_variable work_;   // blocks to write, or quit
    std::condition_variable space_;  // a buffer came back
    std::thread thread_;
};

}  // namespace k9
