/*
 * Turns a package's contents into JSON and reads such JSON back, with plain structs in between. On
 * the way out, values and files are first copied from the library's objects into PackageValues and
 * FileEntry, and the JSON is built from those copies. On the way in, the readers fill the same
 * structs from a JsonObject, which remembers a failure, so later steps ask ok() before they add
 * another. The keys and type words are spelled out on both sides and have to stay equal.
 */
#include "PackageJson.h"

#include <algorithm>

#include "Commands.h"
#include "File.h"
#include "SafeWrite.h"
#include "ZepFile.h"

namespace zeptool {

namespace {

using zep::JsonObject;
constexpr JsonObject::Need kRequired = JsonObject::kRequired;

// Settings hold their value as text whatever their type. Here it becomes a real JSON value: an
// integer "42" gives 42, a check "1" gives true, and anything else stays a text.
json SettingValue(const Setting& s) {
    if (s.type == SETTING_INTEGER) return String(s.value).ToInt();
    if (s.type == SETTING_CHECK) return String(s.value).ToBool();
    return s.value;
}

// Every element of `items` as `each` writes it.
template <class Item, class Each>
json ArrayOf(const std::vector<Item>& items, Each each) {
    // Starts as an array and not as a default json, which is null, so an empty list is written as
    // [].
    json out = json::array();
    for (const Item& item : items) out.push_back(each(item));
    return out;
}

json InstallNotesJson(const std::vector<InstallNote>& notes) {
    // The return type must be spelled out, because a lambda cannot deduce one from a braced list.
    return ArrayOf(notes, [](const InstallNote& n) -> json {
        return {{"language", n.language}, {"before", n.before}, {"after", n.after}};
    });
}

// Languages are texts; a plain number is taken as its decimal text.
void ReadLanguage(JsonObject& o, std::string* out) {
    const zep::Json* v = o.Take("language", kRequired);
    if (!v) return;
    // The number 44 is stored as "44", while 4.5 or true is refused with a message that names what
    // was found.
    if (v->is_string())
        *out = v->get<std::string>();
    else if (v->is_number_integer())
        *out = v->dump();
    else
        o.FailField("language", "is not a text (found " + zep::DescribeJson(*v) + ")");
}

// Both texts may be left out and then stay empty; only the language is required. A note is added
// even if one of its fields failed, so the list counts only while the JsonObject reports no
// failure.
void ReadNotes(JsonObject& o, const char* key, std::vector<InstallNote>* out) {
    o.Objects(key, [out](JsonObject& n) {
        InstallNote note;
        ReadLanguage(n, &note.language);
        n.Text("before", &note.before);
        n.Text("after", &note.after);
        out->push_back(note);
    });
}

// A ware's four values: the first a long, the others ints.
void ReadWareValues(JsonObject& w, Ware* ware) {
    const zep::Json* values = w.Array("values");
    if (!values) return;
    const std::string where = w.Where("values");
    // Both the count and the kind are checked before any value is taken, so the loop can index 0
    // to 3 freely. A number written as 5.0 is not a whole number in this sense.
    if (values->size() != 4 || !std::all_of(values->begin(), values->end(), [](const zep::Json& n) {
            return n.is_number_integer();
        }))
        return w.Fail(where + " is not a list of four whole numbers");
    // The first value has a wider type and cannot share this table, so the table starts at the
    // second: index k in the JSON goes to small[k - 1].
    int* const small[] = {&ware->value2, &ware->value3, &ware->value4};
    // Stops at the first value that does not fit. For [1, 3000000000, 0, 0] the first is stored,
    // the second is too large for an int and fails, and the rest are not looked at.
    for (size_t k = 0; k < 4 && w.ok(); ++k) {
        const zep::Json& n = (*values)[k];
        if (!(k == 0 ? zep::JsonInteger(n, &ware->value1) : zep::JsonInteger(n, small[k - 1])))
            w.Fail(zep::IndexPath(where, k) + " " + n.dump() + " is out of range");
    }
}

void ReadWare(JsonObject& w, Ware* ware) {
    w.Text("id", &ware->id, kRequired);
    std::string type;
    w.Text("type", &type, kRequired);
    // The test of ok() comes first so that a missing type is not reported a second time as having
    // the wrong length.
    if (w.ok() && type.size() != 1)
        w.FailField("type", "is not one character (found \"" + type + "\")");
    // The text can be empty after a failure, and then the ware keeps the type it had.
    if (!type.empty()) ware->type = type[0];
    ReadWareValues(w, ware);
    w.Objects("texts", [ware](JsonObject& t) {
        WareText text;
        // A ware text's language is a number, unlike the languages of names and install notes,
        // which ReadLanguage takes as texts.
        t.Integer("language", &text.language, kRequired);
        t.Text("name", &text.name);
        t.Text("description", &text.description);
        ware->texts.push_back(text);
    });
}

void ReadSetting(JsonObject& s, Setting* setting) {
    s.Text("key", &setting->key, kRequired);
    std::string kind;
    s.Text("type", &kind, kRequired);
    if (kind == "integer") {
        setting->type = SETTING_INTEGER;
        // Without a "value" the setting becomes "0". The number goes back to text because that is
        // how a Setting holds each type; SettingValue does the reverse.
        int n = 0;
        s.Integer("value", &n);
        setting->value = std::to_string(n);
    } else if (kind == "string") {
        setting->type = SETTING_STRING;
        s.Text("value", &setting->value);
    } else if (kind == "check") {
        setting->type = SETTING_CHECK;
        bool on = false;
        s.Flag("value", &on);
        // A check is stored as "1" or "0", and off when no value is given.
        setting->value = on ? "1" : "0";
    } else if (s.ok()) {
        // When the type is missing, `kind` is empty and the failure is already recorded, so this
        // message is kept for a type that is present but not known.
        s.FailField("type", "\"" + kind + "\" is not a setting type (integer, string or check)");
    }
}

// Builds the list of names for the message about a wrong file type. Numbers without a name are
// skipped. The loop ends at FILETYPE_COCKPITSCENE, so a type numbered above it would be missing
// from the message.
std::string KnownFileTypes() {
    std::string names;
    for (int t = 0; t <= FILETYPE_COCKPITSCENE; ++t) {
        const String name = GetFileTypeString(t);
        if (!name.empty()) names += (names.empty() ? "" : ", ") + std::string(name);
    }
    return names;
}

}  // namespace

PackageValues ValuesOf(CZepFile& p) {
    PackageValues v;
    v.name = p.GetName();
    v.author = p.GetAuthor();
    v.version = p.GetVersion();
    v.date = p.GetCreationDate();
    v.description = p.GetDescription();
    v.webSite = p.GetWebSite();
    v.webAddress = p.GetWebAddress();
    v.email = p.GetEmail();
    v.webMirror1 = p.GetWebMirror1();
    v.webMirror2 = p.GetWebMirror2();
    v.gameVersion = p.GetGameVersion();
    v.scriptType = p.GetScriptType();
    // Copied only when the package belongs to another mod. Otherwise both texts stay empty, which
    // ValuesJson writes as null.
    if (p.IsAnotherMod()) {
        v.otherModName = p.GetAnotherModName();
        v.otherModAuthor = p.GetAnotherModAuthor();
    }
    v.packageUpdate = p.GetPackageUpdate();
    v.customStart = p.GetCustomStart();
    v.patch = p.GetPatch();
    v.forceProfile = p.GetForceProfile();
    for (CListNode<SNames>* n = p.GetNames()->Front(); n; n = n->next)
        v.names.push_back({n->data->Language, n->data->Name});
    for (CListNode<SInstallText>* n = p.GetInstallText()->Front(); n; n = n->next)
        v.installText.push_back({n->data->Language, n->data->Before, n->data->After});
    for (CListNode<SInstallText>* n = p.GetUninstallText()->Front(); n; n = n->next)
        v.uninstallText.push_back({n->data->Language, n->data->Before, n->data->After});
    for (CListNode<SWares>* n = p.GetWares()->Front(); n; n = n->next) {
        const SWares* w = n->data;
        // The values are given by position, so they must follow the order of Ware's members. The
        // closing {} is the empty list of texts, which the loop below fills.
        Ware ware{w->ID, w->Type, w->Value1, w->Value2, w->Value3, w->Value4, {}};
        for (CListNode<SWaresText>* t = w->Texts.Front(); t; t = t->next)
            ware.texts.push_back({t->data->Language, t->data->Name, t->data->Description});
        v.wares.push_back(std::move(ware));
    }
    for (CListNode<SSettingType>* n = p.GetSettings()->Front(); n; n = n->next)
        v.settings.push_back({n->data->Key, n->data->Type, p.GetSetting(n->data)});
    return v;
}

FileEntry FileOf(CFile* f, CBaseFile* package) {
    FileEntry e;
    e.type = f->GetFileType();
    e.name = f->GetName();
    e.dir = f->GetDir();
    e.place = f->GetNameDirectory(package);
    // Judged on the full place in the game folder, with the test that RunExtract applies when it
    // keeps the folders, so the flag tells in advance what would be refused.
    e.refused = !zep::IsSafeTarget(e.place);
    e.size = f->GetUncompressedSize();
    e.time = static_cast<long long>(f->GetCreationTime());
    e.shared = f->GetShared();
    e.scriptVersion = f->GetScriptVersion();
    return e;
}

json ValuesJson(const PackageValues& v) {
    // Stays null when neither text is set, so a reader can tell "no other mod" from one with empty
    // names.
    json anotherMod = nullptr;
    if (!v.otherModName.empty() || !v.otherModAuthor.empty())
        anotherMod = {{"name", v.otherModName}, {"author", v.otherModAuthor}};
    return {
        {"name", v.name},
        {"author", v.author},
        {"version", v.version},
        {"date", v.date},
        {"description", v.description},
        {"webSite", v.webSite},
        {"webAddress", v.webAddress},
        {"email", v.email},
        {"webMirror1", v.webMirror1},
        {"webMirror2", v.webMirror2},
        {"gameVersion", v.gameVersion},
        {"scriptType", v.scriptType},
        {"anotherMod", anotherMod},
        {"flags",
         {{"packageUpdate", v.packageUpdate},
          {"customStart", v.customStart},
          {"patch", v.patch},
          {"forceProfile", v.forceProfile}}},
        {"names", ArrayOf(v.names,
                          [](const NameValue& n) -> json {
                              return {{"language", n.language}, {"name", n.name}};
                          })},
        {"installText", InstallNotesJson(v.installText)},
        {"uninstallText", InstallNotesJson(v.uninstallText)},
        {"wares", ArrayOf(v.wares,
                          [](const Ware& w) -> json {
                              // The type becomes a one-character string, which ReadWare demands,
                              // and the four values become one array in the order ReadWareValues
                              // expects.
                              return {{"id", w.id},
                                      {"type", std::string(1, w.type)},
                                      {"values", {w.value1, w.value2, w.value3, w.value4}},
                                      {"texts", ArrayOf(w.texts, [](const WareText& t) -> json {
                                           return {{"language", t.language},
                                                   {"name", t.name},
                                                   {"description", t.description}};
                                       })}};
                          })},
        {"settings", ArrayOf(v.settings,
                             [](const Setting& s) -> json {
                                 return {{"key", s.key},
                                         {"type", SettingKindName(s.type)},
                                         {"value", SettingValue(s)}};
                             })},
    };
}

json FileJson(const FileEntry& f) {
    // A file entry may have no time at all; it is written as 0 here, the value TimeText shows as
    // "-".
    json row = {{"type", std::string(GetFileTypeString(f.type))},
                {"name", f.name},
                {"dir", f.dir},
                {"place", f.place},
                {"refused", f.refused},
                {"size", f.size},
                {"time", f.time.value_or(0)},
                {"shared", f.shared}};
    // Written only when it is not 0, so the key's absence means version 0.
    if (f.scriptVersion != 0) row["scriptVersion"] = f.scriptVersion;
    return row;
}

json IconJson(const std::string& extension, long long size) {
    return {{"extension", extension}, {"size", size}};
}

const char* CompressionName(int type) {
    switch (type) {
        case COMPRESS_NONE:
            return "none";
        case COMPRESS_ZLIB:
            return "zlib";
        case COMPRESS_LZMA:
            return "lzma";
        default:
            return "unknown";
    }
}

// Adds what only a file stored in a package has, its packed size and its compression. RunList uses
// these rows, while the files in PackageJson go without the two keys.
json StoredFileJson(CFile* f, CBaseFile* package) {
    json row = FileJson(FileOf(f, package));
    row["storedSize"] = f->GetDataSize();
    row["compression"] = CompressionName(f->GetCompressionType());
    return row;
}

json PackageJson(CZepFile& p) {
    json out = ValuesJson(ValuesOf(p));
    // Without an icon the key is still written, as null, so a reader can rely on its being there.
    json icon = nullptr;
    if (CFile* f = p.GetIcon()) {
        icon = IconJson(std::string(p.GetIconExt()), f->GetUncompressedSize());
        icon["storedSize"] = f->GetDataSize();
    }
    out["icon"] = icon;
    json files = json::array();
    for (CListNode<CFile>* n = p.GetFiles()->Front(); n; n = n->next)
        files.push_back(FileJson(FileOf(n->data, &p)));
    out["files"] = files;
    return out;
}

json PackageInfoJson(const std::string& path, CZepFile& package) {
    json out = {{"file", path}, {"kind", "package"}, {"formatVersion", package.GetFileVersion()}};
    // update() copies the keys into `out` and would replace any of the same name, so a new key in
    // PackageJson must not be called "file", "kind" or "formatVersion".
    out.update(PackageJson(package));
    out["fileCount"] = package.GetFiles()->size();
    return out;
}

// Only name, author and version must be there. The fields not marked as required may be left out.
void ReadValues(JsonObject& f, PackageValues* v) {
    f.Text("name", &v->name, kRequired);
    f.Text("author", &v->author, kRequired);
    f.Text("version", &v->version, kRequired);
    f.Text("date", &v->date);
    f.Text("description", &v->description);
    f.Text("webSite", &v->webSite);
    f.Text("webAddress", &v->webAddress);
    f.Text("email", &v->email);
    f.Text("webMirror1", &v->webMirror1);
    f.Text("webMirror2", &v->webMirror2);
    f.Integer("gameVersion", &v->gameVersion);
    f.Text("scriptType", &v->scriptType);

    f.Object("anotherMod", [v](JsonObject& m) {
        m.Text("name", &v->otherModName, kRequired);
        m.Text("author", &v->otherModAuthor, kRequired);
        // Required only ensures that the keys exist, so empty texts are caught here: a mod with
        // just one of the two could not be told from an incomplete entry.
        if (m.ok() && (v->otherModName.empty() || v->otherModAuthor.empty()))
            m.Fail(m.Path() + " needs both a name and an author (or null for none)");
    });
    f.Object("flags", [v](JsonObject& m) {
        m.Flag("packageUpdate", &v->packageUpdate);
        m.Flag("customStart", &v->customStart);
        m.Flag("patch", &v->patch);
        m.Flag("forceProfile", &v->forceProfile);
    });
    f.Objects("names", [v](JsonObject& n) {
        NameValue name;
        ReadLanguage(n, &name.language);
        n.Text("name", &name.name, kRequired);
        v->names.push_back(name);
    });
    ReadNotes(f, "installText", &v->installText);
    ReadNotes(f, "uninstallText", &v->uninstallText);
    f.Objects("wares", [v](JsonObject& w) {
        Ware ware;
        ReadWare(w, &ware);
        v->wares.push_back(std::move(ware));
    });
    f.Objects("settings", [v](JsonObject& s) {
        Setting setting;
        ReadSetting(s, &setting);
        v->settings.push_back(setting);
    });
}

void ReadFile(JsonObject& e, FileEntry* entry) {
    std::string type;
    e.Text("type", &type, kRequired);
    entry->type = GetFileTypeFromString(type);
    // FILETYPE_NONE is what an unknown name gives. It is reported only if nothing failed before,
    // so a missing type is not also called unknown.
    if (e.ok() && entry->type == FILETYPE_NONE)
        e.FailField("type",
                    "\"" + type + "\" is not a file type (known: " + KnownFileTypes() + ")");
    e.Text("name", &entry->name);
    e.Text("dir", &entry->dir);
    e.Text("file", &entry->file);
    // One of the two is enough. This asks whether the keys are present, not whether their texts
    // hold anything.
    if (e.ok() && !e.Has("name") && !e.Has("file"))
        e.Fail(e.Path() + " needs a \"file\" (its path in the folder) or a \"name\"");
    // The time is set only when the key is there, so that a missing time stays apart from a time
    // of 0.
    if (e.Has("time")) {
        long long time = 0;
        e.Integer("time", &time);
        entry->time = time;
    }
    e.Flag("shared", &entry->shared);
    e.Integer("scriptVersion", &entry->scriptVersion);
    // Shown only: create works them out again.
    for (const char* shown : {"place", "refused", "size"}) e.Take(shown);
}

}  // namespace zeptool
