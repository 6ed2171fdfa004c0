/*
 * Moves a staging file's writes onto a helper thread. write() fills a pooled buffer, submit()
 * queues it, and run() writes it out and puts the buffer back on the free list, which is what lets
 * a waiting write() go on. mutex_ guards the lists, the flags, the file and the error, while
 * filled_ belongs to the producing thread alone. Each file goes through begin(), any number of
 * write() calls, then end() or cancel().
 */
#include "update/apply/write_behind.h"

#include "update/apply/staging.h"

#include <algorithm>
#include <cstring>

namespace k9 {

WriteBehind::~WriteBehind() {
    if (!thread_.joinable()) return;
    {
        // Set under the mutex, so the helper cannot test its wait condition and fall asleep
        // between the change and the notification.
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    work_.notify_one();
    thread_.join();
}

void WriteBehind::begin(StagedFile& file) {
    if (!thread_.joinable()) {
        for (std::size_t i = 0; i < BUFFERS; ++i) {
            // A deque keeps its elements in place as it grows, so the pointers put in free_ stay
            // valid.
            pool_.push_back(std::vector<char>(BUFFER_SIZE));
            free_.push_back(&pool_.back());
        }
        thread_ = std::thread([this] { run(); });
    }
    std::lock_guard<std::mutex> lock(mutex_);
    file_ = &file;
    error_ = nullptr;
    dropping_ = false;
}

void WriteBehind::write(const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        if (current_ == nullptr) {
            std::unique_lock<std::mutex> lock(mutex_);
            space_.wait(lock, [&] { return !free_.empty() || error_; });
            if (error_) std::rethrow_exception(error_);
            current_ = free_.back();
            free_.pop_back();
            filled_ = 0;
        }
        // With 256 KiB buffers, a write of 300 KiB into an empty one takes 262144 bytes, submits,
        // and leaves 45056 in the next.
        const std::size_t take = std::min(n, current_->size() - filled_);
        std::memcpy(current_->data() + filled_, p, take);
        filled_ += take;
        p += take;
        n -= take;
        if (filled_ == current_->size()) submit();
    }
}

void WriteBehind::end() {
    if (current_ != nullptr) submit();
    std::unique_lock<std::mutex> lock(mutex_);
    // busy_ covers the block already taken off full_ but still being written without the lock.
    space_.wait(lock, [&] { return full_.empty() && !busy_; });
    file_ = nullptr;
    if (error_) std::rethrow_exception(error_);
}

void WriteBehind::cancel() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    if (current_ != nullptr) {
        free_.push_back(current_);
        current_ = nullptr;
    }
    dropping_ = true;
    work_.notify_one();
    space_.wait(lock, [&] { return full_.empty() && !busy_; });
    file_ = nullptr;
}

void WriteBehind::submit() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        full_.push_back({current_, filled_});
    }
    current_ = nullptr;
    work_.notify_one();
}

void WriteBehind::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return quit_ || !full_.empty(); });
        // Tested after the wait, so quitting still works through the blocks left in the queue.
        if (full_.empty()) return;
        const Block block = full_.front();
        full_.pop_front();
        // After a failure or a cancel the blocks are skipped, but their buffers still go back so
        // that no waiter hangs.
        if (!error_ && !dropping_) {
            busy_ = true;
            StagedFile* file = file_;
            lock.unlock();
            std::exception_ptr failure;
            try {
                file->write(block.buffer->data(), block.size);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            busy_ = false;
            if (failure) error_ = failure;
        }
        free_.push_back(block.buffer);
        space_.notify_one();
    }
}

}  // namespace k9
