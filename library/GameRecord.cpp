// Reading and writing the record of a game folder.

#include "GameRecord.h"

#include <algorithm>

#include "File.h"
#include "JsonReader.h"
#include "SafeWrite.h"
#include "XString.h"

namespace zep {

namespace {

using nlohmann::ordered_json;

// Both formats can be read, but RecordToJson writes only kFormat, so a record read as format 1 is
// format 2 once it is written again.
constexpr int kFormat1 = 1;
constexpr int kFormat = 2;

constexpr JsonObject::Need kRequired = JsonObject::kRequired;

// A path field that must lie inside the game folder: a place (which may name an archive
// entry) or a plain path.
void ReadPath(JsonObject& o, const char* key, std::string* out, bool place,
              JsonObject::Need need = kRequired) {
    // An absent optional field leaves *out as the caller had it. A field that is there is then
    // read as required, so one of the wrong kind still fails.
    if (need == JsonObject::kOptional && !o.Has(key)) return;
    o.Text(key, out, kRequired);
    *out = BytesOfJsonText(*out);
    // The path is judged only while o is ok, so a field that could not be read is not also
    // reported as lying outside the game folder.
    if (o.ok() && !(place ? IsRecordPlace(*out) : IsRecordPath(*out)))
        o.FailField(key, "'" + *out + "' does not lie inside the game folder");
}

// A kept copy lies in the record folder's kept folder, under a name of its own.
void ReadKept(JsonObject& o, const char* key, std::string* out) {
    static const std::string kPrefix = ".zeptool/kept/";
    if (!o.Has(key)) return;
    o.Text(key, out);
    *out = BytesOfJsonText(*out);
    // ".zeptool/kept/a1" passes this test, while ".zeptool/kept/a/b" fails because a slash is
    // found after the prefix. The kept folder is flat.
    if (o.ok() && (out->compare(0, kPrefix.size(), kPrefix) != 0 || !IsRecordPath(*out) ||
                   out->find('/', kPrefix.size()) != std::string::npos))
        o.FailField(key, "'" + *out + "' is not a kept copy");
}

// Holders are looked up in record, so the packages must have been read before any layer is.
void ReadLayer(JsonObject& o, const GameRecord& record, Layer* layer) {
    if (const Json* holders = o.Array("holders", kRequired)) {
        const std::string where = o.Where("holders");
        for (size_t i = 0; i < holders->size() && o.ok(); ++i) {
            int id = 0;
            // An item that is no integer and an id that no package has fail alike. JsonInteger
            // runs first, so id is looked up only once it has been set.
            if (!JsonInteger((*holders)[i], &id) || !record.FindId(id))
                o.Fail(IndexPath(where, i) + " is not a recorded package");
            else if (layer->HeldBy(id))
                o.Fail(where + " lists package " + std::to_string(id) + " twice");
            else
                layer->holders.push_back(id);
        }
        // A layer exists only through the packages that hold it, so an empty list is refused. The
        // ok() test keeps this from being added to a failure found in the loop.
        if (o.ok() && layer->holders.empty()) o.Fail(where + " is empty");
    }
    o.Integer("type", &layer->type, kRequired);
    o.Text("dir", &layer->dir, kRequired);
    o.Text("name", &layer->name, kRequired);
    // Paths and names are held in memory as bytes and in the file as JSON text. RecordToJson turns
    // them back with JsonTextOf, so a field converted on one side must be converted on the other.
    layer->dir = BytesOfJsonText(layer->dir);
    layer->name = BytesOfJsonText(layer->name);
    o.Integer("scriptVersion", &layer->scriptVersion, kRequired);
    o.Integer("time", &layer->time, kRequired);
    o.Integer("size", &layer->size, kRequired);
    o.Text("crc", &layer->crc, kRequired);
    ReadKept(o, "kept", &layer->kept);
    ReadPath(o, "entry", &layer->entry, false, JsonObject::kOptional);
}

// Paths of the game folder listed under `key` into `out`.
void ReadPaths(JsonObject& doc, const char* key, const char* what, std::set<std::string>* out) {
    // A missing list is reported by Array and comes back null, which the loop condition has to
    // test before it asks for the size.
    const Json* list = doc.Array(key, kRequired);
    for (size_t i = 0; list && i < list->size() && doc.ok(); ++i) {
        const Json& f = (*list)[i];
        // Asking nlohmann for a string from another kind of value throws, so such an item gets an
        // empty path here and is turned down just below. A path listed twice simply merges in the
        // set, unlike a package or a place.
        const std::string path = f.is_string() ? BytesOfJsonText(f.get<std::string>()) : "";
        if (!f.is_string() || !IsRecordPath(path))
            doc.Fail(IndexPath(key, i) + " is not " + what + " inside the game folder");
        else
            out->insert(path);
    }
}

// The order of reading matters: nextId comes before the packages, whose ids are checked against
// it, and the packages come before the places, whose layers look up their holders.
void ReadFormat2(JsonObject& doc, GameRecord* record) {
    doc.Integer("transaction", &record->transaction, kRequired);
    doc.Integer("nextId", &record->nextId, kRequired);
    doc.Objects(
        "packages",
        [record](JsonObject& o) {
            RecordedPackage p;
            o.Integer("id", &p.id, kRequired);
            o.Text("name", &p.name, kRequired);
            o.Text("author", &p.author, kRequired);
            o.Text("version", &p.version, kRequired);
            o.Flag("enabled", &p.enabled, kRequired);
            // The checks below compare values, so a package with a field missing or of the wrong
            // kind stops here with that failure alone.
            if (!o.ok()) return;
            p.name = BytesOfJsonText(p.name);
            p.author = BytesOfJsonText(p.author);
            p.version = BytesOfJsonText(p.version);
            // With nextId 4, the ids 1, 2 and 3 are accepted once each, while 0, 4 or a second 2
            // fails. This keeps nextId above every id in use, so that the next package cannot be
            // given the id of another.
            if (p.id <= 0 || p.id >= record->nextId || record->FindId(p.id))
                o.Fail(o.Where("id") + " " + std::to_string(p.id) +
                       " is not a new id below nextId");
            else if (record->Find(p.name))
                o.Fail(o.Path() + ": a package named '" + p.name + "' is listed twice");
            else
                record->packages.push_back(p);
        },
        kRequired);
    doc.Objects(
        "places",
        [record](JsonObject& o) {
            std::string place;
            PlaceStack stack;
            ReadPath(o, "place", &place, true);
            ReadKept(o, "original", &stack.original);
            ReadPath(o, "originalEntry", &stack.originalEntry, false, JsonObject::kOptional);
            o.Objects(
                "layers",
                [&](JsonObject& l) {
                    Layer layer;
                    ReadLayer(l, *record, &layer);
                    // Layers keep the order of the file. PlaceStack::LayerOf searches them from
                    // the end, so that order carries meaning and must survive reading and writing.
                    stack.layers.push_back(std::move(layer));
                },
                kRequired);
            if (o.ok() && stack.layers.empty()) o.Fail(o.Where("layers") + " is empty");
            // emplace inserts nothing when the place is already there, so a second stack for it is
            // reported instead of replacing the first. The stack may have been moved from by then;
            // only place is used in the message.
            if (o.ok() && !record->places.emplace(place, std::move(stack)).second)
                o.Fail(o.Path() + ": " + place + " is listed twice");
        },
        kRequired);
    ReadPaths(doc, "folders", "a path", &record->folders);
    ReadPaths(doc, "archives", "a path", &record->archives);
    // This list is not required, since RecordToJson leaves it out when nothing is lost. If a place
    // comes twice, the later text wins.
    doc.Objects("lost", [record](JsonObject& o) {
        std::string place, what;
        ReadPath(o, "place", &place, true);
        o.Text("what", &what, kRequired);
        if (o.ok()) record->lost[place] = what;
    });
}

// The record as the first format kept it: packages with the paths they hold, and each
// path's entry once.
void ReadFormat1(JsonObject& doc, GameRecord* record) {
    struct File {
        Layer layer;
        bool held = false;
    };
    // Files are read before packages because packages name them by path. Each file's layer waits
    // here without holders until the packages below add theirs.
    std::map<std::string, File> files;
    doc.Objects(
        "files",
        [&files](JsonObject& o) {
            std::string path;
            // This format has no size, crc, kept copy or entry name for a file, so those fields
            // keep the defaults of Layer.
            Layer layer;
            bool flag = false;
            ReadPath(o, "path", &path, true);
            o.Integer("type", &layer.type, kRequired);
            o.Text("dir", &layer.dir, kRequired);
            o.Text("name", &layer.name, kRequired);
            o.Integer("scriptVersion", &layer.scriptVersion, kRequired);
            o.Integer("time", &layer.time, kRequired);
            // Both flags must be present and be flags, but their values are not kept: they go into
            // the same variable, which nothing reads.
            o.Flag("shared", &flag, kRequired);
            o.Flag("enabled", &flag, kRequired);
            if (o.ok() && !files.emplace(path, File{layer}).second)
                o.Fail(o.Path() + ": " + path + " is listed twice");
        },
        kRequired);
    doc.Objects(
        "packages",
        [&files, record](JsonObject& o) {
            RecordedPackage p;
            o.Text("name", &p.name, kRequired);
            o.Text("author", &p.author, kRequired);
            o.Text("version", &p.version, kRequired);
            o.Flag("enabled", &p.enabled, kRequired);
            const Json* held = o.Array("files", kRequired);
            if (!o.ok()) return;
            if (record->Find(p.name))
                return o.Fail(o.Path() + ": a package named '" + p.name + "' is listed twice");
            // Ids are handed out in the order of the list. Starting from nextId 1, three packages
            // get 1, 2 and 3 and leave nextId at 4, which is the relation ReadFormat2 demands when
            // the record is read back.
            p.id = record->nextId++;
            for (size_t j = 0; j < held->size() && o.ok(); ++j) {
                const Json& path = (*held)[j];
                auto file = path.is_string() ? files.find(path.get<std::string>()) : files.end();
                if (!path.is_string())
                    o.Fail(IndexPath(o.Where("files"), j) + " is not text");
                else if (file == files.end())
                    o.Fail(o.Path() + " holds " + path.get<std::string>() +
                           ", which files does not list");
                else if (!file->second.layer.HeldBy(p.id))
                    file->second.layer.holders.push_back(p.id);
            }
            record->packages.push_back(p);
        },
        kRequired);
    // Each held file becomes a place with a single layer and no original. Files that no package
    // holds are dropped; testing before places[path] is used matters, as that would otherwise
    // create a stack without layers, which ReadFormat2 and HoldsTogether refuse.
    for (auto& [path, file] : files)
        if (!file.layer.holders.empty()) record->places[path].layers.push_back(file.layer);
    ReadPaths(doc, "folders", "a folder", &record->folders);
}

}  // namespace

bool Layer::HeldBy(int id) const {
    return std::find(holders.begin(), holders.end(), id) != holders.end();
}

// Returns the index of the last layer the package holds, or layers.size() when it holds none, so
// callers must compare the result with the size before indexing.
size_t PlaceStack::LayerOf(int id) const {
    // The index is unsigned, so it is tested before it is lowered: three layers are visited as 2,
    // 1, 0, and an empty stack ends the loop at once.
    for (size_t i = layers.size(); i-- > 0;)
        if (layers[i].HeldBy(id)) return i;
    return layers.size();
}

// The name must match exactly, case included. The pointer leads into the packages vector, so
// adding or removing a package can leave it dangling; the same goes for FindId.
RecordedPackage* GameRecord::Find(const std::string& name) {
    for (RecordedPackage& p : packages)
        if (p.name == name) return &p;
    return nullptr;
}

RecordedPackage* GameRecord::FindId(int id) {
    for (RecordedPackage& p : packages)
        if (p.id == id) return &p;
    return nullptr;
}

const RecordedPackage* GameRecord::FindId(int id) const {
    // The cast only shares the search: the other overload changes nothing, and the result is const
    // again.
    return const_cast<GameRecord*>(this)->FindId(id);
}

std::vector<std::string> GameRecord::PlacesOf(int id) const {
    std::vector<std::string> held;
    for (const auto& [place, stack] : places)
        for (const Layer& layer : stack.layers)
            if (layer.HeldBy(id)) {
                held.push_back(place);
                // A package may hold several layers of one place; stopping at the first lists the
                // place once.
                break;
            }
    return held;
}

// On any failure *record is left empty, never half read. What it held before is lost in either
// case, so a caller that needs the old record must parse into another one.
Status ParseRecord(const std::string& text, const std::string& where, GameRecord* record) {
    *record = GameRecord();
    Json doc;
    std::string error;
    if (!ParseJson(text, &doc, &error))
        return Status::Corruption(where + ": it is not valid JSON (" + error + ")");
    if (!doc.is_object()) return Status::Corruption(where + ": it is not a JSON object");
    JsonProblems problems;
    JsonObject root(&problems, doc, "", UnknownFields::kIgnore, "record");
    int format = 0;
    root.Integer("format", &format, kRequired);
    // The format is looked at only if it was read, so a missing or malformed one is reported as
    // such and not as an unknown format 0.
    if (root.ok() && format == kFormat1)
        ReadFormat1(root, record);
    else if (root.ok() && format == kFormat)
        ReadFormat2(root, record);
    else if (root.ok())
        root.Fail("record.format " + std::to_string(format) + " is not one this library reads");
    // The readers fill the record as they go and may stop in the middle, so what they have put
    // there is thrown away.
    if (!problems.ok()) {
        *record = GameRecord();
        return Status::Corruption(where + ": " + problems.error());
    }
    return Status::OK();
}

// Checks the rules that tie the parts of a record together: each place has layers, each layer has
// holders that are recorded packages, and no kept copy is named twice. ParseRecord does not check
// the last one.
bool GameRecord::HoldsTogether() const {
    std::set<int> ids;
    for (const RecordedPackage& p : packages) ids.insert(p.id);
    std::set<std::string> kept;
    for (const auto& [place, stack] : places) {
        if (stack.layers.empty()) return false;
        // Originals and layers share one set, so a copy named as the original of one place and as
        // the kept copy of a layer elsewhere is caught too. An empty name means no copy and may
        // repeat.
        if (!stack.original.empty() && !kept.insert(stack.original).second) return false;
        for (const Layer& layer : stack.layers) {
            if (layer.holders.empty()) return false;
            for (int id : layer.holders)
                if (!ids.count(id)) return false;
            if (!layer.kept.empty() && !kept.insert(layer.kept).second) return false;
        }
    }
    return true;
}

std::string RecordToJson(const GameRecord& record) {
    // ordered_json writes keys in the order they were added, where plain nlohmann::json would sort
    // them.
    ordered_json doc;
    doc["format"] = kFormat;
    doc["transaction"] = record.transaction;
    doc["nextId"] = record.nextId;
    ordered_json packages = ordered_json::array();
    for (const RecordedPackage& p : record.packages)
        packages.push_back({{"id", p.id},
                            {"name", JsonTextOf(p.name)},
                            {"author", JsonTextOf(p.author)},
                            {"version", JsonTextOf(p.version)},
                            {"enabled", p.enabled}});
    ordered_json places = ordered_json::array();
    for (const auto& [place, stack] : record.places) {
        ordered_json layers = ordered_json::array();
        for (const Layer& l : stack.layers) {
            ordered_json layer = {{"holders", l.holders},
                                  {"type", l.type},
                                  {"dir", JsonTextOf(l.dir)},
                                  {"name", JsonTextOf(l.name)},
                                  {"scriptVersion", l.scriptVersion},
                                  {"time", l.time},
                                  {"size", l.size},
                                  {"crc", l.crc}};
            // Empty optional names are left out, not written as "". ReadKept and ReadPath accept a
            // missing field, but would check an empty one as a path.
            if (!l.kept.empty()) layer["kept"] = JsonTextOf(l.kept);
            if (!l.entry.empty()) layer["entry"] = JsonTextOf(l.entry);
            layers.push_back(std::move(layer));
        }
        ordered_json entry = {{"place", JsonTextOf(place)}};
        if (!stack.original.empty()) entry["original"] = JsonTextOf(stack.original);
        if (!stack.originalEntry.empty()) entry["originalEntry"] = JsonTextOf(stack.originalEntry);
        entry["layers"] = std::move(layers);
        places.push_back(std::move(entry));
    }
    doc["packages"] = std::move(packages);
    doc["places"] = std::move(places);
    ordered_json folders = ordered_json::array();
    for (const std::string& folder : record.folders) folders.push_back(JsonTextOf(folder));
    ordered_json archives = ordered_json::array();
    for (const std::string& archive : record.archives) archives.push_back(JsonTextOf(archive));
    doc["folders"] = std::move(folders);
    doc["archives"] = std::move(archives);
    if (!record.lost.empty()) {
        ordered_json lost = ordered_json::array();
        for (const auto& [place, what] : record.lost)
            lost.push_back({{"place", JsonTextOf(place)}, {"what", what}});
        doc["lost"] = std::move(lost);
    }
    // Indented by two spaces, with non-ASCII text written as it is. The crc and lost texts go in
    // without JsonTextOf; the replace handler puts a replacement character for bytes that are not
    // valid UTF-8, where the default handler would throw.
    return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

bool IsRecordPlace(const std::string& place) {
    // Records hold places as the library's path rule allows them, in normal form: "/"
    // only, no empty or "." part; an archive place in both of its parts.
    auto normal = [](const std::string& path) {
        std::string n;
        // A path that normalizing would change is refused, not corrected, so that one file cannot
        // be recorded under two spellings.
        return NormalRelativePath(path, &n) && n == path;
    };
    if (!IsSafeTarget(place)) return false;
    const size_t sep = place.find("::");
    if (sep == std::string::npos) return normal(place);
    // For "data/a.cat::b/c.txt" the parts "data/a.cat" and "b/c.txt" are each checked by
    // themselves.
    return normal(place.substr(0, sep)) && normal(place.substr(sep + 2));
}

bool IsRecordPath(const std::string& path) {
    return path.find("::") == std::string::npos && IsRecordPlace(path);
}

// Looks at the folders alone and ignores case: "scripts/Disabled/a.txt" is in one, while a file
// that is itself called "scripts/disabled" is not.
bool InDisabledFolder(const std::string& place) {
    const size_t slash = place.rfind('/');
    if (slash == std::string::npos) return false;
    const std::string folder = String(place.substr(0, slash)).lower();
    const size_t last = folder.rfind('/');
    const std::string lastPart = last == std::string::npos ? folder : folder.substr(last + 1);
    return lastPart == "disabled" || folder.find("/disabled/") != std::string::npos;
}

// Undoes DisabledPlace by removing the last folder, whatever its name, so the caller must know
// that folder to be the disabled one. "scripts/Disabled/a.txt" gives "scripts/a.txt", and
// "Disabled/a.txt" gives "a.txt".
std::string EnabledPlace(const std::string& place) {
    const size_t slash = place.rfind('/');
    const std::string folder = place.substr(0, slash);
    const size_t last = folder.rfind('/');
    // Without a slash, npos + 1 wraps to 0, so name is the whole place and it is returned
    // unchanged.
    const std::string name = place.substr(slash + 1);
    return last == std::string::npos ? name : folder.substr(0, last) + "/" + name;
}

std::string DisabledPlace(const std::string& place) {
    const size_t slash = place.rfind('/');
    if (slash == std::string::npos) return "Disabled/" + place;
    // The second substr keeps its leading slash: "scripts/a.txt" becomes "scripts" + "/Disabled" +
    // "/a.txt".
    return place.substr(0, slash) + "/Disabled" + place.substr(slash);
}

bool StaysEnabled(const Layer& layer, const std::string& place) {
    switch (layer.type) {
        case FILETYPE_README:
        case FILETYPE_UNINSTALL:
            return true;
        case FILETYPE_EXTRA:
            // rfind with position 0 matches only at the start, so this is a prefix test:
            // "Extras\Maps" becomes "extras/maps" and passes, while "MyExtras/Maps" does not.
            return String(layer.dir).FindReplace("\\", "/").lower().rfind("extras/", 0) == 0;
        case FILETYPE_MOD:
            // Mods are judged by the place they are stored at, not by the layer's dir as extras
            // are.
            return String(place).lower().rfind("mods/patch/", 0) == 0;
        default:
            return false;
    }
}

}  // namespace zep
