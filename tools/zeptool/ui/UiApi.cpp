/*
 * Serves the browser page and its JSON API over cpp-httplib, so that packages can be uploaded,
 * previewed, installed, switched on or off, and removed in one game folder. Register ties each
 * route to a handler, which runs a command and turns its result or its problems into a JSON
 * answer. Helpers that return false have already filled in the answer, so their callers just
 * return. An uploaded package lives as a temporary file listed in m_uploads, and later requests
 * name it by its id. m_mutex guards that list and the remembered icons, while m_installing lets
 * one InstallFile run at a time.
 */
#include "UiApi.h"

#include <httplib.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "Commands.h"
#include "FsPath.h"
#include "GameActions.h"
#include "IOUtil.h"
#include "PackageJson.h"
#include "UiPage.h"
#include "ZepFile.h"
#include "ZepFormat.h"

namespace zeptool {

namespace {

namespace fs = std::filesystem;
using httplib::ContentReader;
using httplib::Request;
using httplib::Response;

constexpr int kBadRequest = 400;
constexpr int kNotFound = 404;
constexpr int kRefused = 409;  // the command refused or failed: its message says why
constexpr int kTooLarge = 413;

// Every JSON answer passes through here, errors included, so the status is set in one place; the
// POST preview route reads it back to learn whether the preview worked.
void SendJson(Response& res, const json& body, int status = 200) {
    res.status = status;
    // File names and readmes may hold bytes that are not UTF-8. With the replace handler, dump
    // puts U+FFFD in their place, where its default would throw. The -1 keeps the text on one
    // line.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace),
                    "application/json; charset=utf-8");
}

// Has the same two keys as the answer of SendProblems, with an empty list, so the page can read
// either kind of error the same way.
void SendError(Response& res, int status, const std::string& message) {
    SendJson(res, {{"error", message}, {"problems", json::array()}}, status);
}

// The problems of a command, as `zeptool` prints them ("FILE: REASON" each). A temporary
// upload is named by the name the browser gave it.
void SendProblems(Response& res, const Problems& problems, const std::string& upload = "",
                  const std::string& shown = "") {
    // Takes the text by value, as it rewrites its own copy and leaves the Problem unchanged.
    auto named = [&](std::string text) {
        // An empty upload skips the loop, since find("") matches at every position. The search
        // goes on behind the inserted name, so a shown name that itself contains the upload path
        // is not replaced again without end.
        for (size_t at = upload.empty() ? std::string::npos : text.find(upload);
             at != std::string::npos; at = text.find(upload, at + shown.size()))
            text.replace(at, upload.size(), shown);
        return text;
    };
    json list = json::array();
    std::string lines;
    for (const Problem& p : problems) {
        const std::string file = named(p.file), reason = named(p.reason);
        list.push_back({{"file", file}, {"reason", reason}});
        // Joins the problems with line breaks and leaves out the "FILE: " part when there is no
        // file: {"a.zep", "is cut short"} and {"", "no game"} give "a.zep: is cut short", a line
        // break, then "no game".
        lines += (lines.empty() ? "" : "\n") + (file.empty() ? reason : file + ": " + reason);
    }
    SendJson(res, {{"error", lines}, {"problems", list}}, kRefused);
}

// Tests only the start of the header, so "application/json; charset=utf-8" counts too. Install
// takes a body of any other type as the bytes of a package.
bool IsJsonRequest(const Request& req) {
    return req.get_header_value("Content-Type").rfind("application/json", 0) == 0;
}

// Reads a JSON object body of at most kJsonBodyLimit bytes; false with the answer sent.
bool ReadJsonBody(const ContentReader& reader, Response& res, json* out) {
    std::string body;
    // The chunk is appended before the size is tested, so the body can pass the limit by at most
    // one chunk; returning false then makes the reader stop.
    const bool read = reader([&](const char* data, size_t length) {
        body.append(data, length);
        return body.size() <= kJsonBodyLimit;
    });
    if (!read || body.size() > kJsonBodyLimit) {
        SendError(res, kTooLarge,
                  "the request is larger than " + std::to_string(kJsonBodyLimit) + " bytes");
        return false;
    }
    *out = json::parse(body.empty() ? "{}" : body, nullptr, false);
    // The parse runs with exceptions off, so malformed text yields a discarded value that fails
    // this test just as an array or a number does. An empty body was read as "{}" and passes,
    // leaving each field at its default.
    if (!out->is_object()) {
        SendError(res, kBadRequest, "the request body is not a JSON object");
        return false;
    }
    return true;
}

// A text field of a request; false (the answer sent) when it is there but not a text, or
// holds a NUL byte (the name the system would see is not the name asked for).
bool TextField(const json& body, const char* key, Response& res, std::string* out) {
    // A missing field leaves *out as it was. The callers pass empty strings, so to them a missing
    // field and an empty one look the same.
    if (!body.contains(key)) return true;
    if (!body[key].is_string()) {
        SendError(res, kBadRequest, std::string("\"") + key + "\" is not a text");
        return false;
    }
    *out = body[key].get<std::string>();
    if (out->find('\0') == std::string::npos) return true;
    SendError(res, kBadRequest, std::string("\"") + key + "\" holds a NUL byte");
    return false;
}

// The plain bytes of an entry, loaded by `load`; empty when it cannot be read.
template <typename Load>
std::string PlainBytes(CFile* file, Load load) {
    // The load step is passed in because entries are reached in two ways: the icon through a
    // stream opened for it, a readme through the package's own ReadFileToMemory.
    if (!load(file)) return "";
    std::int64_t size = 0;
    unsigned char* data = file->UncompressData(&size, nullptr);
    if (!data) return "";
    // The copy has to be made before the buffer is released below. It is taken by length, so NUL
    // bytes inside an image survive.
    std::string bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    // UncompressData may hand back the entry's own data instead of a new buffer. Only a different
    // pointer is ours to delete; deleting the entry's own data here would leave the CFile with a
    // dangling pointer.
    if (data != file->GetData()) delete[] data;
    return bytes;
}

// The package's icon bytes; empty when it has none or it cannot be read.
std::string IconBytes(CZepFile& package, const std::string& path) {
    CFile* icon = package.GetIcon();
    if (!icon) return "";
    return PlainBytes(icon, [&](CFile* f) {
        // This stream is needed only while the data block is loaded; it closes when the lambda
        // returns, and the unpacking afterwards works on the data held by the entry.
        zep::FileHandle stream = zep::FileHandle::Open(path, "rb");
        return stream && zep::format::LoadDataBlockAt(stream.get(), f).ok();
    });
}

// Expects the extension without its dot, in any case: "PNG" becomes "png" and gives "image/png",
// while ".png" would fall through to the general binary type.
const char* ImageType(std::string extension) {
    // The cast to unsigned char matters because tolower is undefined for negative values, which a
    // plain char above 127 can have.
    for (char& c : extension) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (extension == "png") return "image/png";
    if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
    if (extension == "gif") return "image/gif";
    if (extension == "bmp") return "image/bmp";
    if (extension == "ico") return "image/x-icon";
    return "application/octet-stream";
}

// Counts the files an install works on, for the page's progress bar.
class UiProgress : public CProgressInfo {
  public:
    explicit UiProgress(UiApi::Progress* progress) : m_progress(progress) {}
    // Byte counts within a file are ignored; the bar moves by whole files, against the total that
    // InstallFile takes from the package's file list.
    void ProgressUpdated(std::int64_t, std::int64_t) override {}
    void DoingFile(CFile*) override { ++m_progress->done; }

