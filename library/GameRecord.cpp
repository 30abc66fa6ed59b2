// Reading and writing the record of a game folder.

#include "GameRecord.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "File.h"
#include "SafeWrite.h"
#include "XString.h"

namespace zep {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr int kFormat1 = 1;
constexpr int kFormat = 2;

// Reads typed fields of JSON objects; the first failure names the field by its path
// ("packages[2].name is not a text") and every later read does nothing.
class Reader {
  public:
    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    void Fail(std::string why) {
        if (why_.empty()) why_ = std::move(why);
    }

    const json* Object(const json& value, const std::string& where) {
        if (!ok()) return nullptr;
        if (!value.is_object()) {
            Fail(where + " is not an object");
            return nullptr;
        }
        return &value;
    }
    const json* List(const json& object, const std::string& where, const char* key) {
        if (!ok()) return nullptr;
        auto it = object.find(key);
        if (it == object.end() || !it->is_array()) {
            Fail(where + "." + key + " is not a list");
            return nullptr;
        }
        return &*it;
    }
    template <class T>
    void Field(const json& object, const std::string& where, const char* key, T* out) {
        if (!ok()) return;
        auto it = object.find(key);
        if (it == object.end()) return Fail(where + "." + key + " is missing");
        bool fits;
        const char* kind;
        if constexpr (std::is_same_v<T, bool>) {
            fits = it->is_boolean();
            kind = "true/false value";
        } else if constexpr (std::is_same_v<T, std::string>) {
            fits = it->is_string();
            kind = "text";
        } else if constexpr (std::is_unsigned_v<T>) {
            fits = it->is_number_unsigned();
            kind = "whole number of 0 or more";
        } else {
            fits = it->is_number_integer();
            kind = "whole number";
        }
        if (!fits) return Fail(where + "." + key + " is not a " + kind);
        *out = it->get<T>();
    }
    void Path(const json& object, const std::string& where, const char* key, std::string* out,
              bool place) {
        Field(object, where, key, out);
        if (ok() && !(place ? IsRecordPlace(*out) : IsRecordPath(*out)))
            Fail(where + "." + key + " '" + *out + "' does not lie inside the game folder");
    }

    // A kept copy lies in the record folder's kept folder, under a name of its own.
    void Kept(const json& object, const std::string& where, const char* key, std::string* out) {
        static const std::string kPrefix = ".zeptool/kept/";
        Field(object, where, key, out);
        if (ok() && (out->compare(0, kPrefix.size(), kPrefix) != 0 || !IsRecordPath(*out) ||
                     out->find('/', kPrefix.size()) != std::string::npos))
            Fail(where + "." + key + " '" + *out + "' is not a kept copy");
    }

