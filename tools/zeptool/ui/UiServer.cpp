#include "UiServer.h"

#include <httplib.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "Commands.h"
#include "Console.h"
#include "FsPath.h"
#include "IOUtil.h"
#include "Platform.h"
#include "UiApi.h"
#include "UiConnections.h"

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
// The page's own files, served without the token (they hold none): the page takes it from
// its address, or from its tab's storage after a reload.
const std::set<std::string> kPageFiles = {"/", "/app.js", "/style.css"};

// The name of the opener page in the server's folder.
constexpr const char kOpenerFile[] = "open.html";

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

// The process id a server's folder is named after ("PID-RANDOM"); 0 when it is not one.
std::int64_t FolderProcess(const std::string& name) {
    const size_t dash = name.find('-');
    if (dash == 0 || dash == std::string::npos || dash > 18) return 0;
    std::int64_t pid = 0;
    for (size_t i = 0; i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    return pid;
}

// Removes the folders of this user's servers whose process no longer runs (killed, or its
// window closed); those of running servers stay.
void RemoveFoldersOfEndedServers(const fs::path& folder) {
    std::error_code error;
    const std::int64_t self = zep::platform::CurrentProcessId();
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::int64_t pid = FolderProcess(Utf8Of(entry.path().filename()));
        if (pid == 0 || pid == self || zep::platform::ProcessRuns(pid)) continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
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
    std::vector<std::unique_ptr<GatedServer>> servers;  // 127.0.0.1, then ::1
    std::atomic<bool> stopping{false};
    mutable std::atomic<bool> openerWaits{false};  // the opener page is there until the page asks

    // The page asked for something with the token: it has loaded, the opener page goes.
    void PageLoaded() const {
        if (!openerWaits.exchange(false)) return;
        std::error_code ignored;
        fs::remove(FsPath(tempDir) / kOpenerFile, ignored);
    }

    // Lets a request through to its route, or answers it with the refusal.
    Handled Guard(const Request& req, Response& res) const {
        const std::string host = req.get_header_value("Host");
        if (!hosts.count(host)) {
            Refuse(res, 403, "the Host of the request is not this server's loopback address");
            return Handled::Handled;
        }
        const bool read = req.method == "GET" || req.method == "HEAD";
        if (!read || !kPageFiles.count(req.path)) {
            // The header only: a cookie or a query holding the token counts for nothing.
            if (!SameSecret(req.get_header_value(kTokenHeader), token)) {
                Refuse(res, 401, "the request does not carry this server's token");
                return Handled::Handled;
            }
            PageLoaded();
        }
        if (req.method != "POST" && !read) {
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

bool UiUserFolder(std::string* folder, std::string* why) {
    std::error_code error;
    fs::path temp = fs::temp_directory_path(error);
    if (error) {
        *why = "cannot find the temporary folder: " + error.message();
        return false;
    }
#ifdef _WIN32
    // The temporary folder of a Windows user is the user's own.
    const fs::path mine = temp / "zeptool-ui";
    fs::create_directory(mine, error);
    if (error || !fs::is_directory(mine, error)) {
        *why = "cannot make " + Utf8Of(mine) + ": " + error.message();
        return false;
    }
#else
    // A shared temporary folder: the folder must be this user's, and closed to others.
    const fs::path mine = temp / ("zeptool-ui-" + std::to_string(geteuid()));
    if (mkdir(mine.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = "cannot make " + mine.string() + ": " + std::strerror(errno);
        return false;
    }
    struct stat info;
    if (lstat(mine.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        *why = mine.string() + " is not a folder of this user; remove it";
        return false;
    }
    if ((info.st_mode & 077) != 0 && chmod(mine.c_str(), 0700) != 0) {
        *why = "cannot close " + mine.string() + " to other users: " + std::strerror(errno);
        return false;
    }
#endif
    *folder = Utf8Of(mine);
    return true;
}

bool UiServer::Start(std::string* why) {
    State& s = *m_state;
    s.token = RandomHex(kTokenBytes);
    std::string mine;
    if (!UiUserFolder(&mine, why)) return false;
    RemoveFoldersOfEndedServers(FsPath(mine));
    std::error_code error;
    const fs::path own =
        FsPath(mine) / (std::to_string(zep::platform::CurrentProcessId()) + "-" + RandomHex(8));
    if (!fs::create_directory(own, error)) {
        *why = "cannot make a folder for uploads: " + error.message();
        return false;
    }
    fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace, error);
    s.tempDir = Utf8Of(own);
    s.api = std::make_unique<UiApi>(s.options.game, s.tempDir, s.options.uploadLimit,
                                    s.options.uploadLifetime);

    const httplib::Headers headers = {
        // Icons are fetched with the token and shown from blob: addresses.
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' blob:; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"}};
    for (const char* address : {"127.0.0.1", "::1"}) {
        auto server = std::make_unique<GatedServer>();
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
        server->WidenBacklog();
        s.servers.push_back(std::move(server));
    }
    return true;
}

void UiServer::Serve() {
    using namespace std::chrono_literals;
    std::vector<std::thread> listeners;
    for (auto& server : m_state->servers)
        listeners.emplace_back([s = server.get()] { s->listen_after_bind(); });
    for (int tick = 0; !m_state->stopping; ++tick) {
        std::this_thread::sleep_for(50ms);
        if (tick % 20 == 0) m_state->api->ForgetOldUploads();
    }
    // A listener that has not started yet cannot be stopped: wait for it a little.
    for (auto& server : m_state->servers) {
        for (int i = 0; i < 100 && !server->is_running(); ++i) std::this_thread::sleep_for(20ms);
        server->stop();
    }
    for (std::thread& t : listeners) t.join();
    for (auto& server : m_state->servers) server->Finish();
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

std::string UiServer::WriteOpener(std::string* why) {
    State& s = *m_state;
    const fs::path path = FsPath(s.tempDir) / kOpenerFile;
    const std::string url = Url();  // hex and the loopback address: nothing to escape
    const std::string page =
        "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" "
        "content=\"no-referrer\">\n<meta http-equiv=\"refresh\" content=\"0;url=" +
        url + "\">\n<title>Game packages</title>\n<a href=\"" + url +
        "\">Open the game packages page</a>\n";
    // Made empty, closed to others, and only then given the token (the folder is closed to
    // them too).
    zep::FileHandle out = zep::FileHandle::Open(Utf8Of(path), "wb");
    std::error_code error;
    if (out)
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace, error);
    const bool written =
        out && !error && fwrite(page.data(), 1, page.size(), out.get()) == page.size();
    if (!(out && fclose(out.release()) == 0 && written)) {
        fs::remove(path, error);
        *why = "cannot write " + Utf8Of(path);
        return "";
    }
    s.openerWaits = true;
    return Utf8Of(path);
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
        // The browser is given a file that sends it on: a command line is seen by every
        // user of the machine, the token must not be on it.
        const std::string opener = server.WriteOpener(&why);
        const std::vector<std::string> command =
            opener.empty() ? std::vector<std::string>() : zep::platform::BrowserCommand(opener);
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
