// The library's worker pool: every job runs once, results are taken in the order the jobs
// were added, and one thread means everything runs on the caller.

#include "WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "test_system.h"

namespace {

TEST(WorkerPoolTest, JobsRunOnceAndAreTakenInOrder) {
    for (unsigned threads : {1u, 2u, 8u}) {
        SCOPED_TRACE(threads);
        zep::WorkerPool pool(threads);
        EXPECT_EQ(pool.Workers(), threads == 1 ? 0u : threads);
        constexpr size_t kJobs = 500;
        std::vector<int> runs(kJobs, 0);
        std::vector<std::thread::id> where(kJobs);
        zep::OrderedJobs jobs(&pool);
        for (size_t i = 0; i < kJobs; ++i) {
            // Early jobs take longest, so that later ones are done first.
            const size_t index = jobs.Add([&, i] {
                if (i < 4) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++runs[i];
                where[i] = std::this_thread::get_id();
            });
            EXPECT_EQ(index, i);
        }
        for (size_t i = 0; i < kJobs; ++i) {
            jobs.Wait(i);
            EXPECT_EQ(runs[i], 1) << i;
            if (threads == 1) {
                EXPECT_EQ(where[i], std::this_thread::get_id());
            }
        }
    }
}

TEST(WorkerPoolTest, DestroyingWaitsForEveryJob) {
    std::atomic<int> done{0};
    {
        zep::WorkerPool pool(4);
        zep::OrderedJobs jobs(&pool);
        for (int i = 0; i < 64; ++i)
            jobs.Add([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++done;
            });
    }
    EXPECT_EQ(done.load(), 64);
}

TEST(WorkerPoolTest, ThreadCountComesFromTheEnvironment) {
    const struct {
        const char* value;
        unsigned expected;  // 0: the machine's count
    } cases[] = {{"1", 1}, {"3", 3}, {"0", 0}, {"-2", 0}, {"two", 0}, {"4x", 0}, {"", 0}};
    const unsigned hardware = std::thread::hardware_concurrency();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        zeptest::SetEnv("ZEP_THREADS", c.value);
        EXPECT_EQ(zep::PoolThreadCount(), c.expected ? c.expected : (hardware ? hardware : 1u));
    }
    zeptest::SetEnv("ZEP_THREADS", nullptr);
}

}  // namespace