  private:
    std::string why_;
};

std::string At(const char* list, size_t i) {
    return std::string(list) + "[" + std::to_string(i) + "]";
}

void ReadLayer(Reader& r, const json& value, const std::string& where, const GameRecord& record,
               Layer* layer) {
    if (!r.Object(value, where)) return;
    if (const json* holders = r.List(value, where, "holders")) {
        for (size_t i = 0; i < holders->size() && r.ok(); ++i) {
            const json& id = (*holders)[i];
            if (!id.is_number_integer() || !record.FindId(id.get<int>()))
                r.Fail(where + ".holders[" + std::to_string(i) + "] is not a recorded package");
            else if (layer->HeldBy(id.get<int>()))
                r.Fail(where + ".holders lists package " + std::to_string(id.get<int>()) +
                       " twice");
            else
                layer->holders.push_back(id.get<int>());
        }
        if (r.ok() && layer->holders.empty()) r.Fail(where + ".holders is empty");
    }
    r.Field(value, where, "type", &layer->type);
    r.Field(value, where, "dir", &layer->dir);
    r.Field(value, where, "name", &layer->name);
    r.Field(value, where, "scriptVersion", &layer->scriptVersion);
    r.Field(value, where, "time", &layer->time);
    r.Field(value, where, "size", &layer->size);
    r.Field(value, where, "crc", &layer->crc);
    if (value.contains("kept")) r.Kept(value, where, "kept", &layer->kept);
    if (value.contains("entry")) r.Path(value, where, "entry", &layer->entry, false);
}

void ReadFormat2(Reader& r, const json& doc, GameRecord* record) {
    r.Field(doc, "record", "transaction", &record->transaction);
    r.Field(doc, "record", "nextId", &record->nextId);
    if (const json* packages = r.List(doc, "record", "packages")) {
        for (size_t i = 0; i < packages->size() && r.ok(); ++i) {
            const std::string where = At("packages", i);
            RecordedPackage p;
            if (!r.Object((*packages)[i], where)) break;
            r.Field((*packages)[i], where, "id", &p.id);
            r.Field((*packages)[i], where, "name", &p.name);
            r.Field((*packages)[i], where, "author", &p.author);
            r.Field((*packages)[i], where, "version", &p.version);
            r.Field((*packages)[i], where, "enabled", &p.enabled);
            if (!r.ok()) break;
            if (p.id <= 0 || p.id >= record->nextId || record->FindId(p.id))
                r.Fail(where + ".id " + std::to_string(p.id) + " is not a new id below nextId");
            else if (record->Find(p.name))
                r.Fail(where + ": a package named '" + p.name + "' is listed twice");
            else
                record->packages.push_back(p);
        }
    }
    if (const json* places = r.List(doc, "record", "places")) {
        for (size_t i = 0; i < places->size() && r.ok(); ++i) {
            const std::string where = At("places", i);
            if (!r.Object((*places)[i], where)) break;
            std::string place;
            PlaceStack stack;
            r.Path((*places)[i], where, "place", &place, true);
            if ((*places)[i].contains("original"))
                r.Kept((*places)[i], where, "original", &stack.original);
            if ((*places)[i].contains("originalEntry"))
                r.Path((*places)[i], where, "originalEntry", &stack.originalEntry, false);
            if (const json* layers = r.List((*places)[i], where, "layers")) {
                for (size_t j = 0; j < layers->size() && r.ok(); ++j) {
                    Layer layer;
                    ReadLayer(r, (*layers)[j], where + "." + At("layers", j), *record, &layer);
                    stack.layers.push_back(std::move(layer));
                }
                if (r.ok() && stack.layers.empty()) r.Fail(where + ".layers is empty");
            }
            if (r.ok() && !record->places.emplace(place, std::move(stack)).second)
                r.Fail(where + ": " + place + " is listed twice");
        }
    }
    for (const char* key : {"folders", "archives"}) {
        const json* list = r.List(doc, "record", key);
        for (size_t i = 0; list && i < list->size() && r.ok(); ++i) {
            const json& f = (*list)[i];
            if (!f.is_string() || !IsRecordPath(f.get<std::string>()))
                r.Fail(At(key, i) + " is not a path inside the game folder");
            else
                (std::string(key) == "folders" ? record->folders : record->archives)
                    .insert(f.get<std::string>());
        }
    }
}

// The record as the first format kept it: packages with the paths they hold, and each
// path's entry once.
void ReadFormat1(Reader& r, const json& doc, GameRecord* record) {
    struct File {
        Layer layer;
        bool held = false;
    };
    std::map<std::string, File> files;
    if (const json* list = r.List(doc, "record", "files")) {
        for (size_t i = 0; i < list->size() && r.ok(); ++i) {
            const std::string where = At("files", i);
            const json& f = (*list)[i];
            if (!r.Object(f, where)) break;
            std::string path;
            Layer layer;
            bool flag = false;
            r.Path(f, where, "path", &path, true);
            r.Field(f, where, "type", &layer.type);
            r.Field(f, where, "dir", &layer.dir);
            r.Field(f, where, "name", &layer.name);
            r.Field(f, where, "scriptVersion", &layer.scriptVersion);
            r.Field(f, where, "time", &layer.time);
            r.Field(f, where, "shared", &flag);
            r.Field(f, where, "enabled", &flag);
            if (r.ok() && !files.emplace(path, File{layer}).second)
                r.Fail(where + ": " + path + " is listed twice");
        }
    }
    if (const json* list = r.List(doc, "record", "packages")) {
        for (size_t i = 0; i < list->size() && r.ok(); ++i) {
            const std::string where = At("packages", i);
            const json& value = (*list)[i];
            if (!r.Object(value, where)) break;
            RecordedPackage p;
            r.Field(value, where, "name", &p.name);
            r.Field(value, where, "author", &p.author);
            r.Field(value, where, "version", &p.version);
            r.Field(value, where, "enabled", &p.enabled);
            const json* held = r.List(value, where, "files");
            if (!r.ok()) break;
            if (record->Find(p.name)) {
                r.Fail(where + ": a package named '" + p.name + "' is listed twice");
                break;
            }
            p.id = record->nextId++;
            for (size_t j = 0; j < held->size() && r.ok(); ++j) {
                const json& path = (*held)[j];
                auto file = path.is_string() ? files.find(path.get<std::string>()) : files.end();
                if (!path.is_string())
                    r.Fail(where + ".files[" + std::to_string(j) + "] is not text");
                else if (file == files.end())
                    r.Fail(where + " holds " + path.get<std::string>() +
                           ", which files does not list");
                else if (!file->second.layer.HeldBy(p.id))
                    file->second.layer.holders.push_back(p.id);
            }
            record->packages.push_back(p);
        }
    }
    for (auto& [path, file] : files)
        if (!file.layer.holders.empty()) record->places[path].layers.push_back(file.layer);
    if (const json* list = r.List(doc, "record", "folders")) {
        for (size_t i = 0; i < list->size() && r.ok(); ++i) {
            const json& f = (*list)[i];
            if (!f.is_string() || !IsRecordPath(f.get<std::string>()))
                r.Fail(At("folders", i) + " is not a folder inside the game folder");
            else
                record->folders.insert(f.get<std::string>());
        }
    }
}

}  // namespace

bool Layer::HeldBy(int id) const {
    return std::find(holders.begin(), holders.end(), id) != holders.end();
}

