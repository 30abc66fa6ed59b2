// Reading, checking and writing the install record of a game folder, and the lock on it.

#include "InstallRecord.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "File.h"
#include "SafeWrite.h"
#include "XString.h"

namespace zeptool {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// ReadRecord accepts this number alone and RecordText writes it, so after a change every record
// already on disk is refused until ReadRecord also takes the old number.
constexpr int kRecordFormat = 1;
constexpr const char* kRecordFolder = ".zeptool";
constexpr const char* kRecordName = "installed.json";
constexpr const char* kLockName = "lock";

// Reads errno at the moment of the call, so use it right after the failed system call, before
// another one can change it.
std::string Errno() {
    return std::strerror(errno);
}

// Reads one field of an object, checking its type. False with `why` naming the field.
template <class T>
bool Field(const json& object, const std::string& where, const char* key, T* out,
           std::string* why) {
    auto it = object.find(key);
    if (it == object.end()) {
        *why = where + "." + key + " is missing";
        return false;
    }
    // The type is tested before get, because the JSON library throws when a value cannot be
    // converted, such as text where a flag is wanted. A number written as 1.0 is not an integer
    // here and is refused.
    bool fits;
    if constexpr (std::is_same_v<T, bool>) {
        fits = it->is_boolean();
    } else if constexpr (std::is_same_v<T, std::string>) {
        fits = it->is_string();
    } else {
        fits = it->is_number_integer();
    }
    if (!fits) {
        *why = where + "." + key + " is not a " +
               (std::is_same_v<T, bool>          ? "true/false value"
                : std::is_same_v<T, std::string> ? "text"
                                                 : "whole number");
        return false;
    }
    *out = it->get<T>();
    return true;
}

// A recorded path must stay below the game folder.
bool SafePath(const std::string& path) {
    if (path.empty() || path[0] == '/' || path.find('\\') != std::string::npos) return false;
    size_t start = 0;
    // Running on while start equals the size catches a trailing slash: for "a/b/" start reaches 4,
    // the last part is empty and the path is refused. For "a/b", of size 3, start ends at 4 and
    // the loop stops.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        // Only whole parts count, so "a/../b" and "a//b" are refused while a file named "..b"
        // passes.
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// Stops at the first mistake, which is the one `why` names. The shared and enabled flags are taken
// as written; Settle is what works them out again.
bool ReadFile(const json& value, const std::string& where, RecordedFile* file, std::string* why) {
    if (!value.is_object()) {
        *why = where + " is not an object";
        return false;
    }
    if (!Field(value, where, "path", &file->path, why) ||
        !Field(value, where, "type", &file->type, why) ||
        !Field(value, where, "dir", &file->dir, why) ||
        !Field(value, where, "name", &file->name, why) ||
        !Field(value, where, "scriptVersion", &file->scriptVersion, why) ||
        !Field(value, where, "time", &file->time, why) ||
        !Field(value, where, "shared", &file->shared, why) ||
        !Field(value, where, "enabled", &file->enabled, why))
        return false;
    if (!SafePath(file->path)) {
        *why = where + ".path '" + file->path + "' does not lie inside the game folder";
        return false;
    }
    return true;
}

// Appends to package->files, so it expects a fresh package. The paths are not put through SafePath
// here: ReadRecord demands that each is among the record's files, which have passed that check.
bool ReadPackage(const json& value, const std::string& where, RecordedPackage* package,
                 std::string* why) {
    if (!value.is_object()) {
        *why = where + " is not an object";
        return false;
    }
    if (!Field(value, where, "name", &package->name, why) ||
        !Field(value, where, "author", &package->author, why) ||
        !Field(value, where, "version", &package->version, why) ||
        !Field(value, where, "enabled", &package->enabled, why))
        return false;
    auto files = value.find("files");
    if (files == value.end() || !files->is_array()) {
        *why = where + ".files is not a list";
        return false;
    }
    for (size_t i = 0; i < files->size(); ++i) {
        if (!(*files)[i].is_string()) {
            *why = where + ".files[" + std::to_string(i) + "] is not text";
            return false;
        }
        package->files.push_back((*files)[i].get<std::string>());
    }
    return true;
}

// Adds to `record`, which must therefore come in empty, and a false return can leave it half
// filled. The files are read before the packages because each path a package holds is looked up in
// record->files.
bool ReadRecord(const json& doc, InstallRecord* record, std::string* why) {
    if (!doc.is_object()) {
        *why = "it is not a JSON object";
        return false;
    }
    // The format is checked first, so that a record of another format is refused for that reason
    // and not for some field it lacks.
    int format = 0;
    if (!Field(doc, "record", "format", &format, why)) return false;
    if (format != kRecordFormat) {
        *why = "record.format " + std::to_string(format) + " is not one this zeptool reads";
        return false;
    }
    auto files = doc.find("files");
    auto packages = doc.find("packages");
    auto folders = doc.find("folders");
    if (files == doc.end() || !files->is_array()) {
        *why = "record.files is not a list";
        return false;
    }
    if (packages == doc.end() || !packages->is_array()) {
        *why = "record.packages is not a list";
        return false;
    }
    if (folders == doc.end() || !folders->is_array()) {
        *why = "record.folders is not a list";
        return false;
    }
    for (size_t i = 0; i < files->size(); ++i) {
        RecordedFile file;
        const std::string where = "files[" + std::to_string(i) + "]";
        if (!ReadFile((*files)[i], where, &file, why)) return false;
        // emplace changes nothing when the path is already there and says so in `second`. The map
        // key and RecordedFile::path start out as the same text, and code that moves a file must
        // change both.
        if (!record->files.emplace(file.path, file).second) {
            *why = where + ": " + file.path + " is listed twice";
            return false;
        }
    }
    for (size_t i = 0; i < packages->size(); ++i) {
        RecordedPackage package;
        const std::string where = "packages[" + std::to_string(i) + "]";
        if (!ReadPackage((*packages)[i], where, &package, why)) return false;
        for (const std::string& path : package.files)
            if (!record->files.count(path)) {
                *why = where + " holds " + path + ", which files does not list";
                return false;
            }
        // Name and author together identify a package, so two packages of one name by different
        // authors are both accepted.
        if (record->Find(package.name, package.author)) {
            *why = where + ": " + package.name + " is listed twice";
            return false;
        }
        record->packages.push_back(std::move(package));
    }
    for (size_t i = 0; i < folders->size(); ++i) {
        const json& folder = (*folders)[i];
        if (!folder.is_string() || !SafePath(folder.get<std::string>())) {
            *why = "folders[" + std::to_string(i) + "] is not a folder inside the game folder";
            return false;
        }
        // A folder listed twice simply falls together in the set, whereas a file or package listed
        // twice is an error.
        record->folders.insert(folder.get<std::string>());
    }
    return true;
}

}  // namespace

// Compares both texts exactly, case included. The pointer leads into the packages vector, so it is
// no longer valid once a package is added or removed.
RecordedPackage* InstallRecord::Find(const std::string& name, const std::string& author) {
    for (RecordedPackage& p : packages)
        if (p.name == name && p.author == author) return &p;
    return nullptr;
}

// `except` is compared by address, so it must point at an element of this record's packages; a
// copy of that package would still be counted.
int InstallRecord::Holders(const std::string& path, const RecordedPackage* except) const {
    int n = 0;
    for (const RecordedPackage& p : packages)
        if (&p != except)
            for (const std::string& f : p.files)
                if (f == path) ++n;
    return n;
}

// Disabled packages are passed over, so a path held only by them gives false here although Holders
// counts them.
bool InstallRecord::HeldByOtherEnabled(const std::string& path,
                                       const RecordedPackage* except) const {
    for (const RecordedPackage& p : packages)
        if (&p != except && p.enabled)
            for (const std::string& f : p.files)
                if (f == path) return true;
    return false;
}

// Call it after changing the packages or moving files: holders are counted afresh for each path,
// and the flags follow from that count and from the path. Only the record changes; nothing on disk
// is touched.
void InstallRecord::Settle() {
    for (auto it = files.begin(); it != files.end();) {
        const int n = Holders(it->first);
        if (n == 0) {
            // erase hands back the next entry, which is why the loop header does not advance the
            // iterator itself.
            it = files.erase(it);
        } else {
            // One holder gives false, two give true. The enabled flag comes from where the file
            // lies, not from the enabled flags of its packages.
            it->second.shared = n > 1;
            it->second.enabled = !InDisabledFolder(it->first);
            ++it;
        }
    }
}

// fd_ is still -1 when Acquire never opened the lock file. When the file was opened but flock
// failed, it is closed here too.
RecordLock::~RecordLock() {
    if (fd_ >= 0) close(fd_);  // closing the file releases the lock
}

// With `create` unset a missing folder ends in the "is not a folder" error, so a command that only
// reads makes nothing. The lock lasts as long as this object, which must outlive the reading and
// the writing of the record.
bool RecordLock::Acquire(const std::string& game, bool create, std::string* why) {
    const std::string folder = RecordFolder(game);
    // An existing entry of that name is no error yet; the lstat below decides whether it is a real
    // folder.
    if (create && mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        *why = "cannot make " + folder + ": " + Errno();
        return false;
    }
    // The record is written through this folder: a link would take it elsewhere.
    struct stat info;
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *why = folder + " is not a folder";
        return false;
    }
    const std::string lock = folder + "/" + kLockName;
    // The lock belongs to the open file, so close-on-exec keeps a program started from here from
    // holding it on. A link in place of the lock file makes open fail.
    fd_ = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
        *why = "cannot open " + lock + ": " + Errno();
        return false;
    }
    // Without LOCK_NB this waits until the other holder lets go. A signal can break the wait off,
    // and then it starts again.
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        *why = "cannot lock " + lock + ": " + Errno();
        return false;
    }
    return true;
}

