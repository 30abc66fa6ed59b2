// The manifests of `unpack` and `create`: package.json describes one package (its values
// and where each carried file lies in the folder), multi.json a multi-package (its values
// and the folders of its parts).
//
// A manifest is read into plain records first, every field checked and named on error,
// so that nothing is built or written from a manifest with a mistake in it.
#ifndef ZEPTOOL_MANIFEST_H
#define ZEPTOOL_MANIFEST_H

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class CZepFile;
class CMultiZepFile;

namespace zeptool {

constexpr const char kPackageManifest[] = "package.json";
constexpr const char kMultiManifest[] = "multi.json";

struct NameValue {
    std::string language;
    std::string name;
};

struct InstallNote {
    std::string language;
    std::string before;
    std::string after;
};

struct WareText {
    int language = 0;
    std::string name;
    std::string description;
};

struct Ware {
    std::string id;
    char type = 0;
    long value1 = 0;
    int value2 = 0;
    int value3 = 0;
    int value4 = 0;
    std::vector<WareText> texts;
};

struct Setting {
    std::string key;
    int type = 0;       // SETTING_INTEGER, SETTING_STRING or SETTING_CHECK
    std::string value;  // as the package keeps it as text: "12", "1", any text
};

// Everything of a package that its values section holds.
struct PackageValues {
    std::string name, author, version, date, description;
    std::string webSite, webAddress, email, webMirror1, webMirror2;
    int gameVersion = 0;
    std::string scriptType;
    std::string otherModName, otherModAuthor;  // both set, or both empty
    bool packageUpdate = false, customStart = false, patch = false, forceProfile = false;
    std::vector<NameValue> names;
    std::vector<InstallNote> installText, uninstallText;
    std::vector<Ware> wares;
    std::vector<Setting> settings;
};

// One carried file: what the package records, and where its bytes lie in the folder.
struct FileEntry {
    int type = -1;
    std::string name;
    std::string dir;
    std::string file;               // path below the folder
    std::optional<long long> time;  // none: the file's modification time
    bool shared = false;
    int scriptVersion = 0;  // read from the script; shown, not stored in the package
};

struct PackageManifest {
    PackageValues values;
    bool compress = true;   // zlib for the carried data, or none
    bool isSigned = false;  // shown only: the package works it out from its contents
    std::optional<std::string> iconFile;
    std::string iconExtension;
    std::vector<FileEntry> files;
};

struct MultiPart {
    std::string folder;  // below the multi-package's folder, holding package.json
    std::string file;    // the part's file name inside the multi-package
    bool selected = true;
    // The part's name, author and version as the multi-package lists them; none: taken
    // from the part's package.
    std::optional<std::string> packageName, author, version;
};

struct MultiManifest {
    std::string name;
    bool allowSelection = false;
    std::vector<MultiPart> parts;
};

// The values of a package as the manifest holds them. For a package read from a file,
// the files and the icon are filled in by the caller, who knows where it put them.
PackageValues ValuesOf(CZepFile& package);

// Manifest texts. Package texts are bytes in whatever encoding their author used: when
// one is not UTF-8, every text is written as Latin-1 and the manifest says so
// ("encoding": "latin1"), so that create gives back the same bytes.
std::string PackageManifestText(const PackageManifest& manifest);
std::string MultiManifestText(const MultiManifest& manifest);

// Reads a manifest. On a mistake returns false with `error` naming the line (bad JSON)
// or the field ("files[2].type: ...").
bool ParsePackageManifest(const std::string& text, PackageManifest* manifest, std::string* error);
bool ParseMultiManifest(const std::string& text, MultiManifest* manifest, std::string* error);

// Fills `package` from the manifest's values and files, reading each file below `dir`.
// Checks everything first: the files (there, readable, not empty, not listed twice),
// names and folders that would lead outside the package's folders, and values that the
// package file cannot hold as they are written. Returns false with `error` naming the
// field or file.
bool BuildPackage(const PackageManifest& manifest, const std::string& dir, CZepFile* package,
                  std::string* error);

// Fills `multi` with the parts, each written as a complete package from its own folder.
// `error` names the file that is wrong (the part's package.json, or multi.json).
bool BuildMulti(const MultiManifest& manifest, const std::string& dir, CMultiZepFile* multi,
                std::string* errorFile, std::string* error);

// A path below a folder, as manifests and packages give them: "\" counts as "/", empty
// and "." parts are dropped. False for an absolute path, a drive letter, a ".." part,
// a control character or nothing left; otherwise `normal` is the path with "/" only.
bool NormalRelativePath(const std::string& path, std::string* normal);

// Reads a whole file; false with the reason when it cannot.
bool ReadWholeFile(const std::string& path, std::string* bytes, std::string* reason);

}  // namespace zeptool

#endif