size_t PlaceStack::LayerOf(int id) const {
    for (size_t i = layers.size(); i-- > 0;)
        if (layers[i].HeldBy(id)) return i;
    return layers.size();
}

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
    return const_cast<GameRecord*>(this)->FindId(id);
}

std::vector<std::string> GameRecord::PlacesOf(int id) const {
    std::vector<std::string> held;
    for (const auto& [place, stack] : places)
        for (const Layer& layer : stack.layers)
            if (layer.HeldBy(id)) {
                held.push_back(place);
                break;
            }
    return held;
}

Status ParseRecord(const std::string& text, const std::string& where, GameRecord* record) {
    *record = GameRecord();
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) return Status::Corruption(where + ": it is not valid JSON");
    if (!doc.is_object()) return Status::Corruption(where + ": it is not a JSON object");
    Reader r;
    int format = 0;
    r.Field(doc, "record", "format", &format);
    if (r.ok() && format == kFormat1)
        ReadFormat1(r, doc, record);
    else if (r.ok() && format == kFormat)
        ReadFormat2(r, doc, record);
    else if (r.ok())
        r.Fail("record.format " + std::to_string(format) + " is not one this library reads");
    if (!r.ok()) {
        *record = GameRecord();
        return Status::Corruption(where + ": " + r.why());
    }
    return Status::OK();
}

std::string RecordToJson(const GameRecord& record) {
    ordered_json doc;
    doc["format"] = kFormat;
    doc["transaction"] = record.transaction;
    doc["nextId"] = record.nextId;
    ordered_json packages = ordered_json::array();
    for (const RecordedPackage& p : record.packages)
        packages.push_back({{"id", p.id},
                            {"name", p.name},
                            {"author", p.author},
                            {"version", p.version},
                            {"enabled", p.enabled}});
    ordered_json places = ordered_json::array();
    for (const auto& [place, stack] : record.places) {
        ordered_json layers = ordered_json::array();
        for (const Layer& l : stack.layers) {
            ordered_json layer = {{"holders", l.holders},
                                  {"type", l.type},
                                  {"dir", l.dir},
                                  {"name", l.name},
                                  {"scriptVersion", l.scriptVersion},
                                  {"time", l.time},
                                  {"size", l.size},
                                  {"crc", l.crc}};
            if (!l.kept.empty()) layer["kept"] = l.kept;
            if (!l.entry.empty()) layer["entry"] = l.entry;
            layers.push_back(std::move(layer));
        }
        ordered_json entry = {{"place", place}};
        if (!stack.original.empty()) entry["original"] = stack.original;
        if (!stack.originalEntry.empty()) entry["originalEntry"] = stack.originalEntry;
        entry["layers"] = std::move(layers);
        places.push_back(std::move(entry));
    }
    doc["packages"] = std::move(packages);
    doc["places"] = std::move(places);
    doc["folders"] = record.folders;
    doc["archives"] = record.archives;
    return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

bool IsRecordPlace(const std::string& place) {
    // The library's path rule for a place, in the "/"-form records are written in, and
    // without "." parts, which no place is recorded with.
    if (!IsSafeTarget(place) || place.find('\\') != std::string::npos) return false;
    for (size_t start = 0; start <= place.size();) {
        size_t end = place.find_first_of("/:", start);
        if (end == std::string::npos) end = place.size();
        if (place.compare(start, end - start, ".") == 0 && end - start == 1) return false;
        start = end + 1;
    }
    return true;
}

bool IsRecordPath(const std::string& path) {
    return path.find("::") == std::string::npos && IsRecordPlace(path);
}

bool InDisabledFolder(const std::string& place) {
    const size_t slash = place.rfind('/');
    if (slash == std::string::npos) return false;
    const std::string folder = String(place.substr(0, slash)).lower();
    const size_t last = folder.rfind('/');
    const std::string lastPart = last == std::string::npos ? folder : folder.substr(last + 1);
    return lastPart == "disabled" || folder.find("/disabled/") != std::string::npos;
}

std::string EnabledPlace(const std::string& place) {
    const size_t slash = place.rfind('/');
    const std::string folder = place.substr(0, slash);
    const size_t last = folder.rfind('/');
    const std::string name = place.substr(slash + 1);
    return last == std::string::npos ? name : folder.substr(0, last) + "/" + name;
}

std::string DisabledPlace(const std::string& place) {
    const size_t slash = place.rfind('/');
    if (slash == std::string::npos) return "Disabled/" + place;
    return place.substr(0, slash) + "/Disabled" + place.substr(slash);
}

bool StaysEnabled(const Layer& layer, const std::string& place) {
    switch (layer.type) {
        case FILETYPE_README:
        case FILETYPE_UNINSTALL:
            return true;
        case FILETYPE_EXTRA:
            return String(layer.dir).FindReplace("\\", "/").lower().rfind("extras/", 0) == 0;
        case FILETYPE_MOD:
            return String(place).lower().rfind("mods/patch/", 0) == 0;
        default:
            return false;
    }
}

}  // namespace zep
