#ifndef ZEP_WORKERPOOL_H
#define ZEP_WORKERPOOL_H

// The library's worker pool for work that splits by entry (compressing, decompressing).
// Jobs touch only what they are given; results are taken by the caller in the order it
// added the jobs, so output never depends on how many threads ran them.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zep {

class OrderedJobs;

// Threads a pool should have: ZEP_THREADS when it holds a whole number from 1 on, else
// the machine's hardware threads (at least 1). 1 means every job runs on the caller.
unsigned PoolThreadCount();

// A fixed set of worker threads taking jobs from one queue. With fewer than two threads
// (or when none could be started) there are no workers and jobs run on the caller.
// Destroying the pool runs what is still queued and joins every worker.
class WorkerPool {
  public:
    explicit WorkerPool(unsigned threads = PoolThreadCount());
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Worker threads running; 0 when jobs run on the caller.
    size_t Workers() const { return m_workers.size(); }

  private:
    friend class OrderedJobs;
    struct Task {
        std::function<void()> run;
        OrderedJobs* owner;
        size_t index;
    };

    // Queues a job for a worker, which tells `owner` when it has run. False when there
    // are no workers or the job could not be queued: the caller then runs it itself.
    bool Post(std::function<void()>& job, OrderedJobs* owner, size_t index);
    void Work();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Task> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
};

// Jobs whose completion the caller takes in the order it added them: Add numbers them
// 0, 1, 2, ... and Wait(i) returns once job i has run. Destroying it waits for every job
// it added, so nothing a job uses may be destroyed before it. Add and Wait are called
// from one thread, the owner's.
class OrderedJobs {
  public:
    explicit OrderedJobs(WorkerPool* pool) : m_pool(pool) {}
    ~OrderedJobs();
    OrderedJobs(const OrderedJobs&) = delete;
    OrderedJobs& operator=(const OrderedJobs&) = delete;

    // Runs `job` on the pool (or here, now, when the pool cannot take it); its number.
    size_t Add(std::function<void()> job);
    // Blocks until job `index` has run.
    void Wait(size_t index);
    // Blocks until every job added so far has run.
    void WaitAll();

  private:
    friend class WorkerPool;
    void Finish(size_t index);

    WorkerPool* m_pool;
    std::mutex m_mutex;
    std::condition_variable m_finished;
    // Every job below m_base has run; m_done[k] tells whether job m_base + k has.
    size_t m_base = 0;
    size_t m_added = 0;
    size_t m_pending = 0;
    std::deque<unsigned char> m_done;
};

}  // namespace zep

#endif
