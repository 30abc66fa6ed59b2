// The routes of `zeptool ui` behind its guard: the page's files and the JSON API, each a
// call of the same functions as its command (GameActions.h, PackageJson.h).
#ifndef ZEPTOOL_UI_UIAPI_H
#define ZEPTOOL_UI_UIAPI_H

#include <atomic>
#include <chrono>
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

// How long an upload that was previewed and not installed is kept at most.
constexpr std::chrono::seconds kUploadLifetime{600};

class UiApi {
  public:
    // `tempDir` is the server's own folder for uploads (it exists, and only this server
    // writes into it).
    UiApi(std::string game, std::string tempDir, size_t uploadLimit,
          std::chrono::milliseconds uploadLifetime = kUploadLifetime);

    void Register(httplib::Server* server);

    // Removes the uploads kept longer than their lifetime (not one being installed).
    void ForgetOldUploads();

    // For the page: how far the install in progress is.
    struct Progress {
        std::atomic<std::int64_t> done{0};
        std::atomic<std::int64_t> total{0};
        std::atomic<bool> running{false};
    };

  private:
    friend struct UiRoutes;

    using Clock = std::chrono::steady_clock;
    struct Upload {
        std::string path;  // the temporary file
        Clock::time_point made;
        bool installing = false;  // its install runs: it stays until the install ends
    };
    struct Icon {
        std::string bytes;
        std::string type;
    };

    // A new upload's file name in the temporary folder, and its id.
    std::string NewUpload(std::string* id);
    // The temporary file of an upload id; empty when there is none.
    std::string UploadPath(const std::string& id);
    // The file of an upload whose install starts (kept until EndInstall); empty when none.
    std::string StartInstall(const std::string& id);
    // The install of an upload ended: the upload goes when it was installed, else it stays
    // (the page may try again) as long as a previewed one does.
    void EndInstall(const std::string& id, bool installed);
    // Removes an upload and its file.
    void ForgetUpload(const std::string& id);
    // Removes every upload that is not being installed: a new preview starts.
    void ForgetPreviews();
    // Keeps the icon of an installed package for the page.
    void RememberIcon(const std::string& name, Icon icon);
    bool IconOf(const std::string& name, Icon* icon);
    bool HasIcon(const std::string& name);

    std::string m_game;
    std::string m_tempDir;
    size_t m_uploadLimit;
    std::chrono::milliseconds m_uploadLifetime;
    std::mutex m_mutex;  // guards the maps and the upload counter
    std::int64_t m_nextUpload = 1;
    std::map<std::string, Upload> m_uploads;  // by id
    std::map<std::string, Icon> m_icons;      // installed name -> its icon
    Progress m_progress;
    std::mutex m_installing;  // one install at a time, so progress is of one package
};

}  // namespace zeptool

#endif
