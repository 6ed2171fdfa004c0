/*
 * Checks that run_parallel calls the work function once per index, with a worker number below the
 * given count, and that no work goes on after it returns or rethrows. The work functions report
 * through atomics because several threads run them, and the tests read the totals after the call.
 * One form also takes a tick function and an interval.
 */
#include "util/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <vector>

using namespace std::chrono_literals;

TEST(RunParallel, EveryIndexOnceOnTheGivenWorkers) {
    for (std::size_t count : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        for (std::size_t workers : {1u, 3u, 64u}) {
            std::vector<std::atomic<int>> seen(count);
            // 64 slots match the largest worker count tried; at() turns a number past them into an
            // exception instead of a stray write.
            std::vector<std::atomic<int>> by_worker(64);
            k9::run_parallel(count, workers, [&](std::size_t i, std::size_t w) {
                seen[i].fetch_add(1);
                by_worker.at(w).fetch_add(1);
            });
            for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << count << "/" << workers << " #" << i;
            for (std::size_t w = workers; w < by_worker.size(); ++w) EXPECT_EQ(by_worker[w].load(), 0);
        }
    }
}

TEST(RunParallel, FirstExceptionRethrownAfterAllEnded) {
    std::atomic<int> running{0};
    std::atomic<int> after{0};
    EXPECT_THROW(k9::run_parallel(500, 4,
                                  [&](std::size_t i, std::size_t) {
                                      // Item 40 throws before its decrement, so the counter does
                                      // not return to zero; the test therefore compares two later
                                      // readings with each other.
                                      running.fetch_add(1);
                                      if (i == 40) throw std::runtime_error("item 40");
                                      running.fetch_sub(1);
                                  }),
                 std::runtime_error);
    // Nothing runs once the call has returned.
    after = running.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(running.load(), after.load());
}

TEST(RunParallel, TickedWhileWorkersRun) {
    std::atomic<int> done{0};
    // Neither ticks nor seen_done is synchronised, so ticks must not overlap and must end before
    // the call returns.
    int ticks = 0;
    std::vector<int> seen_done;
    k9::run_parallel(
        8, 2,
        [&](std::size_t, std::size_t) {
            std::this_thread::sleep_for(30ms);
            done.fetch_add(1);
        },
        [&] {
            ++ticks;
            seen_done.push_back(done.load());
        },
        5ms);
    EXPECT_EQ(done.load(), 8);
    EXPECT_GE(ticks, 3);                 // ticks came while work went on...
    EXPECT_EQ(seen_done.back(), 8);      // ...and once after all was done
    EXPECT_LT(seen_done.front(), 8);
}

TEST(RunParallel, TickedVariantRethrows) {
    EXPECT_THROW(k9::run_parallel(
                     10, 3, [](std::size_t i, std::size_t) { if (i == 7) throw std::logic_error("x"); }, [] {}, 1ms),
                 std::logic_error);
}

// Costly items spread over every worker: with 6 items and 3 workers no worker may take
// more than its share because runs of indices were handed out too large.
TEST(RunParallel, FewCostlyItemsSpreadOverAllWorkers) {
    std::vector<std::atomic<int>> by_worker(3);
    k9::run_parallel(6, 3, [&](std::size_t, std::size_t w) {
        // The sleep keeps a worker busy long enough for the others to start and take items.
        std::this_thread::sleep_for(100ms);
        by_worker.at(w).fetch_add(1);
    });
    for (std::size_t w = 0; w < by_worker.size(); ++w) EXPECT_GE(by_worker[w].load(), 1) << "worker " << w;
}

TEST(RunLength, SmallForFewItemsAndCappedForMany) {
    struct Case {
        std::size_t count, workers, run;
    };
    // The expected runs fit count / (workers * 4), rounded down and kept within 1 to 16: 64 on 2
    // gives 8, 1000 on 2 gives 125 and is cut to 16, 6 on 2 gives 0 and is raised to 1.
    const Case cases[] = {{1, 1, 1}, {6, 2, 1}, {64, 2, 8}, {1000, 2, 16}, {1000, 64, 3}, {0, 4, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(k9::pool_detail::run_length(c.count, c.workers), c.run) << c.count << " on " << c.workers;
}