std::string RecordFolder(const std::string& game) {
    return game + "/" + kRecordFolder;
}
std::string RecordPath(const std::string& game) {
    return RecordFolder(game) + "/" + kRecordName;
}

// Takes no lock itself; the caller holds a RecordLock if it means to change and save what it
// reads.
bool LoadRecord(const std::string& game, InstallRecord* record, std::string* why) {
    const std::string path = RecordPath(game);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // No record, or no record folder, means nothing was installed yet: `record` stays as the
        // caller passed it, so pass an empty one.
        if (errno == ENOENT) return true;
        *why = "cannot read it: " + Errno();
        return false;
    }
    std::string text;
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, size_t(got));
    // The outcome is kept before closing, so the descriptor is released on both paths.
    const bool failed = got < 0;
    close(fd);
    if (failed) {
        *why = "cannot read it: " + Errno();
        return false;
    }
    // The last argument turns exceptions off: bad JSON, an empty file included, comes back as a
    // discarded value, which is tested next.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        *why = "it is not valid JSON";
        return false;
    }
    return ReadRecord(doc, record, why);
}

// The ordered JSON type keeps the fields in the order they are added here. Field names and types
// must match what ReadRecord, ReadPackage and ReadFile ask for, since they refuse a record that
// lacks one.
std::string RecordText(const InstallRecord& record) {
    ordered_json doc;
    doc["format"] = kRecordFormat;
    // Starts as an array and not as null, so that a record without packages is written as [] and
    // ReadRecord accepts it; the same holds for the files below.
    ordered_json packages = ordered_json::array();
    for (const RecordedPackage& p : record.packages)
        packages.push_back({{"name", p.name},
                            {"author", p.author},
                            {"version", p.version},
                            {"enabled", p.enabled},
                            {"files", p.files}});
    ordered_json files = ordered_json::array();
    // The map gives the files sorted by path. What is written is f.path, not the key, so the two
    // must agree.
    for (const auto& [path, f] : record.files)
        files.push_back({{"path", f.path},
                         {"type", f.type},
                         {"dir", f.dir},
                         {"name", f.name},
                         {"scriptVersion", f.scriptVersion},
                         {"time", f.time},
                         {"shared", f.shared},
                         {"enabled", f.enabled}});
    doc["packages"] = std::move(packages);
    doc["files"] = std::move(files);
    doc["folders"] = record.folders;
    // Without the replace handler dump would throw on a text that is not valid UTF-8.
    return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

bool SaveRecord(const std::string& game, const InstallRecord& record, std::string* why) {
    // The library's whole-file writer: the old record or the new one, never a cut-off one.
    const std::string text = RecordText(record);
    const zep::Status written = zep::WriteWholeFile(RecordPath(game), text.data(), text.size());
    if (!written.ok()) {
        *why = written.message();
        return false;
    }
    // The rename itself reaches the disk with the folder.
    const int dirFd = open(RecordFolder(game).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new record is already in place by now, so a folder that cannot be opened or flushed does
    // not turn the result into a failure.
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

// Appends to `list` without emptying it first. Disabled files are included, and the enabled flag
// is not passed on; only the path tells them apart.
void BuildInstalledList(const std::string& game, const InstallRecord& record,
                        CLinkList<CFile>* list) {
    for (const auto& [path, f] : record.files) {
        auto* file = new CFile();
        file->SetFileType(f.type);
        file->SetFilename(String(game + "/" + path));
        file->SetName(String(f.name));
        file->SetDir(String(f.dir));
        file->SetScriptVersion(f.scriptVersion);
        file->SetCreationTime(static_cast<time_t>(f.time));
        file->SetShared(f.shared);
        list->push_back(file);
    }
}

void ReleaseEntries(CLinkList<CFile>* list) {
    // An entry may sit at several nodes; each is released once.
    std::set<CFile*> entries;
    // The entries are gathered before the nodes go, because the list no longer leads to them
    // afterwards.
    for (CListNode<CFile>* node = list->Front(); node; node = node->next)
        entries.insert(node->data);
    while (list->Front()) list->remove(list->Front(), true);
    for (CFile* file : entries) delete file;
}

// Looks at the folder part alone, so a file that is itself named "disabled" does not count, and
// neither does a path without a slash.
bool InDisabledFolder(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    std::string folder = String(path.substr(0, slash)).lower();
    const size_t last = folder.rfind('/');
    const std::string lastPart = last == std::string::npos ? folder : folder.substr(last + 1);
    // The folder text has no slash at its end, so a Disabled folder that holds the file directly
    // needs the first test: "addons/Disabled/a.dat" gives "addons/disabled" with last part
    // "disabled". For "addons/Disabled/b/a.dat" the second test finds "/disabled/" inside
    // "addons/disabled/b".
    return lastPart == "disabled" || folder.find("/disabled/") != std::string::npos;
}

// Drops the folder that directly holds the file without looking at its name, so call it only for a
// file lying right in a Disabled folder. "addons/Disabled/a.dat" becomes "addons/a.dat" and
// "Disabled/a.dat" becomes "a.dat".
std::string EnabledPlace(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = path.substr(0, slash);
    const size_t last = folder.rfind('/');
    const std::string name = path.substr(slash + 1);
    return last == std::string::npos ? name : folder.substr(0, last) + "/" + name;
}

// The reverse of EnabledPlace: "addons/a.dat" becomes "addons/Disabled/a.dat", the second substr
// bringing its own slash along. A path that is already in a Disabled folder would get a second
// one.
std::string DisabledPlace(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "Disabled/" + path;
    return path.substr(0, slash) + "/Disabled" + path.substr(slash);
}

}  // namespace zeptool
