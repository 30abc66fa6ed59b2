#include "UiServer.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "Commands.h"
#include "Console.h"
#include "FsPath.h"
#include "Platform.h"
#include "UiApi.h"

namespace zeptool {

namespace {

namespace fs = std::filesystem;
using httplib::Request;
using httplib::Response;
using Handled = httplib::Server::HandlerResponse;

constexpr const char kTokenHeader[] = "X-Zep-Token";
constexpr size_t kTokenBytes = 32;

// The routes that change something: POST only, and only from the page.
const std::set<std::string> kPostOnly = {"/api/install", "/api/uninstall", "/api/enable",
                                         "/api/disable", "/api/restore"};

// Random bytes as hex, from the system's random source (std::random_device).
std::string RandomHex(size_t bytes) {
    std::random_device source;
    std::uniform_int_distribution<int> byte(0, 255);
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < bytes; ++i) {
        const int b = byte(source);
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

// Compares in time that does not depend on where the texts differ.
bool SameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The value of cookie `name` in a Cookie header ("a=1; b=2"); empty when not there.
std::string CookieValue(const std::string& header, const std::string& name) {
    for (size_t at = 0; at < header.size();) {
        size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        size_t start = header.find_first_not_of(' ', at);
        if (start < end && header.compare(start, name.size() + 1, name + "=") == 0)
            return header.substr(start + name.size() + 1, end - start - name.size() - 1);
        at = end + 1;
    }
    return "";
}

void Refuse(Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content("{\"error\":\"" + message + "\",\"problems\":[]}",
                    "application/json; charset=utf-8");
}

std::atomic<bool> g_interrupted{false};

extern "C" void OnInterrupt(int) {
    g_interrupted = true;
}

}  // namespace

struct UiServer::State {
    UiOptions options;
    std::string token;
    std::string tempDir;
    int port = 0;
    std::set<std::string> hosts;  // the Host values of this server
    std::unique_ptr<UiApi> api;
    std::vector<std::unique_ptr<httplib::Server>> servers;  // 127.0.0.1, then ::1
    std::atomic<bool> stopping{false};

