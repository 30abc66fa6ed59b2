// The connections of the page's server: a connection is handed to a worker only once its
// whole request header has come, so that idle or slow connections, which anything on this
// machine (a web page too) can open, never keep the player's requests waiting.
//
// One thread watches every connection whose header is still coming (peeking, never
// reading) and closes those whose header takes longer than the limit, the oldest first
// when too many wait. A worker then reads and answers exactly one request (the guard
// checks the token right after the header), with time limits on each read and write of
// the body, and gives the connection back to the watching thread, which closes it once
// the client has read the answer (or after a short while).
#ifndef ZEPTOOL_UI_UICONNECTIONS_H
#define ZEPTOOL_UI_UICONNECTIONS_H

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zeptool {

struct ConnectionLimits {
    std::chrono::milliseconds header{2000};  // from the connection to its header's end
    std::chrono::milliseconds read{10000};   // one read of a body
    std::chrono::milliseconds write{10000};  // one write of an answer
    size_t headerBytes = 16 * 1024;          // a longer header is cut off
    size_t waiting = 512;                    // connections whose header is coming
    size_t workers = 8;                      // requests answered at once
    int backlog = 1024;                      // connections the system holds for accept
};

class GatedServer : public httplib::Server {
  public:
    explicit GatedServer(ConnectionLimits limits = {});
    ~GatedServer() override;

    // Lets the system keep more connections waiting for the listener than the library's
    // own few (the rest of a burst would wait for a second try of their connect); after
    // bind.
    void WidenBacklog();
    // Closes the connections still waiting and waits for the workers; after listen ended.
    void Finish();

  private:
    struct Waiting {
        socket_t sock;
        std::chrono::steady_clock::time_point since;
        std::chrono::steady_clock::time_point peekAgain;  // nothing new at the last peek
        bool answered = false;  // its answer is out: it waits to be closed
        size_t drained = 0;     // bytes read and dropped after the answer
    };

    // Called by the listener for each connection it accepts: the connection waits at the
    // gate; the listener goes on at once.
    bool process_and_close_socket(socket_t sock) override;
    void Watch();
    // Answers the one request of a connection whose header has come, then closes it.
    void Answer(socket_t sock);

    ConnectionLimits m_limits;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::pair<socket_t, bool>> m_arrived;  // not yet watched; whether answered
    bool m_finishing = false;
    std::unique_ptr<httplib::ThreadPool> m_workers;
    std::thread m_gate;
};

}  // namespace zeptool

#endif
