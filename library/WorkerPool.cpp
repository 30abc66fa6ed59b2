#include "WorkerPool.h"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace zep {

unsigned PoolThreadCount() {
    if (const char* text = getenv("ZEP_THREADS")) {
        char* end = nullptr;
        const std::uint64_t n = std::strtoull(text, &end, 10);
        // More threads than this only costs memory: blocks are what limits the work.
        constexpr std::uint64_t kMaxThreads = 256;
        if (end != text && *end == '\0' && n >= 1 && n <= kMaxThreads)
            return static_cast<unsigned>(n);
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware ? hardware : 1;
}

WorkerPool::WorkerPool(unsigned threads) {
    if (threads < 2) return;
    for (unsigned i = 0; i < threads; ++i) {
        // A thread that cannot be started leaves the work to those that could (or, with
        // none, to the caller).
        try {
            m_workers.emplace_back([this] { Work(); });
        } catch (...) {
            break;
        }
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& worker : m_workers) worker.join();
}

bool WorkerPool::Post(std::function<void()>& job, OrderedJobs* owner, size_t index) {
    if (m_workers.empty()) return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The slot is made first, so that a job that cannot be queued is still the caller's.
        try {
            m_queue.emplace_back();
        } catch (const std::bad_alloc&) {
            return false;
        }
        m_queue.back() = Task{std::move(job), owner, index};
    }
    m_wake.notify_one();
    return true;
}

void WorkerPool::Work() {
    for (;;) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty()) return;
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        task.run();
        task.owner->Finish(task.index);
    }
}

OrderedJobs::~OrderedJobs() {
    WaitAll();
}

size_t OrderedJobs::Add(std::function<void()> job) {
    size_t index = 0;
    bool tracked = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        index = m_added++;
        try {
            m_done.push_back(0);
            ++m_pending;
        } catch (const std::bad_alloc&) {
            tracked = false;
        }
    }
    if (!tracked) {
        // No room to follow one more job: once every earlier job has run, this one runs
        // here and everything up to it counts as done.
        WaitAll();
        job();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done.clear();
        m_base = index + 1;
        return index;
    }
    if (!m_pool || !m_pool->Post(job, this, index)) {
        job();
        Finish(index);
    }
    return index;
}

void OrderedJobs::Finish(size_t index) {
    // Notified under the lock: once the lock is let go the owner may already be gone.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_done[index - m_base] = 1;
    --m_pending;
    m_finished.notify_all();
}

void OrderedJobs::Wait(size_t index) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_finished.wait(lock, [&] { return index < m_base || m_done[index - m_base]; });
    // The caller takes jobs in order: what has run at the front is forgotten.
    while (!m_done.empty() && m_done.front()) {
        m_done.pop_front();
        ++m_base;
    }
}

void OrderedJobs::WaitAll() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_finished.wait(lock, [this] { return m_pending == 0; });
}

}  // namespace zep
