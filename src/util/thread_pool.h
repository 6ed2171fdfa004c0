#pragma once
// One small pool for work on many independent items (hashing a folder's files, packing a
// release): threads live for one call, indices are handed out in small runs.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace k9 {

namespace pool_detail {

// Indices taken at once: up to 16, so that cheap items do not contend on the counter, but
// few enough that every worker gets several runs and costly items (packing large files)
// spread over all of them.
inline std::size_t run_length(std::size_t count, std::size_t workers) {
    return std::clamp<std::size_t>(count / (workers * 4), 1, 16);
}

template <class Work>
class Batch {
public:
    Batch(std::size_t count, std::size_t workers, Work& work)
        : count_(count), run_(run_length(count, workers)), work_(work) {}

    // Works on runs of indices until none are left; the first exception is kept and ends
    // the handing out.
    void drain(std::size_t worker) {
        for (std::size_t start = next_.fetch_add(run_); start < count_; start = next_.fetch_add(run_)) {
            try {
                for (std::size_t i = start; i < std::min(count_, start + run_); ++i) work_(i, worker);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!error_) error_ = std::current_exception();
                next_.store(count_);
            }
        }
    }

    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::size_t count_;
    std::size_t run_;
    Work& work_;
    std::atomic<std::size_t> next_{0};
    std::mutex mutex_;
    std::exception_ptr error_;
};

// Starts threads running batch.drain(w) for w from `first` up to `end`; fewer when the
// system refuses more (the ones started share the work). `done` runs as each one ends.
template <class Work, class Done>
std::vector<std::thread> start(Batch<Work>& batch, std::size_t first, std::size_t end, Done done) {
    std::vector<std::thread> threads;
    try {
        for (std::size_t w = first; w < end; ++w)
            threads.emplace_back([&batch, w, done] {
                batch.drain(w);
                done();
            });
    } catch (const std::system_error&) {
    }
    return threads;
}

}  // namespace pool_detail

// Calls work(index, worker) for every index below `count` on up to `workers` threads, this
// thread included (worker numbers are below `workers`). After all have ended, the first
// exception a call threw is rethrown; indices not yet handed out by then are skipped.
template <class Work>
void run_parallel(std::size_t count, std::size_t workers, Work&& work) {
    workers = std::max<std::size_t>(1, std::min(workers, count));
    pool_detail::Batch<Work> batch(count, workers, work);
    std::vector<std::thread> threads = pool_detail::start(batch, 1, workers, [] {});
    batch.drain(0);
    for (std::thread& t : threads) t.join();
    batch.rethrow();
}

// The same on `workers` threads of their own, while this thread calls tick() every `every`
// until they are done (a progress display), and once more at the end.
template <class Work, class Tick>
void run_parallel(std::size_t count, std::size_t workers, Work&& work, Tick&& tick,
                  std::chrono::milliseconds every) {
    workers = std::max<std::size_t>(1, std::min(workers, count));
    pool_detail::Batch<Work> batch(count, workers, work);
    std::atomic<std::size_t> finished{0};
    std::vector<std::thread> threads = pool_detail::start(batch, 0, workers, [&finished] { finished.fetch_add(1); });
    if (threads.empty()) batch.drain(0);
    while (finished.load() < threads.size()) {
        tick();
        std::this_thread::sleep_for(every);
    }
    for (std::thread& t : threads) t.join();
    tick();
    batch.rethrow();
}

}  // namespace k9