    // Lets a request through to its route, or answers it with the refusal.
    Handled Guard(const Request& req, Response& res) const {
        const std::string host = req.get_header_value("Host");
        if (!hosts.count(host)) {
            Refuse(res, 403, "the Host of the request is not this server's loopback address");
            return Handled::Handled;
        }
        const std::string cookie = "zep_token_" + std::to_string(port);
        const std::string query = req.get_param_value("token");
        const std::string given = !query.empty() ? query
                                  : req.has_header(kTokenHeader)
                                      ? req.get_header_value(kTokenHeader)
                                      : CookieValue(req.get_header_value("Cookie"), cookie);
        if (!SameSecret(given, token)) {
            Refuse(res, 401, "the request does not carry this server's token");
            return Handled::Handled;
        }
        if (req.method != "POST" && req.method != "GET" && req.method != "HEAD") {
            Refuse(res, 405, "only GET and POST are answered");
            return Handled::Handled;
        }
        if (req.method != "POST" && kPostOnly.count(req.path)) {
            res.set_header("Allow", "POST");
            Refuse(res, 405, "a change is asked for by POST");
            return Handled::Handled;
        }
        if (req.method == "POST" && req.get_header_value("Origin") != "http://" + host) {
            Refuse(res, 403, "a change is taken only from the page of this server");
            return Handled::Handled;
        }
        // The page keeps the token as a cookie of this port, for the requests it makes.
        if (!query.empty())
            res.set_header("Set-Cookie",
                           cookie + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
        return Handled::Unhandled;
    }
};

UiServer::UiServer(UiOptions options) : m_state(std::make_unique<State>()) {
    m_state->options = std::move(options);
}

UiServer::~UiServer() {
    if (!m_state->tempDir.empty()) {
        std::error_code ignored;
        fs::remove_all(FsPath(m_state->tempDir), ignored);
    }
}

bool UiServer::Start(std::string* why) {
    State& s = *m_state;
    s.token = RandomHex(kTokenBytes);
    std::error_code error;
    const fs::path temp = fs::temp_directory_path(error) / ("zeptool-ui-" + RandomHex(8));
    if (error || !fs::create_directory(temp, error)) {
        *why = "cannot make a temporary folder for uploads: " + error.message();
        return false;
    }
    fs::permissions(temp, fs::perms::owner_all, fs::perm_options::replace, error);
    s.tempDir = Utf8Of(temp);
    s.api = std::make_unique<UiApi>(s.options.game, s.tempDir, s.options.uploadLimit);

    const httplib::Headers headers = {
        {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"}};
    for (const char* address : {"127.0.0.1", "::1"}) {
        auto server = std::make_unique<httplib::Server>();
        server->set_default_headers(headers);
        server->set_payload_max_length(s.options.uploadLimit);
        server->set_pre_routing_handler([state = m_state.get()](const Request& req, Response& res) {
            return state->Guard(req, res);
        });
        s.api->Register(server.get());
        if (s.servers.empty()) {
            s.port = s.options.port == 0
                         ? server->bind_to_any_port(address)
                         : (server->bind_to_port(address, s.options.port) ? s.options.port : -1);
            if (s.port <= 0) {
                *why = "cannot listen on 127.0.0.1" +
                       (s.options.port ? " port " + std::to_string(s.options.port) : "");
                return false;
            }
            s.hosts = {"127.0.0.1:" + std::to_string(s.port),
                       "localhost:" + std::to_string(s.port)};
        } else if (!server->bind_to_port(address, s.port)) {
            continue;  // no IPv6 loopback here: 127.0.0.1 alone
        } else {
            s.hosts.insert("[::1]:" + std::to_string(s.port));
        }
        s.servers.push_back(std::move(server));
    }
    return true;
}

void UiServer::Serve() {
    using namespace std::chrono_literals;
    std::vector<std::thread> listeners;
    for (auto& server : m_state->servers)
        listeners.emplace_back([s = server.get()] { s->listen_after_bind(); });
    while (!m_state->stopping) std::this_thread::sleep_for(50ms);
    // A listener that has not started yet cannot be stopped: wait for it a little.
    for (auto& server : m_state->servers) {
        for (int i = 0; i < 100 && !server->is_running(); ++i) std::this_thread::sleep_for(20ms);
        server->stop();
    }
    for (std::thread& t : listeners) t.join();
}

void UiServer::Stop() {
    m_state->stopping = true;
}

int UiServer::port() const {
    return m_state->port;
}

const std::string& UiServer::token() const {
    return m_state->token;
}

const std::string& UiServer::uploadFolder() const {
    return m_state->tempDir;
}

std::string UiServer::Url() const {
    return "http://127.0.0.1:" + std::to_string(m_state->port) + "/?token=" + m_state->token;
}

int RunUi(const UiOptions& options) {
    if (!GameExists(options.game)) return kExitFailure;
    UiServer server(options);
    std::string why;
    if (!server.Start(&why)) return Fail(options.game, why);
    printf("%s\n", server.Url().c_str());
    printf("serving %s; press Ctrl-C to stop\n", options.game.c_str());
    fflush(stdout);
    if (options.open) {
        const std::vector<std::string> command = zep::platform::BrowserCommand(server.Url());
        zep::platform::Child child;
        if (command.empty() ||
            !zep::platform::Spawn(command, zep::platform::NativeOf(stderr), &child).ok())
            Report("", "cannot start a browser; open the address above");
    }
    std::signal(SIGINT, OnInterrupt);
    std::thread watcher([&server] {
        while (!g_interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.Stop();
    });
    server.Serve();
    g_interrupted = true;
    watcher.join();
    printf("stopped\n");
    return kExitOk;
}

}  // namespace zeptool
