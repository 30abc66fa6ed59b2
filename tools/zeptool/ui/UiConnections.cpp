#include "UiConnections.h"

#include <algorithm>
#include <cstring>
#include <string>

#ifdef _WIN32
using PollEntry = WSAPOLLFD;
#else
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using PollEntry = pollfd;
#endif

namespace zeptool {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a connection whose header stopped coming waits before it is peeked at again.
constexpr milliseconds kPeekAgain{20};
// How often the gate looks at the connections it watches.
constexpr milliseconds kTick{5};
// What is read and dropped of a request after its answer, so that closing does not reset
// the connection before the client has read the answer.
constexpr milliseconds kDrainTime{500};
constexpr size_t kDrainBytes = size_t{4} << 20;

int Poll(PollEntry* entries, size_t count, milliseconds wait) {
#ifdef _WIN32
    return WSAPoll(entries, static_cast<ULONG>(count), static_cast<INT>(wait.count()));
#else
    return poll(entries, static_cast<nfds_t>(count), static_cast<int>(wait.count()));
#endif
}

// Whether the socket becomes readable (or writable) within `wait`.
bool WaitFor(socket_t sock, short events, milliseconds wait) {
    PollEntry entry{};
    entry.fd = sock;
    entry.events = events;
    return Poll(&entry, 1, wait) > 0;
}

ssize_t Receive(socket_t sock, char* data, size_t size, int flags) {
#ifdef _WIN32
    return recv(sock, data, static_cast<int>(std::min<size_t>(size, INT32_MAX)), flags);
#else
    return recv(sock, data, size, flags);
#endif
}

void CloseNow(socket_t sock) {
#ifdef _WIN32
    closesocket(sock);
#else
    close(sock);
#endif
}

void EndWriting(socket_t sock) {
#ifdef _WIN32
    shutdown(sock, SD_SEND);
#else
    shutdown(sock, SHUT_WR);
#endif
}

void Address(socket_t sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    auto* where = reinterpret_cast<sockaddr*>(&address);
    const int got = peer ? getpeername(sock, where, &size) : getsockname(sock, where, &size);
    char host[NI_MAXHOST] = "", service[NI_MAXSERV] = "";
    if (got == 0 && getnameinfo(where, size, host, sizeof host, service, sizeof service,
                                NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(service);
    }
}

// The socket of one request, read through a buffer, each read and write within its limit.
class RequestStream : public httplib::Stream {
  public:
    RequestStream(socket_t sock, const ConnectionLimits& limits) : m_sock(sock), m_limits(limits) {}

    bool is_readable() const override {
        return m_at < m_buffer.size() || WaitFor(m_sock, POLLIN, m_limits.read);
    }
    bool is_writable() const override { return WaitFor(m_sock, POLLOUT, m_limits.write); }

    ssize_t read(char* data, size_t size) override {
        if (m_at == m_buffer.size()) {
            if (!WaitFor(m_sock, POLLIN, m_limits.read)) return -1;
            m_buffer.resize(4096);
            const ssize_t got = Receive(m_sock, m_buffer.data(), m_buffer.size(), 0);
            m_buffer.resize(got > 0 ? static_cast<size_t>(got) : 0);
            m_at = 0;
            if (got <= 0) return got;
        }
        const size_t n = std::min(size, m_buffer.size() - m_at);
        std::memcpy(data, m_buffer.data() + m_at, n);
        m_at += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* data, size_t size) override {
        if (!is_writable()) return -1;
#ifdef _WIN32
        return send(m_sock, data, static_cast<int>(std::min<size_t>(size, INT32_MAX)), 0);
#else
        return send(m_sock, data, size, MSG_NOSIGNAL);
#endif
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        Address(m_sock, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        Address(m_sock, false, ip, port);
    }
    socket_t socket() const override {
        return m_sock;
    }

  private:
    socket_t m_sock;
    const ConnectionLimits& m_limits;
    std::vector<char> m_buffer;
    size_t m_at = 0;
};

// Runs the listener's task at once, on the listener's thread: the task only hands the
// connection to the gate.
class AtOnce : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> task) override { task(); }
    void shutdown() override {}
};

bool HeaderEnds(const char* data, size_t size) {
    static const char kEnd[] = "\r\n\r\n";
    return std::search(data, data + size, kEnd, kEnd + 4) != data + size;
}

}  // namespace

GatedServer::GatedServer(ConnectionLimits limits)
    : m_limits(limits), m_workers(std::make_unique<httplib::ThreadPool>(limits.workers)) {
    new_task_queue = [] { return new AtOnce; };
    m_gate = std::thread([this] { Watch(); });
}