  private:
    UiApi::Progress* m_progress;
};

// The places the installed packages hold on top, with the names holding each; and each
// top file as the record has it.
struct TopOfPlaces {
    std::map<std::string, std::vector<std::string>> holders;
    std::map<std::string, zep::InstalledPackage::File> files;
};

// Both maps are filled in the same step, so a place found in holders is also found in files.
// Preview relies on this when it calls files.at().
TopOfPlaces TopOf(const std::vector<zep::InstalledPackage>& packages) {
    TopOfPlaces top;
    for (const zep::InstalledPackage& p : packages)
        for (const zep::InstalledPackage::File& f : p.files)
            if (f.onTop) {
                top.holders[f.place].push_back(p.name);
                // When several packages are on top at one place, holders lists all of them in
                // record order, but the file kept is that of the last one. With A then B at the
                // same place, holders has A and B, and files has B's entry.
                top.files[f.place] = f;
            }
    return top;
}

// Whether the copy the record has at a place is newer than the package's file, so that
// an install would keep it (CFile::CompareNew, as the install compares them).
bool InstalledIsNewer(const zep::InstalledPackage::File& installed, CFile* file) {
    // Versions and times are compared for these two types only; for every other type the answer is
    // false, whatever the dates say.
    if (file->GetFileType() != FILETYPE_SCRIPT && file->GetFileType() != FILETYPE_UNINSTALL)
        return false;
    // CompareNew works on two CFile objects, so the recorded version and time are put into a
    // stand-alone one. No file in the game folder is opened for this.
    CFile copy;
    copy.SetScriptVersion(installed.scriptVersion);
    copy.SetCreationTime(static_cast<time_t>(installed.time));
    return !copy.CompareNew(file);
}

}  // namespace

