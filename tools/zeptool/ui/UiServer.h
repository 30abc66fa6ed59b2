// `zeptool ui`: the players' page, a second face of the game-folder commands served over
// HTTP on the loopback address only.
//
// Every request must carry a Host of the loopback address with the server's port (a page
// of another site that renames itself to 127.0.0.1 is refused). The page's own files
// (which hold no secret) are served to any such request; every API request must carry the
// server's random token in the X-Zep-Token header, and nowhere else: a cookie would go to
// every port of the host, a query into logs and history. The page takes the token from
// its address once and keeps it in its own memory. Changes are POST only, with the page's
// own Origin. Uploads are capped and written only into the server's own folder, below
// the folder of this user's servers (UiUserFolder).
#ifndef ZEPTOOL_UI_UISERVER_H
#define ZEPTOOL_UI_UISERVER_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace zeptool {

constexpr size_t kDefaultUploadLimit = size_t{512} << 20;  // bytes of one uploaded package

struct UiOptions {
    std::string game;
    int port = 0;  // 0: a free port
    bool open = false;
    size_t uploadLimit = kDefaultUploadLimit;
    // How long a previewed upload that is not installed is kept at most.
    std::chrono::milliseconds uploadLifetime = std::chrono::minutes(10);
};

// The folder of this user's `zeptool ui` servers, made when missing: TEMP/zeptool-ui-UID
// on POSIX (only its owner may enter it; a folder of another user there is refused), on
// Windows TEMP/zeptool-ui in the user's own temporary folder. Each server keeps its
// uploads in a folder in there named after its process id. False with `why`.
bool UiUserFolder(std::string* folder, std::string* why);

class UiServer {
  public:
    explicit UiServer(UiOptions options);
    ~UiServer();
    UiServer(const UiServer&) = delete;
    UiServer& operator=(const UiServer&) = delete;

    // Makes the token and the server's folder (removing those of this user's servers that
    // no longer run) and binds 127.0.0.1 (and ::1 on the same port where it can); false
    // with `why`.
    bool Start(std::string* why);
    // Writes the page that sends a browser on to Url(), readable only by this user, into
    // the server's folder: it goes once the page has asked for something with the token,
    // or with the server. Its path; empty with `why` when it cannot be written.
    std::string WriteOpener(std::string* why);
    // Answers requests until Stop (from any thread).
    void Serve();
    void Stop();

    int port() const;
    const std::string& token() const;
    // The server's own folder for uploads.
    const std::string& uploadFolder() const;
    // The address with the token, for the browser.
    std::string Url() const;

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The command: serves until Ctrl-C.
int RunUi(const UiOptions& options);

}  // namespace zeptool

#endif
