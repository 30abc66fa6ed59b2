// The JSON of a package, in one form for every face: `info --json`, `list --json` and the
// manifests that `unpack` writes and `create` reads. Keys are named and ordered here only;
// a face adds its own fields (a manifest where each file lies in the folder, list and
// info how the package file stores each one).
//
// Settings are typed: an integer setting's value is a number, a check's true or false, a
// string's a text.
#ifndef ZEPTOOL_PACKAGEJSON_H
#define ZEPTOOL_PACKAGEJSON_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "JsonReader.h"

class CBaseFile;
class CFile;
class CZepFile;

namespace zeptool {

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
    std::int64_t value1 = 0;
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

// One carried file.
struct FileEntry {
    int type = -1;
    std::string name;
    std::string dir;
    // Shown only, worked out again from the rest when a package is made: its place in the
    // game folder, whether extract and install refuse that place, its plain size.
    std::string place;
    bool refused = false;
    long long size = 0;
    std::optional<long long> time;  // none: (in a manifest) the file's modification time
    bool shared = false;
    int scriptVersion = 0;  // read from the script when known; shown, not stored
    std::string file;       // a manifest's own: the path below its folder
};

using json = nlohmann::ordered_json;

PackageValues ValuesOf(CZepFile& package);
// The entry as the package holds it; the script version as far as it is known.
FileEntry FileOf(CFile* file, CBaseFile* package);

json ValuesJson(const PackageValues& values);
json FileJson(const FileEntry& file);
json IconJson(const std::string& extension, long long size);

// "none", "zlib", "lzma" for a COMPRESS_ type.
const char* CompressionName(int type);

// A package read from a file: its values, icon (with its "storedSize") and files.
json PackageJson(CZepFile& package);
// `info --json` of the package read from `path`.
json PackageInfoJson(const std::string& path, CZepFile& package);
// A file with how the package file stores it ("storedSize", "compression").
json StoredFileJson(CFile* file, CBaseFile* package);

// Reads what ValuesJson and FileJson write back (the fields each shows only are passed
// over); problems go to the reader's problems, named by their paths.
void ReadValues(zep::JsonObject& object, PackageValues* values);
void ReadFile(zep::JsonObject& object, FileEntry* file);

}  // namespace zeptool

#endif