// The handlers, with access to the server's state.
struct UiRoutes {
    // The package file a request names: an upload id or a path on this machine; false
    // with the answer sent.
    static bool PackageFileOf(UiApi& api, const json& request, Response& res, std::string* path,
                              std::string* shown) {
        std::string upload;
        // Both fields are checked before either is used, so a malformed "path" is refused even
        // when a valid "upload" comes with it.
        if (!TextField(request, "upload", res, &upload) || !TextField(request, "path", res, path))
            return false;
        // An upload id wins over a path. The id is only a key into m_uploads, and the file path
        // comes from the entry found there.
        if (!upload.empty()) {
            *path = api.UploadPath(upload);
            if (path->empty()) {
                SendError(res, kNotFound, "no upload " + upload);
                return false;
            }
            *shown = request.value("name", "the uploaded package");
            return true;
        }
        if (path->empty()) {
            SendError(res, kBadRequest, "name a package: \"upload\" or \"path\"");
            return false;
        }
        *shown = *path;
        return true;
    }

    // Streams the request body into a new upload under the size cap; false with the
    // answer sent.
    static bool Receive(UiApi& api, const Request& req, const ContentReader& reader, Response& res,
                        std::string* id, std::string* path) {
        // Expired uploads are cleared when a new one arrives; no timer does it.
        api.ForgetOldUploads();
        const std::string declared = req.get_header_value("Content-Length");
        // Refuses a body that declares itself too large before a file is made for it. The header
        // may be absent, so the bytes are counted again while they arrive.
        if (!declared.empty() && std::strtoull(declared.c_str(), nullptr, 10) > api.m_uploadLimit) {
            SendError(res, kTooLarge,
                      "the package is larger than " + std::to_string(api.m_uploadLimit) + " bytes");
            return false;
        }
        *path = api.NewUpload(id);
        // The upload is already listed at this point, so each failure from here on has to go
        // through ForgetUpload to drop both the entry and the file.
        zep::FileHandle out = zep::FileHandle::Open(*path, "wb");
        size_t size = 0;
        bool written = static_cast<bool>(out);
        // When the file could not be opened, the reader is not called at all. A size equal to the
        // limit still passes: with a limit of 10 bytes, 10 are kept and the 11th ends the reading.
        const bool read = written && reader([&](const char* data, size_t length) {
                              size += length;
                              if (size > api.m_uploadLimit) return false;
                              written = fwrite(data, 1, length, out.get()) == length;
                              return written;
                          });
        // Buffered bytes may reach the disk only on closing, so a full disk can first show up in
        // the result of fclose. release() hands the stream over, so that the handle does not close
        // it a second time.
        written = written && fclose(out.release()) == 0;
        // On success the upload stays listed, and the caller decides when it goes.
        if (read && written) return true;
        api.ForgetUpload(*id);
        // The size tells the two failures apart: over the limit gives 413, while a broken
        // connection or a failed write gives 400.
        if (size > api.m_uploadLimit)
            SendError(res, kTooLarge,
                      "the package is larger than " + std::to_string(api.m_uploadLimit) + " bytes");
        else
            SendError(res, kBadRequest, "the upload could not be received or kept");
        return false;
    }

