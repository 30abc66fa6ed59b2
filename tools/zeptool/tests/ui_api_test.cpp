// The API of `zeptool ui`, served inside the test's process and asked with httplib's
// client: every route against the command it stands for, its failures with the command's
// messages, and hostile requests that the guard refuses without changing anything.

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "UiServer.h"
#include "tool_fixture.h"

namespace {

using namespace tooltest;

constexpr size_t kUploadLimit = 64 * 1024;

class UiApiTest : public ToolTest {
  protected:
    UiApiTest() : ToolTest("zeptool_ui_test.") {}

    void SetUp() override {
        ToolTest::SetUp();
        game_ = dir_ / "game";
        WriteFile(game_ / "game.dat", "the game's own file\n");
        WriteFile(game_ / "Scripts/shared.xml", "the game's script\n");
        zeptool::UiOptions options;
        options.game = game_.string();
        options.uploadLimit = kUploadLimit;
        server_ = std::make_unique<zeptool::UiServer>(options);
        std::string why;
        ASSERT_TRUE(server_->Start(&why)) << why;
        serving_ = std::thread([this] { server_->Serve(); });
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
        origin_ = "http://127.0.0.1:" + std::to_string(server_->port());
    }

    void TearDown() override {
        if (server_) server_->Stop();
        if (serving_.joinable()) serving_.join();
        server_.reset();
        ToolTest::TearDown();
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
        for (const json& c : changes) text += c["line"].get<std::string>() + "\n";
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
    installed.erase("icons");
    EXPECT_EQ(installed, Json({"installed", game_.string(), "--json"}));
    EXPECT_EQ(Get("/api/conflicts"), Json({"conflicts", game_.string(), "--json"}));
    EXPECT_EQ(Get("/api/check"), json::parse(R"({"agrees":true,"findings":[]})"));

    const json preview = Get("/api/package?path=" + second.string());
    EXPECT_EQ(preview["info"], Json({"info", "--json", second.string()}));
    EXPECT_EQ(preview["files"][0]["place"], "Scripts/shared.xml");
    EXPECT_EQ(preview["files"][0]["wouldCover"], json::array({"first"}));
    EXPECT_EQ(preview["readmes"][0]["text"], "Read me, second.\n");

    auto icon = client_->Get("/api/icon?path=" + second.string(), Headers());
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status, 200);
    EXPECT_EQ(icon->body, "\x89PNG-of-second");
    EXPECT_EQ(icon->get_header_value("Content-Type"), "image/png");

    // A changed file shows in check, as `check` prints it.
    WriteFile(game_ / "Scripts/shared.xml", "edited\n");
    const json check = Get("/api/check");
    EXPECT_FALSE(check["agrees"]);
    RunResult cli = Tool({"check", game_.string()});
    EXPECT_EQ(check["findings"][0]["line"].get<std::string>() + "\n", cli.out);
}

// Install (uploaded, and by a path), disable, enable, uninstall and restore change the
// game folder as the commands do and answer the lines they print.
TEST_F(UiApiTest, ChangesGoThroughTheGameFolderAsTheCommandsDo) {
    const auto before = Tree(game_);
    const fs::path one = Package("one"), two = Package("two", false);

    const json uploaded = Upload("/api/package", ReadFile(one));
    EXPECT_EQ(uploaded["info"]["name"], "one");
    EXPECT_EQ(uploaded["info"]["file"], "mine.zep");
    json done = Post("/api/install", {{"upload", uploaded["upload"]}});
    EXPECT_EQ(done["line"], "2 of 2 files installed into " + game_.string());
    EXPECT_EQ(ReadFile(game_ / "Scripts/shared.xml"), "<script>one</script>\n");
    EXPECT_EQ(Get("/api/installed")["icons"], json::array({"one"}));
    auto icon = client_->Get("/api/icon?name=one", Headers());
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->body, "\x89PNG-of-one");

    done = Upload("/api/install", ReadFile(two));
    EXPECT_EQ(ReadFile(game_ / "Scripts/shared.xml"), "<script>two</script>\n");
    EXPECT_EQ(Get("/api/conflicts"), Json({"conflicts", game_.string(), "--json"}));

    done = Post("/api/disable", {{"name", "two"}});
    EXPECT_EQ(done["line"], "disabled two");
    EXPECT_FALSE(Get("/api/installed")["packages"][1]["enabled"]);
    done = Post("/api/enable", {{"name", "two"}});
    EXPECT_EQ(done["line"], "enabled two");

    // A dry run tells what the command would print and changes nothing.
    const auto installed = Tree(game_);
    const json dry = Post("/api/uninstall", {{"name", "two"}, {"dryRun", true}});
    RunResult cli = Tool({"uninstall", game_.string(), "two", "--dry-run"});
    EXPECT_EQ(Lines(dry["changes"], "").substr(0, cli.out.size()), cli.out);
    EXPECT_EQ(Tree(game_), installed);

    done = Post("/api/uninstall", {{"name", "two"}});
    EXPECT_EQ(done["line"], "uninstalled two from " + game_.string());
    EXPECT_EQ(ReadFile(game_ / "Scripts/shared.xml"), "<script>one</script>\n");

    ASSERT_EQ(Post("/api/install", {{"path", two.string()}, {"disabled", true}})["line"],
              "2 of 2 files installed into " + game_.string() + " (disabled)");
    done = Post("/api/restore", json::object());
    EXPECT_EQ(done["line"], "restored " + game_.string() + ": no package is installed");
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
        EXPECT_EQ("zeptool: " + answer["error"].get<std::string>() + "\n", cli.err) << c.route;
    }
    // An upload that is no package is named as the browser named it, and not kept.
    const json answer = Upload("/api/install", "just text\n", 409);
    EXPECT_EQ(answer["problems"][0]["file"], "mine.zep");
    EXPECT_EQ(Upload("/api/package", "just text\n", 409)["problems"][0]["file"], "mine.zep");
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

    struct Case {
        const char* what;
        std::string method, path;
        httplib::Headers headers;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"no token", "POST", "/api/uninstall", {{"Origin", origin_}}, uninstall, 401},
        {"wrong token", "GET", "/api/installed?token=" + std::string(64, '0'), {}, "", 401},
        {"token cut short", "GET", "/api/installed", {{"X-Zep-Token", token.substr(1)}}, "", 401},
        {"token of another port's cookie",
         "GET",
         "/api/installed",
         {{"Cookie", "zep_token_1=" + token}},
         "",
         401},
        {"no token for the page", "GET", "/", {}, "", 401},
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
    EXPECT_EQ(Tree(game_), before);
    EXPECT_EQ(Get("/api/installed")["packages"].size(), 1u);
    // The oversize upload left nothing behind.
    EXPECT_TRUE(fs::is_empty(server_->uploadFolder()));
}

// The page itself, with its security headers; the token in the address becomes a cookie
// of this port that lets the page's own requests in.
TEST_F(UiApiTest, PageIsServedWithItsHeadersAndCookie) {
    auto page = client_->Get("/?token=" + server_->token());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<script src=\"app.js\""), std::string::npos);
    EXPECT_EQ(page->get_header_value("Content-Security-Policy").rfind("default-src 'self'", 0), 0u);
    EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
    const std::string cookie = page->get_header_value("Set-Cookie");
    const std::string pair = cookie.substr(0, cookie.find(';'));
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    for (const char* file : {"/app.js", "/style.css"}) {
        auto res = client_->Get(file, {{"Cookie", pair}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << file;
    }
    auto missing = client_->Get("/other.html", {{"Cookie", pair}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

}  // namespace
