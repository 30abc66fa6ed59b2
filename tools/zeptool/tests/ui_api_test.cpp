// The API of `zeptool ui`, served inside the test's process and asked with httplib's
// client: every route against the command it stands for, its failures with the command's
// messages, and hostile requests that the guard refuses without changing anything.

#include <gtest/gtest.h>
#include <httplib.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "UiServer.h"
#include "kill_after.h"
#include "tool_fixture.h"

namespace {

using namespace tooltest;

constexpr size_t kUploadLimit = 64 * 1024;

// The value at a JSON pointer ("/files/0/place"), null when the answer does not hold it:
// a wrong answer fails its check instead of stopping the test.
json At(const json& value, const std::string& pointer) {
    const json::json_pointer at(pointer);
    return value.contains(at) ? value.at(at) : json();
}

// Waits up to ten seconds for `done`.
template <typename Done>
bool Eventually(Done done) {
    for (int i = 0; i < 200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

size_t FilesIn(const fs::path& folder) {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) count += entry.is_regular_file();
    return count;
}

// A `zeptool ui` child, killed when the test leaves (a failed check included).
struct UiChild {
    explicit UiChild(zeptest::Child started) : child(std::move(started)) {}
    ~UiChild() { child.Kill(); }
    zeptest::Child child;
};

// A connection to the loopback port, with nothing sent on it.
class RawConnection {
  public:
    explicit RawConnection(int port) {
        m_sock = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_open = ::connect(m_sock, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~RawConnection() {
#ifdef _WIN32
        closesocket(m_sock);
#else
        close(m_sock);
#endif
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool open() const {
        return m_open;
    }
    bool Send(const std::string& bytes) {
        return ::send(m_sock, bytes.data(), static_cast<int>(bytes.size()), 0) ==
               static_cast<int>(bytes.size());
    }
    // True when the server closed the connection within `seconds`.
    bool ClosedWithin(int seconds) {
#ifdef _WIN32
        const DWORD limit = static_cast<DWORD>(seconds) * 1000;
#else
        const timeval limit{seconds, 0};
#endif
        setsockopt(m_sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                   sizeof limit);
        char byte;
        return ::recv(m_sock, &byte, 1, 0) <= 0 && !TimedOut();
    }

  private:
    static bool TimedOut() {
#ifdef _WIN32
        return WSAGetLastError() == WSAETIMEDOUT;
#else
        return errno == EAGAIN || errno == EWOULDBLOCK;
#endif
    }

    socket_t m_sock;
    bool m_open = false;
};

class UiApiTest : public ToolTest {
  protected:
    UiApiTest() : ToolTest("zeptool_ui_test.") {}

    void SetUp() override {
        ToolTest::SetUp();
        game_ = dir_ / "game";
        WriteFile(game_ / "game.dat", "the game's own file\n");
        WriteFile(game_ / "Scripts/shared.xml", "the game's script\n");
        StartServer(Options());
    }

    zeptool::UiOptions Options() const {
        zeptool::UiOptions options;
        options.game = game_.string();
        options.uploadLimit = kUploadLimit;
        return options;
    }

    void StartServer(const zeptool::UiOptions& options) {
        StopServer();
        server_ = std::make_unique<zeptool::UiServer>(options);
        std::string why;
        ASSERT_TRUE(server_->Start(&why)) << why;
        serving_ = std::thread([this] { server_->Serve(); });
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
        origin_ = "http://127.0.0.1:" + std::to_string(server_->port());
    }

    void StopServer() {
        if (server_) server_->Stop();
        if (serving_.joinable()) serving_.join();
        server_.reset();
    }

    void TearDown() override {
        StopServer();
        ToolTest::TearDown();
    }

    // The environment of a `zeptool ui` child whose user folder is inside this test's.
    zeptest::RunOptions OwnTemp() const {
        const std::string temp = (dir_ / "tmp").string();
        fs::create_directories(temp);
        return zeptest::RunOptions().Env("TMPDIR=" + temp).Env("TMP=" + temp).Env("TEMP=" + temp);
    }

    // A package made by `zeptool create`: a script at Scripts/shared.xml, a readme, and
    // with `icon` a PNG icon.
    fs::path Package(const std::string& name, bool icon = true) {
        const fs::path folder = dir_ / ("src-" + name);
        WriteFile(folder / "Scripts/shared.xml", "<script>" + name + "</script>\n");
        WriteFile(folder / "readme.txt", "Read me, " + name + ".\n");
        WriteFile(folder / "icon.png", "\x89PNG-of-" + name);
        json manifest = {{"name", name},
                         {"author", "Tester"},
                         {"version", "1.5"},
                         {"files",
                          {{{"type", "Script"}, {"file", "Scripts/shared.xml"}},
                           {{"type", "Readme"}, {"file", "readme.txt"}}}}};
        if (icon) manifest["icon"] = {{"file", "icon.png"}, {"extension", "png"}};
        WriteFile(folder / "package.json", manifest.dump());
        const fs::path out = dir_ / (name + ".zep");
        RunResult r = Tool({"create", folder.string(), out.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        return out;
    }

    httplib::Headers Headers() const {
        return {{"X-Zep-Token", server_->token()}, {"Origin", origin_}};
    }

    // The answer's JSON, after checking its status.
    json Get(const std::string& path, int status = 200) {
        auto res = client_->Get(path, Headers());
        EXPECT_TRUE(res);
        if (!res) return nullptr;
        EXPECT_EQ(res->status, status) << path << ": " << res->body;
        return json::parse(res->body, nullptr, false);
    }

    json Post(const std::string& path, const json& body, int status = 200) {
        auto res = client_->Post(path, Headers(), body.dump(), "application/json");
        EXPECT_TRUE(res);
        if (!res) return nullptr;
        EXPECT_EQ(res->status, status) << path << ": " << res->body;
        return json::parse(res->body, nullptr, false);
    }

    json Upload(const std::string& route, const std::string& bytes, int status = 200) {
        auto res =
            client_->Post(route + "?name=mine.zep", Headers(), bytes, "application/octet-stream");
        EXPECT_TRUE(res);
        if (!res) return nullptr;
        EXPECT_EQ(res->status, status) << res->body;
        return json::parse(res->body, nullptr, false);
    }

    // The lines a command printed, without their line feeds' last one.
    static std::string Lines(const json& changes, const std::string& last) {
        std::string text;
        if (!changes.is_array()) return "(no changes in the answer)";
        for (const json& c : changes) {
            const json line = At(c, "/line");
            text += (line.is_string() ? line.get<std::string>() : "(no line)") + "\n";
        }
        return text + last + "\n";
    }

    fs::path game_;
    std::string origin_;
    std::unique_ptr<zeptool::UiServer> server_;
    std::thread serving_;
    std::unique_ptr<httplib::Client> client_;
};

// Each read route answers what its command prints with --json; the preview is `info`,
// `list`, the readme and what an install would cover.
TEST_F(UiApiTest, ReadRoutesAnswerTheCommandsJson) {
    const fs::path first = Package("first"), second = Package("second");
    ASSERT_EQ(Tool({"install", first.string(), game_.string()}).status, 0);

    json installed = Get("/api/installed");
    ASSERT_TRUE(installed.is_object());
    installed.erase("icons");
    EXPECT_EQ(installed, Json({"installed", game_.string(), "--json"}));
    EXPECT_EQ(Get("/api/conflicts"), Json({"conflicts", game_.string(), "--json"}));
    EXPECT_EQ(Get("/api/check"), json::parse(R"({"agrees":true,"findings":[]})"));

    const json preview = Get("/api/package?path=" + second.string());
    EXPECT_EQ(At(preview, "/info"), Json({"info", "--json", second.string()}));
    EXPECT_EQ(At(preview, "/files/0/place"), "Scripts/shared.xml");
    EXPECT_EQ(At(preview, "/files/0/wouldCover"), json::array({"first"}));
    EXPECT_EQ(At(preview, "/readmes/0/text"), "Read me, second.\n");

    auto icon = client_->Get("/api/icon?path=" + second.string(), Headers());
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status, 200);
    EXPECT_EQ(icon->body, "\x89PNG-of-second");
    EXPECT_EQ(icon->get_header_value("Content-Type"), "image/png");

    // A changed file shows in check, as `check` prints it.
    WriteFile(game_ / "Scripts/shared.xml", "edited\n");
    const json check = Get("/api/check");
    EXPECT_EQ(At(check, "/agrees"), false);
    RunResult cli = Tool({"check", game_.string()});
    ASSERT_TRUE(At(check, "/findings").is_array() && check["findings"].size() == 1) << check;
    EXPECT_EQ(At(check, "/findings/0/line"), cli.out.substr(0, cli.out.size() - 1));
}

// Install (uploaded, and by a path), disable, enable, uninstall and restore change the
// game folder as the commands do and answer the lines they print.
TEST_F(UiApiTest, ChangesGoThroughTheGameFolderAsTheCommandsDo) {
    const auto before = Tree(game_);
    const fs::path one = Package("one"), two = Package("two", false);

    const json uploaded = Upload("/api/package", ReadFile(one));
    EXPECT_EQ(At(uploaded, "/info/name"), "one");
    EXPECT_EQ(At(uploaded, "/info/file"), "mine.zep");
    ASSERT_TRUE(At(uploaded, "/upload").is_string()) << uploaded;
    EXPECT_EQ(FilesIn(server_->uploadFolder()), 1u);
    json done = Post("/api/install", {{"upload", uploaded["upload"]}});
    EXPECT_EQ(At(done, "/line"), "2 of 2 files installed into " + game_.string());
    EXPECT_EQ(ReadFile(game_ / "Scripts/shared.xml"), "<script>one</script>\n");
    // The upload went with its install; its icon is kept for the list.
    EXPECT_EQ(FilesIn(server_->uploadFolder()), 0u);
    EXPECT_EQ(At(Get("/api/installed"), "/icons"), json::array({"one"}));
    auto icon = client_->Get("/api/icon?name=one", Headers());
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->body, "\x89PNG-of-one");

    done = Upload("/api/install", ReadFile(two));
    EXPECT_EQ(ReadFile(game_ / "Scripts/shared.xml"), "<script>two</script>\n");
    EXPECT_EQ(Get("/api/conflicts"), Json({"conflicts", game_.string(), "--json"}));

    done = Post("/api/disable", {{"name", "two"}});
    EXPECT_EQ(At(done, "/line"), "disabled two");
    EXPECT_EQ(At(Get("/api/installed"), "/packages/1/enabled"), false);
    done = Post("/api/enable", {{"name", "two"}});
    EXPECT_EQ(At(done, "/line"), "enabled two");

    // A dry run tells what the command would print and changes nothing.
    const auto installed = Tree(game_);
    const json dry = Post("/api/uninstall", {{"name", "two"}, {"dryRun", true}});
    RunResult cli = Tool({"uninstall", game_.string(), "two", "--dry-run"});
    EXPECT_EQ(Lines(At(dry, "/changes"), "").substr(0, cli.out.size()), cli.out);
    EXPECT_EQ(Tree(game_), installed);

    done = Post("/api/uninstall", {{"name", "two"}});
    EXPECT_EQ(At(done, "/line"), "uninstalled two from " + game_.string());
    EXPECT_EQ(ReadFile(game_ / "Scripts/shared.xml"), "<script>one</script>\n");

    ASSERT_EQ(At(Post("/api/install", {{"path", two.string()}, {"disabled", true}}), "/line"),
              "2 of 2 files installed into " + game_.string() + " (disabled)");
    done = Post("/api/restore", json::object());
    EXPECT_EQ(At(done, "/line"), "restored " + game_.string() + ": no package is installed");
    auto after = Tree(game_);
    for (auto it = after.begin(); it != after.end();)
        it = it->first.rfind(".zeptool", 0) == 0 ? after.erase(it) : std::next(it);
    EXPECT_EQ(after, before);
}

// A refusal carries the message the command prints after "zeptool: ".
TEST_F(UiApiTest, FailuresCarryTheCommandsMessage) {
    const fs::path notPackage = dir_ / "notes.txt";
    WriteFile(notPackage, "just text\n");
    struct Case {
        const char* route;
        json body;
        std::vector<std::string> command;
    };
    const Case cases[] = {
        {"/api/uninstall", {{"name", "nobody"}}, {"uninstall", game_.string(), "nobody"}},
        {"/api/enable", {{"name", "nobody"}}, {"enable", game_.string(), "nobody"}},
        {"/api/install",
         {{"path", notPackage.string()}},
         {"install", notPackage.string(), game_.string()}},
        {"/api/install",
         {{"path", (dir_ / "missing.zep").string()}},
         {"install", (dir_ / "missing.zep").string(), game_.string()}},
    };
    for (const Case& c : cases) {
        const json answer = Post(c.route, c.body, 409);
        RunResult cli = Tool(c.command);
        EXPECT_EQ(cli.status, 1);
        const json error = At(answer, "/error");
        ASSERT_TRUE(error.is_string()) << answer;
        EXPECT_EQ("zeptool: " + error.get<std::string>() + "\n", cli.err) << c.route;
    }
    // An upload that is no package is named as the browser named it, and not kept.
    const json answer = Upload("/api/install", "just text\n", 409);
    EXPECT_EQ(At(answer, "/problems/0/file"), "mine.zep");
    EXPECT_EQ(At(Upload("/api/package", "just text\n", 409), "/problems/0/file"), "mine.zep");
    EXPECT_TRUE(fs::is_empty(server_->uploadFolder()));

    Post("/api/install", {{"upload", "7"}}, 404);
    Post("/api/install", json::object(), 400);
    Post("/api/uninstall", json::object(), 400);
    auto res = client_->Post("/api/uninstall", Headers(), "{not json", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
}

// Requests that lack the token, come from another site or name things outside what they
// may are refused, and the game folder and the temporary folder stay as they were.
TEST_F(UiApiTest, HostileRequestsAreRefused) {
    const fs::path package = Package("victim");
    ASSERT_EQ(Tool({"install", package.string(), game_.string()}).status, 0);
    const auto before = Tree(game_);
    const std::string port = std::to_string(server_->port());
    const std::string token = server_->token();
    const std::string uninstall = R"({"name":"victim"})";
    std::string lastChanged = token;
    lastChanged.back() = lastChanged.back() == '0' ? '1' : '0';

    struct Case {
        const char* what;
        std::string method, path;
        httplib::Headers headers;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"no token", "POST", "/api/uninstall", {{"Origin", origin_}}, uninstall, 401},
        {"wrong token", "GET", "/api/installed", {{"X-Zep-Token", std::string(64, '0')}}, "", 401},
        {"token without its first character",
         "POST",
         "/api/uninstall",
         {{"X-Zep-Token", token.substr(1)}, {"Origin", origin_}},
         uninstall,
         401},
        {"first character of the token",
         "POST",
         "/api/uninstall",
         {{"X-Zep-Token", token.substr(0, 1)}, {"Origin", origin_}},
         uninstall,
         401},
        {"token without its last character",
         "POST",
         "/api/uninstall",
         {{"X-Zep-Token", token.substr(0, token.size() - 1)}, {"Origin", origin_}},
         uninstall,
         401},
        {"token with its last character changed",
         "POST",
         "/api/uninstall",
         {{"X-Zep-Token", lastChanged}, {"Origin", origin_}},
         uninstall,
         401},
        {"token only in a cookie",
         "POST",
         "/api/uninstall",
         {{"Cookie", "zep_token_" + port + "=" + token}, {"Origin", origin_}},
         uninstall,
         401},
        {"token only in the query",
         "POST",
         "/api/uninstall?token=" + token,
         {{"Origin", origin_}},
         uninstall,
         401},
        {"no token for a file that is not the page's", "GET", "/other.html", {}, "", 401},
        {"rebinding Host",
         "GET",
         "/api/installed",
         {{"X-Zep-Token", token}, {"Host", "evil.example:" + port}},
         "",
         403},
        {"Host of another port",
         "GET",
         "/api/installed",
         {{"X-Zep-Token", token}, {"Host", "127.0.0.1:1"}},
         "",
         403},
        {"Host without port", "GET", "/", {{"X-Zep-Token", token}, {"Host", "127.0.0.1"}}, "", 403},
        {"GET of a change", "GET", "/api/uninstall?name=victim", {{"X-Zep-Token", token}}, "", 405},
        {"PUT",
         "PUT",
         "/api/uninstall",
         {{"X-Zep-Token", token}, {"Origin", origin_}},
         uninstall,
         405},
        {"no Origin", "POST", "/api/uninstall", {{"X-Zep-Token", token}}, uninstall, 403},
        {"Origin of another site",
         "POST",
         "/api/uninstall",
         {{"X-Zep-Token", token}, {"Origin", "http://evil.example"}},
         uninstall,
         403},
        {"Origin null",
         "POST",
         "/api/restore",
         {{"X-Zep-Token", token}, {"Origin", "null"}},
         "{}",
         403},
        {"oversize upload",
         "POST",
         "/api/install",
         {{"X-Zep-Token", token}, {"Origin", origin_}},
         std::string(kUploadLimit + 1, 'x'),
         413},
        {"upload id as a path",
         "POST",
         "/api/install",
         {{"X-Zep-Token", token}, {"Origin", origin_}},
         R"({"upload":"../victim.zep"})",
         404},
        {"NUL in a path",
         "POST",
         "/api/install",
         {{"X-Zep-Token", token}, {"Origin", origin_}},
         R"({"path":")" + package.string() + R"(\u0000.txt"})",
         400},
        {"name with a path",
         "POST",
         "/api/uninstall",
         {{"X-Zep-Token", token}, {"Origin", origin_}},
         R"({"name":"../victim"})",
         409},
        {"icon of a file that is no package",
         "GET",
         "/api/icon?path=" + (game_ / "game.dat").string(),
         {{"X-Zep-Token", token}},
         "",
         404},
        {"a file of the page's folder",
         "GET",
         "/app.js/../../etc/passwd",
         {{"X-Zep-Token", token}},
         "",
         404},
    };
    for (const Case& c : cases) {
        httplib::Request req;
        req.method = c.method;
        req.path = c.path;
        req.headers = c.headers;
        req.body = c.body;
        if (!c.body.empty())
            req.headers.emplace("Content-Type",
                                c.body[0] == '{' ? "application/json" : "application/octet-stream");
        auto res = client_->send(req);
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << c.what;
    }
    // Past the cap without a declared length: the server counts the bytes itself. The
    // package is a real one, so that an upload taken whole would install it.
    const fs::path big = dir_ / "src-big";
    const zeptest::Bytes noise = zeptest::RandomBytes(2 * kUploadLimit, 7);
    WriteFile(big / "Scripts/big.xml", std::string(noise.begin(), noise.end()));
    WriteFile(big / "package.json",
              json({{"name", "big"},
                    {"author", "Tester"},
                    {"version", "1"},
                    {"files", {{{"type", "Script"}, {"file", "Scripts/big.xml"}}}}})
                  .dump());
    ASSERT_EQ(Tool({"create", big.string(), (dir_ / "big.zep").string()}).status, 0);
    const std::string bytes = ReadFile(dir_ / "big.zep");
    ASSERT_GT(bytes.size(), kUploadLimit);
    for (const char* route : {"/api/install", "/api/package"}) {
        auto res = client_->Post(
            route, Headers(),
            [&](size_t offset, httplib::DataSink& sink) {
                const size_t n = std::min<size_t>(4096, bytes.size() - offset);
                sink.write(bytes.data() + offset, n);
                if (offset + n == bytes.size()) sink.done();
                return true;
            },
            "application/octet-stream");
        // The answer is the refusal, or the connection closed before it.
        if (res) {
            EXPECT_EQ(res->status, 413) << route << ": " << res->body;
        }
        EXPECT_TRUE(fs::is_empty(server_->uploadFolder())) << route;
    }
    EXPECT_FALSE(fs::exists(game_ / "Scripts/big.xml"));

    EXPECT_EQ(Tree(game_), before);
    EXPECT_EQ(At(Get("/api/installed"), "/packages").size(), 1u);
    // The oversize upload left nothing behind.
    EXPECT_TRUE(fs::is_empty(server_->uploadFolder()));
}

// The page itself, with its security headers, holds no secret and is served without the
// token; it sets no cookie, with the token in its address or not (a cookie would go to
// every port of the host).
TEST_F(UiApiTest, PageIsServedWithItsHeadersAndNoCookie) {
    for (const std::string& path :
         std::vector<std::string>{"/", "/?token=" + server_->token(), "/app.js", "/style.css"}) {
        auto page = client_->Get(path);
        ASSERT_TRUE(page) << path;
        EXPECT_EQ(page->status, 200) << path;
        EXPECT_FALSE(page->has_header("Set-Cookie")) << path;
        EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
    }
    auto page = client_->Get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<script src=\"app.js\""), std::string::npos);
    EXPECT_EQ(page->get_header_value("Content-Security-Policy").rfind("default-src 'self'", 0), 0u);
    auto missing = client_->Get("/other.html", Headers());
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

// A read finds a command that was killed half way: it says so and leaves the disk as it
// is, the page's reads and the commands that only read alike; the next change rolls it
// back first.
TEST_F(UiApiTest, ReadsLeaveAnInterruptedCommandAsItIs) {
    const fs::path a = Package("a"), b = Package("b");
    ASSERT_EQ(Tool({"install", a.string(), game_.string()}).status, 0);
    const auto installed = Tree(game_);
    RunResult killed = zeptest::RunChild(
        ZEPTOOL_KILLABLE_PATH, {"install", b.string(), game_.string()},
        zeptest::RunOptions().Env(std::string(zeptest::kKillAfterVariable) + "=3"));
    ASSERT_EQ(killed.status, -1) << killed.err;
    ASSERT_TRUE(fs::exists(game_ / ".zeptool/journal"));
    const auto interrupted = Tree(game_);
    ASSERT_NE(interrupted, installed);

    const json list = Get("/api/installed");
    EXPECT_EQ(At(list, "/interrupted"),
              "an interrupted change will be undone by the next change, or by 'repair'");
    EXPECT_EQ(At(list, "/packages").size(), 1u);
    Get("/api/conflicts");
    const json check = Get("/api/check");
    EXPECT_EQ(At(check, "/agrees"), false);
    EXPECT_EQ(At(check, "/findings/0/kind"), "interrupted");
    EXPECT_EQ(At(check, "/findings").size(), 1u) << check;
    EXPECT_EQ(Tree(game_), interrupted);
    for (const char* command : {"installed", "conflicts", "check"}) {
        RunResult r = Tool({command, game_.string()});
        EXPECT_NE(r.err + r.out, "") << command;
        EXPECT_EQ(Tree(game_), interrupted) << command;
    }

    // The next change rolls back first, then makes its own.
    EXPECT_EQ(At(Post("/api/uninstall", {{"name", "a"}}), "/line"),
              "uninstalled a from " + game_.string());
    EXPECT_FALSE(fs::exists(game_ / ".zeptool/journal"));
    EXPECT_EQ(At(Get("/api/installed"), "/packages"), json::array());
    EXPECT_FALSE(At(Get("/api/installed"), "/interrupted").is_string());
    EXPECT_EQ(ReadFile(game_ / "Scripts/shared.xml"), "the game's script\n");
}

// A new preview takes the place of the last one; the upload of a preview that was never
// installed goes after its lifetime too.
TEST_F(UiApiTest, UploadsOfPreviewsGo) {
    const fs::path one = Package("one"), two = Package("two"), three = Package("three");
    for (const fs::path& p : {one, two, three}) Upload("/api/package", ReadFile(p));
    EXPECT_EQ(FilesIn(server_->uploadFolder()), 1u);
    const json last = Upload("/api/package", ReadFile(three));
    Post("/api/install", {{"upload", "1"}}, 404);  // the first preview's upload is gone

    zeptool::UiOptions options = Options();
    options.uploadLifetime = std::chrono::milliseconds(200);
    StartServer(options);
    Upload("/api/package", ReadFile(one));
    EXPECT_EQ(FilesIn(server_->uploadFolder()), 1u);
    EXPECT_TRUE(Eventually([&] { return FilesIn(server_->uploadFolder()) == 0; }));
}

// Each server keeps its uploads in a folder named after its process, below the user's
// folder; a server that starts removes the folder of one that was killed, and leaves
// that of one that runs.
TEST_F(UiApiTest, FolderOfAKilledServerGoesWithTheNextStart) {
    const fs::path users = dir_ / "tmp";
    auto serverFolders = [&] {
        std::vector<fs::path> found;
        for (const auto& user : fs::directory_iterator(users))
            for (const auto& folder : fs::directory_iterator(user.path()))
                found.push_back(folder.path());
        return found;
    };
    const zeptest::RunOptions env = OwnTemp();
    UiChild first(zeptest::StartChild(ZEPTOOL_PATH, {"ui", game_.string()}, env));
    ASSERT_TRUE(Eventually([&] { return serverFolders().size() == 1; }));
    const fs::path killed = serverFolders()[0];
    first.child.Kill();
    first.child.Wait();
    ASSERT_TRUE(fs::exists(killed));

    UiChild second(zeptest::StartChild(ZEPTOOL_PATH, {"ui", game_.string()}, env));
    EXPECT_TRUE(Eventually([&] { return !fs::exists(killed) && serverFolders().size() == 1; }));
    const fs::path running = serverFolders().empty() ? fs::path() : serverFolders()[0];
    UiChild third(zeptest::StartChild(ZEPTOOL_PATH, {"ui", game_.string()}, env));
    EXPECT_TRUE(Eventually([&] { return serverFolders().size() == 2; }));
    EXPECT_TRUE(fs::exists(running));
}

// Hundreds of connections that send nothing, or their header a byte at a time, do not
// keep the player's request from its answer; they are closed once their header is late.
TEST_F(UiApiTest, IdleAndSlowConnectionsDoNotStarveThePlayer) {
    std::vector<std::unique_ptr<RawConnection>> idle, slow;
    for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawConnection>(server_->port()));
    for (int i = 0; i < 20; ++i) {
        slow.push_back(std::make_unique<RawConnection>(server_->port()));
        slow.back()->Send("GET /api/installed HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Zep");
    }
    for (const auto& c : idle) ASSERT_TRUE(c->open());
    for (const auto& c : slow) ASSERT_TRUE(c->open());
    client_->set_read_timeout(std::chrono::seconds(3));
    auto res = client_->Get("/api/installed", Headers());
    ASSERT_TRUE(res) << "the player's request got no answer";
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(idle.front()->ClosedWithin(10));
    EXPECT_TRUE(slow.front()->ClosedWithin(10));
}

#ifndef _WIN32
// `--open` hands the browser a file only the player may read, which sends it on to the
// address: the token is on no command line, and the file goes once the page has loaded.
TEST_F(UiApiTest, OpenGivesTheBrowserAFileOnlyThePlayerReads) {
    const fs::path standIn = dir_ / "bin", seen = dir_ / "seen";
    fs::create_directories(standIn);
    fs::create_directories(seen);
    WriteFile(standIn / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + seen.string() +
                                        "/args'\nstat -c %a \"$1\" > '" + seen.string() +
                                        "/mode'\ncp \"$1\" '" + seen.string() +
                                        "/page.tmp' && mv '" + seen.string() + "/page.tmp' '" +
                                        seen.string() + "/page.html'\n");
    fs::permissions(standIn / "xdg-open", fs::perms::owner_all);
    zeptest::RunOptions env = OwnTemp();
    env.Env("PATH=" + standIn.string() + ":/usr/bin:/bin");
    UiChild ui(zeptest::StartChild(ZEPTOOL_PATH, {"ui", game_.string(), "--open"}, env));
    ASSERT_TRUE(Eventually([&] { return fs::exists(seen / "page.html"); }));

    const std::string page = ReadFile(seen / "page.html");
    std::smatch url;
    ASSERT_TRUE(std::regex_search(
        page, url, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/\\?token=([0-9a-f]{64})")))
        << page;
    const std::string token = url[2];
    const std::string args = ReadFile(seen / "args");
    EXPECT_EQ(args.find(token), std::string::npos) << args;
    std::string opened = args.substr(args.find('\n') + 1);
    opened = opened.substr(0, opened.find('\n'));
    EXPECT_EQ(ReadFile(seen / "mode"), "600\n");
    EXPECT_TRUE(fs::exists(opened)) << "the file is there until the page loads";
    // The server's folder and the user's folder above it are closed to others.
    for (fs::path folder = fs::path(opened).parent_path(); folder != dir_ / "tmp";
         folder = folder.parent_path()) {
        ASSERT_NE(folder, folder.root_path()) << opened;
        EXPECT_EQ(fs::status(folder).permissions() & (fs::perms::group_all | fs::perms::others_all),
                  fs::perms::none)
            << folder;
    }

    // The page loads and asks the API with the token: the file goes.
    httplib::Client page_client("127.0.0.1", std::stoi(url[1]));
    auto res = page_client.Get("/api/installed", {{"X-Zep-Token", token}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(Eventually([&] { return !fs::exists(opened); })) << opened;
}
#endif

}  // namespace