    // What `info` and `list` show of a package, its readmes, and what an install would
    // cover in this game folder.
    static void Preview(UiApi& api, const std::string& path, const std::string& shown,
                        Response& res, json extra) {
        CZepFile package;
        Problems problems;
        FileKind kind;
        // The same Problems list collects what either step reports, and the temporary path in it
        // is shown under the browser's name for the file.
        if (!ClassifyFile(path, &kind, &problems) ||
            (kind == FileKind::kPackage && !ReadPackage(path, ZEP_READ_FILES, &package, &problems)))
            return SendProblems(res, problems, path, shown);
        if (kind == FileKind::kMulti)
            return SendProblems(res,
                                {{path,
                                  "is a multi-package; 'zeptool split' it and install the packages "
                                  "you want"}},
                                path, shown);
        std::vector<zep::InstalledPackage> installed;
        // These problems concern the game folder and not the upload, so they are sent without
        // swapping any name.
        if (!GameInstalled(api.m_game, &installed, &problems)) return SendProblems(res, problems);
        const TopOfPlaces top = TopOf(installed);

        json out = std::move(extra);
        out["info"] = PackageInfoJson(shown, package);
        json files = json::array(), readmes = json::array();
        for (CListNode<CFile>* n = package.GetFiles()->Front(); n; n = n->next) {
            // The row starts as the stored description of the file and gains two fields that
            // depend on this game folder.
            json row = StoredFileJson(n->data, &package);
            const std::string place = row.value("place", "");
            auto holders = top.holders.find(place);
            row["wouldCover"] =
                holders == top.holders.end() ? json::array() : json(holders->second);
            // The holders test comes first, because files.at() throws for a place that no
            // installed package holds on top.
            row["installedIsNewer"] =
                holders != top.holders.end() && InstalledIsNewer(top.files.at(place), n->data);
            files.push_back(std::move(row));
            if (n->data->GetFileType() != FILETYPE_README) continue;
            std::string text =
                PlainBytes(n->data, [&](CFile* f) { return package.ReadFileToMemory(f); });
            const bool cut = text.size() > kReadmeLimit;
            // The cut counts bytes and may split a multi-byte character; SendJson then replaces
            // the broken end instead of failing on it.
            if (cut) text.resize(kReadmeLimit);
            readmes.push_back({{"place", place}, {"text", text}, {"cut", cut}});
            // The text is already copied, so the loaded data can go at once, and a package with
            // many readmes does not hold them all in memory.
            n->data->DeleteData();
        }
        out["files"] = std::move(files);
        out["readmes"] = std::move(readmes);
        SendJson(res, out);
    }

    // A "name" is answered from the remembered icons without opening any package. Otherwise the
    // package file is read, and "path" replaces "upload" when both are given. Each failure gives
    // 404, as the page needs only to know that there is no image.
    static void Icon(UiApi& api, const Request& req, Response& res) {
        std::string path;
        if (req.has_param("upload")) path = api.UploadPath(req.get_param_value("upload"));
        if (req.has_param("name")) {
            UiApi::Icon icon;
            if (!api.IconOf(req.get_param_value("name"), &icon))
                return SendError(res, kNotFound, "no icon of that package");
            return res.set_content(icon.bytes, icon.type.c_str());
        }
        if (req.has_param("path")) path = req.get_param_value("path");
        if (path.empty() || path.find('\0') != std::string::npos)
            return SendError(res, kNotFound, "no such package");
        CZepFile package;
        Problems problems;
        FileKind kind;
        if (!ClassifyFile(path, &kind, &problems) || kind != FileKind::kPackage ||
            !ReadPackage(path, ZEP_READ_FILES, &package, &problems))
            return SendError(res, kNotFound, "no such package");
        const std::string bytes = IconBytes(package, path);
        if (bytes.empty()) return SendError(res, kNotFound, "the package has no icon");
        res.set_content(bytes, ImageType(std::string(package.GetIconExt())));
    }

