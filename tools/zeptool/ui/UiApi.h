// The routes of `zeptool ui` behind its guard: the page's files and the JSON API, each a
// call of the same functions as its command (GameActions.h, PackageJson.h).
#ifndef ZEPTOOL_UI_UIAPI_H
#define ZEPTOOL_UI_UIAPI_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace httplib {
class Server;
}

namespace zeptool {

// Bytes of a JSON request body; a bigger one is refused.
constexpr size_t kJsonBodyLimit = 64 * 1024;
// Bytes of a readme the preview shows; the rest is cut.
constexpr size_t kReadmeLimit = 256 * 1024;

class UiApi {
  public:
    // `tempDir` is the server's own folder for uploads (it exists, and only this server
    // writes into it).
    UiApi(std::string game, std::string tempDir, size_t uploadLimit);

    void Register(httplib::Server* server);

    // For the page: how far the install in progress is.
    struct Progress {
        std::atomic<std::int64_t> done{0};
        std::atomic<std::int64_t> total{0};
        std::atomic<bool> running{false};
    };

  private:
    friend struct UiRoutes;

    // A new upload's file name in the temporary folder, and its id.
    std::string NewUpload(std::string* id);
    // The temporary file of an upload id; empty when there is none.
    std::string UploadPath(const std::string& id);
    // Removes an upload and its file.
    void ForgetUpload(const std::string& id);
    // Remembers the package file an installed package came from (for its icon).
    void RememberPackage(const std::string& name, const std::string& path);
    std::string PackageFileOf(const std::string& name);

    std::string m_game;
    std::string m_tempDir;
    size_t m_uploadLimit;
    std::mutex m_mutex;  // guards the maps and the upload counter
    std::int64_t m_nextUpload = 1;
    std::map<std::string, std::string> m_uploads;   // id -> temporary file
    std::map<std::string, std::string> m_packages;  // installed name -> package file
    Progress m_progress;
    std::mutex m_installing;  // one install at a time, so progress is of one package
};

}  // namespace zeptool

#endif