GatedServer::~GatedServer() {
    Finish();
}

void GatedServer::WidenBacklog() {
    // Listening again on a listening socket sets its backlog anew (where the system does
    // not allow it, the library's stays).
    const socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, m_limits.backlog);
}

void GatedServer::Finish() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_finishing) return;
        m_finishing = true;
    }
    m_wake.notify_all();
    m_gate.join();
    m_workers->shutdown();
}

bool GatedServer::process_and_close_socket(socket_t sock) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_finishing) {
            m_arrived.emplace_back(sock, false);
            m_wake.notify_one();
            return true;
        }
    }
    CloseNow(sock);
    return false;
}

void GatedServer::Watch() {
    std::vector<Waiting> waiting, kept;
    std::vector<PollEntry> polled;
    std::vector<short> ready;  // per waiting connection: what the poll found
    std::vector<char> peek(m_limits.headerBytes);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (waiting.empty())
                m_wake.wait(lock, [this] { return m_finishing || !m_arrived.empty(); });
            if (m_finishing) break;
            const Clock::time_point now = Clock::now();
            for (const auto& [sock, answered] : m_arrived)
                waiting.push_back({sock, now, now, answered});
            m_arrived.clear();
        }
        // Too many waiting: the oldest go.
        if (waiting.size() > m_limits.waiting) {
            const size_t over = waiting.size() - m_limits.waiting;
            for (size_t i = 0; i < over; ++i) CloseNow(waiting[i].sock);
            waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(over));
        }
        Clock::time_point now = Clock::now();
        // Only the connections due are polled: one whose header stopped coming would be
        // readable all the time.
        polled.clear();
        for (const Waiting& w : waiting) {
            if (!w.answered && w.peekAgain > now) continue;
            PollEntry entry{};
            entry.fd = w.sock;
            entry.events = POLLIN;
            polled.push_back(entry);
        }
        if (polled.empty() || Poll(polled.data(), polled.size(), kTick) < 0) {
            std::this_thread::sleep_for(kTick);
            for (PollEntry& entry : polled) entry.revents = 0;
        }
        ready.assign(waiting.size(), 0);
        for (size_t i = 0, at = 0; i < waiting.size() && at < polled.size(); ++i)
            if (waiting[i].sock == polled[at].fd) ready[i] = polled[at++].revents;
        now = Clock::now();
        kept.clear();
        for (size_t i = 0; i < waiting.size(); ++i) {
            Waiting w = waiting[i];
            if (w.answered) {
                // What is left of the request is read and dropped until the client closes;
                // closing with it unread would reset the connection, answer and all.
                if (ready[i] != 0) {
                    const ssize_t got = Receive(w.sock, peek.data(), peek.size(), 0);
                    if (got <= 0) {
                        CloseNow(w.sock);
                        continue;
                    }
                    w.drained += static_cast<size_t>(got);
                }
                if (w.drained > kDrainBytes || now - w.since > kDrainTime) {
                    CloseNow(w.sock);
                    continue;
                }
                kept.push_back(w);
                continue;
            }
            if (ready[i] != 0) {
                const ssize_t got = Receive(w.sock, peek.data(), peek.size(), MSG_PEEK);
                if (got <= 0) {  // closed, or failed
                    CloseNow(w.sock);
                    continue;
                }
                if (HeaderEnds(peek.data(), static_cast<size_t>(got))) {
                    m_workers->enqueue([this, sock = w.sock] { Answer(sock); });
                    continue;
                }
                if (static_cast<size_t>(got) >= peek.size()) {  // a header too long
                    CloseNow(w.sock);
                    continue;
                }
                w.peekAgain = now + kPeekAgain;
            }
            if (now - w.since > m_limits.header) {
                CloseNow(w.sock);
                continue;
            }
            kept.push_back(w);
        }
        waiting.swap(kept);
    }
    for (const Waiting& w : waiting) CloseNow(w.sock);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& arrived : m_arrived) CloseNow(arrived.first);
    m_arrived.clear();
}

void GatedServer::Answer(socket_t sock) {
    {
        RequestStream stream(sock, m_limits);
        bool closed = false;
        process_request(stream, true, closed, nullptr);
    }
    // The answer is out: the gate closes the connection once the client has, so that the
    // worker is free at once.
    EndWriting(sock);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_finishing) {
            m_arrived.emplace_back(sock, true);
            m_wake.notify_one();
            return;
        }
    }
    CloseNow(sock);
}

}  // namespace zeptool