    // Accepts two kinds of request: a JSON body that names an earlier upload or a path on this
    // machine, or the package itself as the body, with its options in the query.
    static void Install(UiApi& api, const Request& req, Response& res,
                        const ContentReader& reader) {
        std::string path, shown, id;
        bool disabled = false;
        CZepFile package;
        if (IsJsonRequest(req)) {
            json body;
            std::string upload;
            if (!ReadJsonBody(reader, res, &body) || !TextField(body, "upload", res, &upload))
                return;
            disabled = body.value("disabled", false);
            if (!upload.empty()) {
                // A previewed upload stays while it is installed, and goes once it is.
                path = api.StartInstall(upload);
                if (path.empty()) return SendError(res, kNotFound, "no upload " + upload);
                shown = body.value("name", "the uploaded package");
                // InstallFile is an argument, so it finishes before EndInstall starts. A failed
                // install keeps the upload with its lifetime renewed, and the player can try again
                // without sending the file anew; a successful one removes it.
                api.EndInstall(upload, InstallFile(api, path, shown, disabled, res, &package));
                return;
            }
            if (!PackageFileOf(api, body, res, &path, &shown)) return;
            InstallFile(api, path, shown, disabled, res, &package);
            return;
        }
        // An upload that came with the request goes with its answer.
        if (!Receive(api, req, reader, res, &id, &path)) return;
        shown = req.has_param("name") ? req.get_param_value("name") : "the uploaded package";
        // Only the exact text "true" disables; a missing parameter reads as an empty string and
        // installs the package enabled.
        disabled = req.get_param_value("disabled") == "true";
        InstallFile(api, path, shown, disabled, res, &package);
        api.ForgetUpload(id);
    }

    // Fills in the answer itself and returns whether the install succeeded, which EndInstall needs
    // to decide if the upload goes.
    static bool InstallFile(UiApi& api, const std::string& path, const std::string& shown,
                            bool disabled, Response& res, CZepFile* installed) {
        CZepFile& package = *installed;
        // Held until the function returns, so a second install waits here and m_progress describes
        // a single install. An upload waiting its turn was already marked by StartInstall, so the
        // cleanups leave it alone.
        std::lock_guard<std::mutex> one(api.m_installing);
        Problems problems;
        if (!OpenForInstall(path, api.m_game, &package, &problems)) {
            SendProblems(res, problems, path, shown);
            return false;
        }
        zep::GameOptions options;
        options.enabled = !disabled;
        // The counts are set before running, so a poll that sees the new install running does not
        // find the numbers of the last one.
        api.m_progress.done = 0;
        api.m_progress.total = package.GetFiles()->size();
        api.m_progress.running = true;
        UiProgress progress(&api.m_progress);
        std::vector<zep::GameChange> changes;
        const bool ok =
            InstallOpened(&package, path, api.m_game, options, &progress, &changes, &problems);
        // Cleared before the outcome is looked at, so the bar also stops after a failed install.
        api.m_progress.running = false;
        if (!ok) {
            SendProblems(res, problems, path, shown);
            return false;
        }
        // The page shows the icon of what it installed: kept here, the package file may go.
        if (package.GetIcon()) {
            // Has to happen while the package file still exists, as IconBytes opens it again by
            // path; the callers may delete an upload as soon as this function returns.
            UiApi::Icon icon{IconBytes(package, path),
                             ImageType(std::string(package.GetIconExt()))};
            // Stored under the package's own name, not the file name, because the installed list
            // and the icon route look it up by package name.
            if (!icon.bytes.empty()) api.RememberIcon(std::string(package.GetName()), icon);
        }
        SendJson(res, {{"changes", ChangesJson(changes, false)},
                       {"line", InstallDoneLine(changes, api.m_game, disabled)}});
        return true;
    }

    static void Action(UiApi& api, GameAction action, Response& res, const ContentReader& reader) {
        json body;
        std::string name;
        if (!ReadJsonBody(reader, res, &body) || !TextField(body, "name", res, &name)) return;
        // Restore is the one action that may come without a name; the others are refused before
        // the game folder is touched.
        if (action != GameAction::kRestore && name.empty())
            return SendError(res, kBadRequest, "name the package: \"name\"");
        const bool dryRun = body.value("dryRun", false);
        std::vector<zep::GameChange> changes;
        Problems problems;
        if (!RunGameAction(api.m_game, action, name, dryRun, &changes, &problems))
            return SendProblems(res, problems);
        json out = {{"changes", ChangesJson(changes, dryRun)}};
        // The closing line says what was done, so a dry run answers with its changes alone.
        if (!dryRun) out["line"] = ActionDoneLine(action, api.m_game, name);
        SendJson(res, out);
    }
};

