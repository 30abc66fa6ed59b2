// `zeptool ui`: the players' page, a second face of the game-folder commands served over
// HTTP on the loopback address only.
//
// Every request must carry the server's random token (the `token` query parameter, the
// X-Zep-Token header, or the cookie the page gets with its first answer) and a Host of the
// loopback address with the server's port (a page of another site that renames itself to
// 127.0.0.1 is refused). Changes are POST only, with the page's own Origin. Uploads are
// capped and written only into the server's own temporary folder.
#ifndef ZEPTOOL_UI_UISERVER_H
#define ZEPTOOL_UI_UISERVER_H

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
};

class UiServer {
  public:
    explicit UiServer(UiOptions options);
    ~UiServer();
    UiServer(const UiServer&) = delete;
    UiServer& operator=(const UiServer&) = delete;

    // Makes the token and the temporary folder and binds 127.0.0.1 (and ::1 on the same
    // port where it can); false with `why`.
    bool Start(std::string* why);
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
