// How long the player's request to the page's server takes: alone, and while other
// connections press on it as anything on this machine could (a web page too): 200 that
// send nothing and 20 that send their header one byte every two seconds, each opened
// again as soon as the server closes it.
//
// Usage: zepbench_ui [REQUESTS]   (default 40; the same count alone and under pressure)

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "UiServer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int Connect(int port) {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

// Whether the server closed the connection (it never sends these anything else).
bool Closed(int sock) {
    pollfd entry{sock, POLLIN, 0};
    return poll(&entry, 1, 0) != 0;
}

// Keeps the connections open, and the slow ones sending, until stopped.
class Pressure {
  public:
    Pressure(int port, int idle, int slow) : m_port(port), m_idle(idle), m_slow(slow) {
        m_thread = std::thread([this] { Run(); });
    }
    ~Pressure() {
        m_stop = true;
        m_thread.join();
    }
    long reopened() const { return m_reopened; }

  private:
    void Run() {
        const std::string header = "GET /api/installed HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        struct Conn {
            int sock = -1;
            size_t sent = 0;
        };
        std::vector<Conn> conns(static_cast<size_t>(m_idle + m_slow));
        Clock::time_point nextByte = Clock::now();
        while (!m_stop) {
            const bool byteDue = Clock::now() >= nextByte;
            if (byteDue) nextByte = Clock::now() + std::chrono::seconds(2);
            for (size_t i = 0; i < conns.size(); ++i) {
                Conn& c = conns[i];
                if (c.sock >= 0 && Closed(c.sock)) {
                    close(c.sock);
                    c = Conn();
                    ++m_reopened;
                }
                if (c.sock < 0) c.sock = Connect(m_port);
                if (c.sock < 0 || i < static_cast<size_t>(m_idle) || !byteDue) continue;
                if (::send(c.sock, &header[c.sent % header.size()], 1, MSG_NOSIGNAL) == 1) ++c.sent;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (Conn& c : conns)
            if (c.sock >= 0) close(c.sock);
    }

    int m_port, m_idle, m_slow;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_reopened{0};
    std::thread m_thread;
};

// Milliseconds of each of `count` requests of the player, a quarter second apart.
std::vector<double> PlayerRequests(const zeptool::UiServer& server, int count) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        httplib::Client client("127.0.0.1", server.port());
        client.set_read_timeout(std::chrono::seconds(200));
        const Clock::time_point start = Clock::now();
        auto res = client.Get("/api/installed", {{"X-Zep-Token", server.token()}});
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!res || res->status != 200) {
            fprintf(stderr, "the player's request failed\n");
            std::exit(1);
        }
        ms.push_back(took);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    std::sort(ms.begin(), ms.end());
    return ms;
}

void Print(const char* what, const std::vector<double>& ms) {
    printf("%-44s %8.2f %8.2f %8.2f %8.2f\n", what, ms.front(), ms[ms.size() / 2],
           ms[ms.size() * 9 / 10], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(2, std::atoi(argv[1])) : 40;
    const fs::path game =
        fs::temp_directory_path() / ("zepbench_ui_game." + std::to_string(getpid()));
    fs::create_directories(game);
    zeptool::UiOptions options;
    options.game = game.string();
    zeptool::UiServer server(options);
    std::string why;
    if (!server.Start(&why)) {
        fprintf(stderr, "zepbench_ui: %s\n", why.c_str());
        return 1;
    }
    std::thread serving([&server] { server.Serve(); });

    printf("The player's GET /api/installed, %d requests each (ms)\n", count);
    printf("%-44s %8s %8s %8s %8s\n", "case", "min", "median", "p90", "max");
    Print("alone", PlayerRequests(server, count));
    long reopened = 0;
    {
        Pressure pressure(server.port(), 200, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all of them open
        Print("200 idle + 20 slow-header connections open", PlayerRequests(server, count));
        reopened = pressure.reopened();
    }
    printf("(connections the server closed and the pressure opened again: %ld)\n", reopened);
    printf("Targets: alone < 50 ms; with the connections open < 1000 ms\n");

    server.Stop();
    serving.join();
    std::error_code ignored;
    fs::remove_all(game, ignored);
    return 0;
}