UiApi::UiApi(std::string game, std::string tempDir, size_t uploadLimit,
             std::chrono::milliseconds uploadLifetime)
    : m_game(std::move(game)),
      m_tempDir(std::move(tempDir)),
      m_uploadLimit(uploadLimit),
      m_uploadLifetime(uploadLifetime) {}

// Only reserves the name; Receive creates the file. With the counter at 7 the id is "7" and the
// file "upload-7.zep" in m_tempDir, and the next call gets 8. Counting under the lock keeps two
// simultaneous uploads from sharing an id.
std::string UiApi::NewUpload(std::string* id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *id = std::to_string(m_nextUpload++);
    const std::string path = m_tempDir + "/upload-" + *id + ".zep";
    m_uploads[*id] = {path, Clock::now(), false};
    return path;
}

// Gives an empty string for an unknown id. It does not protect the file from cleanup; an install
// has to use StartInstall for that.
std::string UiApi::UploadPath(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_uploads.find(id);
    return it == m_uploads.end() ? "" : it->second.path;
}

// Looks up and marks the upload under one lock, so no cleanup can delete the file between the two
// steps. Each successful call needs an EndInstall, or ForgetPreviews and ForgetOldUploads will
// pass over the entry from then on.
std::string UiApi::StartInstall(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_uploads.find(id);
    if (it == m_uploads.end()) return "";
    it->second.installing = true;
    return it->second.path;
}

void UiApi::EndInstall(const std::string& id, bool installed) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_uploads.find(id);
        if (it == m_uploads.end()) return;
        it->second.installing = false;
        // The lifetime starts afresh here, so an upload whose install took long and failed is not
        // already expired.
        it->second.made = Clock::now();
    }
    // Called outside the block above because ForgetUpload locks m_mutex itself, and a std::mutex
    // must not be locked twice by one thread.
    if (installed) ForgetUpload(id);
}

// Ignores the installing mark, so it must be called only once the install is over. An unknown id
// is no error.
void UiApi::ForgetUpload(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_uploads.find(id);
    if (it == m_uploads.end()) return;
    std::error_code ignored;
    // With an error code, remove does not throw; the entry is dropped even if the file could not
    // be deleted.
    fs::remove(FsPath(it->second.path), ignored);
    m_uploads.erase(it);
}

// Drops uploads whatever their age, except those marked by StartInstall, whose file is still being
// read or waiting to be.
void UiApi::ForgetPreviews() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_uploads.begin(); it != m_uploads.end();) {
        if (it->second.installing) {
            ++it;
            continue;
        }
        std::error_code ignored;
        fs::remove(FsPath(it->second.path), ignored);
        it = m_uploads.erase(it);
    }
}

void UiApi::ForgetOldUploads() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Clock::time_point now = Clock::now();
    for (auto it = m_uploads.begin(); it != m_uploads.end();) {
        // An upload stays while its age is below the lifetime: with 1000 ms, one of 999 ms is kept
        // and one of 1000 ms goes.
        if (it->second.installing || now - it->second.made < m_uploadLifetime) {
            ++it;
            continue;
        }
        std::error_code ignored;
        fs::remove(FsPath(it->second.path), ignored);
        it = m_uploads.erase(it);
    }
}

// The icons are held in memory for as long as this object lives; a later install under the same
// name replaces the entry.
void UiApi::RememberIcon(const std::string& name, Icon icon) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_icons[name] = std::move(icon);
}

// Copies the icon out under the lock, so the answer can be built while another install replaces
// the entry.
bool UiApi::IconOf(const std::string& name, Icon* icon) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_icons.find(name);
    if (it == m_icons.end()) return false;
    *icon = it->second;
    return true;
}

bool UiApi::HasIcon(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_icons.count(name) != 0;
}

// The handlers keep a pointer to this object, so it has to outlive the server's use of them.
void UiApi::Register(httplib::Server* server) {
    server->Get("/", [](const Request&, Response& res) {
        const PageFile* page = FindPageFile("/index.html");
        res.set_content(reinterpret_cast<const char*>(page->data), page->size, page->type);
    });
    // The pattern admits exactly two paths, and the matched path is the lookup key. The result is
    // used without a null test, so the page files must include both of them, as well as
    // "/index.html".
    server->Get("/(app\\.js|style\\.css)", [](const Request& req, Response& res) {
        const PageFile* page = FindPageFile(req.path);
        res.set_content(reinterpret_cast<const char*>(page->data), page->size, page->type);
    });
    server->Get("/api/installed", [this](const Request&, Response& res) {
        std::vector<zep::InstalledPackage> packages;
        Problems problems;
        bool interrupted = false;
        if (!GameInstalled(m_game, &packages, &problems, &interrupted))
            return SendProblems(res, problems);
        json out = InstalledJson(packages);
        // The packages whose icon the page can show: those installed through it.
        json icons = json::array();
        for (const zep::InstalledPackage& p : packages)
            if (HasIcon(p.name)) icons.push_back(p.name);
        out["icons"] = std::move(icons);
        // A read leaves an interrupted command as it is; the page tells the player.
        if (interrupted) out["interrupted"] = zep::kInterruptedNote;
        SendJson(res, out);
    });
    server->Get("/api/conflicts", [this](const Request&, Response& res) {
        std::vector<zep::GameConflict> conflicts;
        Problems problems;
        if (!GameConflicts(m_game, &conflicts, &problems)) return SendProblems(res, problems);
        SendJson(res, ConflictsJson(conflicts));
    });
    // Findings are a normal answer with status 200, and "agrees" is true only when there are none;
    // 409 means that the check itself could not be done.
    server->Get("/api/check", [this](const Request&, Response& res) {
        std::vector<zep::GameFinding> findings;
        Problems problems;
        if (!GameCheck(m_game, &findings, &problems)) return SendProblems(res, problems);
        SendJson(res, {{"agrees", findings.empty()}, {"findings", FindingsJson(findings)}});
    });
    server->Get("/api/package", [this](const Request& req, Response& res) {
        // The query is put into the same form as a JSON body so that PackageFileOf can apply one
        // set of checks to both. Absent parameters stay absent, which lets its default name take
        // effect.
        json request = json::object();
        for (const char* key : {"upload", "path", "name"})
            if (req.has_param(key)) request[key] = req.get_param_value(key);
        std::string path, shown;
        if (!UiRoutes::PackageFileOf(*this, request, res, &path, &shown)) return;
        UiRoutes::Preview(*this, path, shown, res, json::object());
    });
    server->Post("/api/package",
                 [this](const Request& req, Response& res, const ContentReader& reader) {
                     // One preview at a time: the upload of the last one goes.
                     ForgetPreviews();
                     std::string id, path;
                     if (!UiRoutes::Receive(*this, req, reader, res, &id, &path)) return;
                     const std::string shown =
                         req.has_param("name") ? req.get_param_value("name") : "the upload";
                     // The id goes back with the preview, and the page sends it to the install
                     // route to install this file without uploading it again.
                     UiRoutes::Preview(*this, path, shown, res, {{"upload", id}});
                     if (res.status != 200) ForgetUpload(id);  // nothing to install
                 });
    server->Get("/api/icon",
                [this](const Request& req, Response& res) { UiRoutes::Icon(*this, req, res); });
    // Takes no lock: waiting for m_installing would hold back the answer until the install was
    // over. The three values are read one by one and may be a step apart.
    server->Get("/api/progress", [this](const Request&, Response& res) {
        SendJson(res, {{"running", m_progress.running.load()},
                       {"done", m_progress.done.load()},
                       {"total", m_progress.total.load()}});
    });
    server->Post("/api/install",
                 [this](const Request& req, Response& res, const ContentReader& reader) {
                     UiRoutes::Install(*this, req, res, reader);
                 });
    const std::pair<const char*, GameAction> actions[] = {
        {"/api/uninstall", GameAction::kUninstall},
        {"/api/enable", GameAction::kEnable},
        {"/api/disable", GameAction::kDisable},
        {"/api/restore", GameAction::kRestore}};
    // The init-capture copies the action into the handler, which is needed because C++17 does not
    // let a lambda capture a structured binding by its plain name, and because the table is gone
    // once Register returns.
    for (const auto& [route, action] : actions)
        server->Post(route, [this, action = action](const Request&, Response& res,
                                                    const ContentReader& reader) {
            UiRoutes::Action(*this, action, res, reader);
        });
}

}  // namespace zeptool
