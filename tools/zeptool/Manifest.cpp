#include "Manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "Commands.h"
#include "File.h"
#include "MultiZepFile.h"
#include "SafeWrite.h"
#include "TextUtil.h"
#include "ZepFile.h"

namespace zeptool {

using json = nlohmann::ordered_json;

namespace {

// ---------------------------------------------------------------------------
// Texts: package bytes and the manifest's UTF-8

bool IsUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t more = 0;
        unsigned min = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            more = 1, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, min = 0x10000;
        } else {
            return false;
        }
        unsigned code = c & (0x3F >> more);
        for (size_t k = 1; k <= more; ++k) {
            if (i + k >= s.size()) return false;
            const auto next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past Unicode are not UTF-8.
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}

std::string Latin1ToUtf8(const std::string& s) {
    std::string out;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// False when a character has no Latin-1 byte. The text is valid UTF-8 (the JSON parser
// has checked it).
bool Utf8ToLatin1(const std::string& s, std::string* out) {
    out->clear();
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            *out += s[i];
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size()) {
            *out +=
                static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(s[++i]) & 0x3F));
        } else {
            return false;
        }
    }
    return true;
}

template <class F>
void ForEachText(json& value, F each) {
    if (value.is_string()) {
        each(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (auto& element : value) ForEachText(element, each);
    }
}

bool AllUtf8(json& value) {
    bool ok = true;
    ForEachText(value, [&ok](std::string& s) { ok = ok && IsUtf8(s); });
    return ok;
}

// Writes a manifest; texts that are not all UTF-8 are written as Latin-1.
std::string ManifestText(json body) {
    json out;
    if (!AllUtf8(body)) {
        ForEachText(body, [](std::string& s) { s = Latin1ToUtf8(s); });
        out["encoding"] = "latin1";
    }
    out.update(body);
    return out.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// ---------------------------------------------------------------------------
// Writing manifests

json SettingValue(const Setting& s) {
    if (s.type == SETTING_INTEGER) return String(s.value).ToInt();
    if (s.type == SETTING_CHECK) return String(s.value).ToBool();
    return s.value;
}

json InstallNotesJson(const std::vector<InstallNote>& notes) {
    json out = json::array();
    for (const InstallNote& n : notes)
        out.push_back({{"language", n.language}, {"before", n.before}, {"after", n.after}});
    return out;
}

json ValuesJson(const PackageValues& v) {
    json names = json::array();
    for (const NameValue& n : v.names)
        names.push_back({{"language", n.language}, {"name", n.name}});
    json wares = json::array();
    for (const Ware& w : v.wares) {
        json texts = json::array();
        for (const WareText& t : w.texts)
            texts.push_back(
                {{"language", t.language}, {"name", t.name}, {"description", t.description}});
        wares.push_back({{"id", w.id},
                         {"type", std::string(1, w.type)},
                         {"values", {w.value1, w.value2, w.value3, w.value4}},
                         {"texts", texts}});
    }
    json settings = json::array();
    for (const Setting& s : v.settings)
        settings.push_back(
            {{"key", s.key}, {"type", SettingKindName(s.type)}, {"value", SettingValue(s)}});
    json anotherMod = nullptr;
    if (!v.otherModName.empty() || !v.otherModAuthor.empty())
        anotherMod = {{"name", v.otherModName}, {"author", v.otherModAuthor}};
    return {{"name", v.name},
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
            {"names", names},
            {"installText", InstallNotesJson(v.installText)},
            {"uninstallText", InstallNotesJson(v.uninstallText)},
            {"wares", wares},
            {"settings", settings}};
}

// ---------------------------------------------------------------------------
// Reading manifests

// Where a JSON text stops being JSON, as the parser says it ("line 3, column 7: ...").
class SyntaxErrorFinder : public nlohmann::json_sax<json> {
  public:
    std::string message;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        message = ex.what();
        // "[json.exception.parse_error.101] parse error at line 3, column 7: ..."
        const size_t bracket = message.find("] ");
        if (message.rfind("[json.exception", 0) == 0 && bracket != std::string::npos)
            message.erase(0, bracket + 2);
        const std::string at = "parse error at ";
        if (message.rfind(at, 0) == 0) message.erase(0, at.size());
        return false;
    }
};

bool ParseJson(const std::string& text, json* out, std::string* error) {
    *out = json::parse(text, nullptr, false);
    if (!out->is_discarded()) return true;
    SyntaxErrorFinder finder;
    json::sax_parse(text, &finder);
    *error = finder.message.empty() ? "not valid JSON" : finder.message;
    return false;
}

std::string Describe(const json& value) {
    switch (value.type()) {
        case json::value_t::string:
            return "a string";
        case json::value_t::boolean:
            return value.get<bool>() ? "true" : "false";
        case json::value_t::null:
            return "null";
        case json::value_t::object:
            return "an object";
        case json::value_t::array:
            return "an array";
        default:
            return "the number " + value.dump();
    }
}

// Reads the fields of one JSON object, keeping the first problem with the path of the
// field it concerns. Fields the manifest does not know are a problem too: a misspelt
// key would otherwise be dropped without a word.
class Fields {
  public:
    Fields(const json& object, std::string path, std::string* error)
        : m_object(object), m_path(std::move(path)), m_error(error) {
        if (!object.is_object()) Problem(m_path, "expected an object, found " + Describe(object));
    }

    bool Ok() const { return m_error->empty(); }
    const std::string& Path() const { return m_path; }

    // The field's value, or null when it is absent (or the object is not one).
    const json* Take(const char* key) {
        m_used.insert(key);
        if (!Ok() || !m_object.is_object()) return nullptr;
        auto it = m_object.find(key);
        return it == m_object.end() ? nullptr : &*it;
    }

    bool Has(const char* key) { return Take(key) != nullptr; }

    void Text(const char* key, std::string* out, bool required = false) {
        const json* v = Take(key);
        if (!v) {
            if (required && Ok()) Problem(Where(key), "missing");
            return;
        }
        if (!v->is_string()) return Wrong(key, "a string", *v);
        *out = v->get<std::string>();
    }

    // Languages are texts; a plain number is taken as its decimal text.
    void Language(const char* key, std::string* out) {
        const json* v = Take(key);
        if (!v) {
            if (Ok()) Problem(Where(key), "missing");
        } else if (v->is_string()) {
            *out = v->get<std::string>();
        } else if (v->is_number_integer()) {
            *out = v->dump();
        } else {
            Wrong(key, "a string", *v);
        }
    }

    template <class Int>
    void Integer(const char* key, Int* out, long long min, long long max, bool required = false) {
        const json* v = Take(key);
        if (!v) {
            if (required && Ok()) Problem(Where(key), "missing");
            return;
        }
        if (!v->is_number_integer()) return Wrong(key, "an integer", *v);
        if (v->is_number_unsigned() &&
            v->get<unsigned long long>() > static_cast<unsigned long long>(max))
            return Problem(Where(key), v->dump() + " is out of range");
        const long long n = v->get<long long>();
        if (n < min || n > max) return Problem(Where(key), v->dump() + " is out of range");
        *out = static_cast<Int>(n);
    }

    void Flag(const char* key, bool* out) {
        const json* v = Take(key);
        if (!v) return;
        if (!v->is_boolean()) return Wrong(key, "true or false", *v);
        *out = v->get<bool>();
    }

    // The array field; null when it is absent or is no array (a problem then).
    const json* Array(const char* key) {
        const json* v = Take(key);
        if (v && !v->is_array()) {
            Wrong(key, "an array", *v);
            return nullptr;
        }
        return v;
    }

    std::string Where(const std::string& key) const {
        return m_path.empty() ? key : m_path + "." + key;
    }

    void Problem(const std::string& where, const std::string& what) {
        if (Ok()) *m_error = where.empty() ? what : where + ": " + what;
    }

    // Reports the first key that no reader asked for.
    void Finish() {
        if (!Ok() || !m_object.is_object()) return;
        for (auto it = m_object.begin(); it != m_object.end(); ++it)
            if (!m_used.count(it.key()))
                return Problem(Where(it.key()), "unknown field (misspelt?)");
    }

  private:
    void Wrong(const char* key, const char* wanted, const json& found) {
        Problem(Where(key), std::string("expected ") + wanted + ", found " + Describe(found));
    }

    const json& m_object;
    std::string m_path;
    std::string* m_error;
    std::set<std::string> m_used;
};

std::string Index(const std::string& path, size_t i) {
    return path + "[" + std::to_string(i) + "]";
}

// Reads the parts of a manifest that nest. Every Fields object shares one error text,
// so the first problem anywhere wins.
struct Reader {
    std::string* error;

    void Notes(Fields& parent, const char* key, std::vector<InstallNote>* out) {
        const json* list = parent.Array(key);
        for (size_t i = 0; list && i < list->size() && parent.Ok(); ++i) {
            Fields f((*list)[i], Index(parent.Where(key), i), error);
            InstallNote note;
            f.Language("language", &note.language);
            f.Text("before", &note.before);
            f.Text("after", &note.after);
            f.Finish();
            out->push_back(note);
        }
    }

    void Values(Fields& f, PackageValues* v) {
        f.Text("name", &v->name, true);
        f.Text("author", &v->author, true);
        f.Text("version", &v->version, true);
        f.Text("date", &v->date);
        f.Text("description", &v->description);
        f.Text("webSite", &v->webSite);
        f.Text("webAddress", &v->webAddress);
        f.Text("email", &v->email);
        f.Text("webMirror1", &v->webMirror1);
        f.Text("webMirror2", &v->webMirror2);
        f.Integer("gameVersion", &v->gameVersion, INT_MIN, INT_MAX);
        f.Text("scriptType", &v->scriptType);

        if (const json* mod = f.Take("anotherMod"); mod && !mod->is_null()) {
            Fields m(*mod, f.Where("anotherMod"), error);
            m.Text("name", &v->otherModName, true);
            m.Text("author", &v->otherModAuthor, true);
            m.Finish();
            if (m.Ok() && (v->otherModName.empty() || v->otherModAuthor.empty()))
                m.Problem(m.Path(), "needs both a name and an author (or null for none)");
        }
        if (const json* flags = f.Take("flags")) {
            Fields m(*flags, f.Where("flags"), error);
            m.Flag("packageUpdate", &v->packageUpdate);
            m.Flag("customStart", &v->customStart);
            m.Flag("patch", &v->patch);
            m.Flag("forceProfile", &v->forceProfile);
            m.Finish();
        }

        const json* names = f.Array("names");
        for (size_t i = 0; names && i < names->size() && f.Ok(); ++i) {
            Fields n((*names)[i], Index(f.Where("names"), i), error);
            NameValue name;
            n.Language("language", &name.language);
            n.Text("name", &name.name, true);
            n.Finish();
            v->names.push_back(name);
        }
        Notes(f, "installText", &v->installText);
        Notes(f, "uninstallText", &v->uninstallText);
        Wares(f, &v->wares);
        Settings(f, &v->settings);
    }

    void Wares(Fields& f, std::vector<Ware>* out) {
        const json* wares = f.Array("wares");
        for (size_t i = 0; wares && i < wares->size() && f.Ok(); ++i) {
            Fields w((*wares)[i], Index(f.Where("wares"), i), error);
            Ware ware;
            w.Text("id", &ware.id, true);
            std::string type;
            w.Text("type", &type, true);
            if (w.Ok() && type.size() != 1)
                w.Problem(w.Where("type"), "expected one character, found \"" + type + "\"");
            if (!type.empty()) ware.type = type[0];
            if (const json* values = w.Array("values")) {
                const std::string where = w.Where("values");
                if (values->size() != 4 ||
                    !std::all_of(values->begin(), values->end(),
                                 [](const json& n) { return n.is_number_integer(); })) {
                    w.Problem(where, "expected four integers");
                } else {
                    const long long limits[4] = {LONG_MAX, INT_MAX, INT_MAX, INT_MAX};
                    for (size_t k = 0; k < 4; ++k) {
                        const json& n = (*values)[k];
                        const bool fits =
                            n.is_number_unsigned()
                                ? n.get<unsigned long long>() <=
                                      static_cast<unsigned long long>(limits[k])
                                : n.get<long long>() >= (k == 0 ? LONG_MIN : INT_MIN) &&
                                      n.get<long long>() <= limits[k];
                        if (!fits) w.Problem(Index(where, k), n.dump() + " is out of range");
                    }
                    if (w.Ok()) {
                        ware.value1 = (*values)[0].get<long>();
                        ware.value2 = (*values)[1].get<int>();
                        ware.value3 = (*values)[2].get<int>();
                        ware.value4 = (*values)[3].get<int>();
                    }
                }
            }
            const json* texts = w.Array("texts");
            for (size_t k = 0; texts && k < texts->size() && w.Ok(); ++k) {
                Fields t((*texts)[k], Index(w.Where("texts"), k), error);
                WareText text;
                t.Integer("language", &text.language, INT_MIN, INT_MAX, true);
                t.Text("name", &text.name);
                t.Text("description", &text.description);
                t.Finish();
                ware.texts.push_back(text);
            }
            w.Finish();
            out->push_back(std::move(ware));
        }
    }

    void Settings(Fields& f, std::vector<Setting>* out) {
        const json* settings = f.Array("settings");
        for (size_t i = 0; settings && i < settings->size() && f.Ok(); ++i) {
            Fields s((*settings)[i], Index(f.Where("settings"), i), error);
            Setting setting;
            s.Text("key", &setting.key, true);
            std::string kind;
            s.Text("type", &kind, true);
            if (kind == "integer") {
                setting.type = SETTING_INTEGER;
                int n = 0;
                s.Integer("value", &n, INT_MIN, INT_MAX);
                setting.value = std::to_string(n);
            } else if (kind == "string") {
                setting.type = SETTING_STRING;
                s.Text("value", &setting.value);
            } else if (kind == "check") {
                setting.type = SETTING_CHECK;
                bool on = false;
                s.Flag("value", &on);
                setting.value = on ? "1" : "0";
            } else if (s.Ok()) {
                s.Problem(s.Where("type"),
                          "\"" + kind + "\" is not a setting type (integer, string or check)");
            }
            s.Finish();
            out->push_back(setting);
        }
    }
};

std::string KnownFileTypes() {
    std::string names;
    for (int t = 0; t <= FILETYPE_COCKPITSCENE; ++t) {
        const String name = GetFileTypeString(t);
        if (!name.empty()) names += (names.empty() ? "" : ", ") + std::string(name);
    }
    return names;
}

// Decodes every text of a manifest that says "encoding": "latin1".
bool ApplyEncoding(json* root, std::string* error) {
    if (!root->is_object()) return true;
    auto it = root->find("encoding");
    if (it == root->end()) return true;
    if (!it->is_string() || (*it != "latin1" && *it != "utf-8")) {
        *error = "encoding: expected \"utf-8\" or \"latin1\", found " + it->dump();
        return false;
    }
    const bool latin1 = *it == "latin1";
    root->erase(it);
    if (!latin1) return true;
    std::string bad;
    ForEachText(*root, [&bad](std::string& s) {
        std::string bytes;
        if (!Utf8ToLatin1(s, &bytes)) {
            if (bad.empty()) bad = s;
            return;
        }
        s = bytes;
    });
    if (bad.empty()) return true;
    *error = "\"" + bad + "\" has characters that Latin-1 lacks, but \"encoding\" is \"latin1\"";
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Manifest texts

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
        Ware ware{w->ID, w->Type, w->Value1, w->Value2, w->Value3, w->Value4, {}};
        for (CListNode<SWaresText>* t = w->Texts.Front(); t; t = t->next)
            ware.texts.push_back({t->data->Language, t->data->Name, t->data->Description});
        v.wares.push_back(std::move(ware));
    }
    for (CListNode<SSettingType>* n = p.GetSettings()->Front(); n; n = n->next)
        v.settings.push_back({n->data->Key, n->data->Type, p.GetSetting(n->data)});
    return v;
}

std::string PackageManifestText(const PackageManifest& m) {
    json out = ValuesJson(m.values);
    out["compression"] = m.compress ? "zlib" : "none";
    out["signed"] = m.isSigned;
    out["icon"] =
        m.iconFile ? json{{"file", *m.iconFile}, {"extension", m.iconExtension}} : json(nullptr);
    json files = json::array();
    for (const FileEntry& f : m.files) {
        json row = {{"type", std::string(GetFileTypeString(f.type))},
                    {"name", f.name},
                    {"dir", f.dir},
                    {"file", f.file},
                    {"time", f.time.value_or(0)},
                    {"shared", f.shared}};
        if (f.scriptVersion != 0) row["scriptVersion"] = f.scriptVersion;
        files.push_back(row);
    }
    out["files"] = files;
    return ManifestText(out);
}

std::string MultiManifestText(const MultiManifest& m) {
    json parts = json::array();
    for (const MultiPart& p : m.parts) {
        json row = {{"folder", p.folder}, {"file", p.file}, {"selected", p.selected}};
        if (p.packageName) row["packageName"] = *p.packageName;
        if (p.author) row["author"] = *p.author;
        if (p.version) row["version"] = *p.version;
        parts.push_back(row);
    }
    return ManifestText({{"name", m.name}, {"allowSelection", m.allowSelection}, {"parts", parts}});
}

bool ParsePackageManifest(const std::string& text, PackageManifest* m, std::string* error) {
    error->clear();
    json root;
    if (!ParseJson(text, &root, error) || !ApplyEncoding(&root, error)) return false;
    Fields f(root, "", error);
    Reader reader{error};
    reader.Values(f, &m->values);

    std::string compression = "zlib";
    f.Text("compression", &compression);
    if (f.Ok() && compression != "zlib" && compression != "none")
        f.Problem("compression", "expected \"zlib\" or \"none\", found \"" + compression + "\"");
    m->compress = compression == "zlib";
    f.Flag("signed", &m->isSigned);

    if (const json* icon = f.Take("icon"); icon && !icon->is_null()) {
        Fields i(*icon, "icon", error);
        std::string file;
        i.Text("file", &file, true);
        i.Text("extension", &m->iconExtension);
        i.Finish();
        m->iconFile = file;
    }

    const json* files = f.Array("files");
    if (!files && f.Ok()) f.Problem("files", "missing (a list of the files to carry)");
    for (size_t k = 0; files && k < files->size() && f.Ok(); ++k) {
        Fields e((*files)[k], Index("files", k), error);
        FileEntry entry;
        std::string type;
        e.Text("type", &type, true);
        entry.type = GetFileTypeFromString(type);
        if (e.Ok() && entry.type == FILETYPE_NONE)
            e.Problem(e.Where("type"),
                      "unknown file type \"" + type + "\" (known: " + KnownFileTypes() + ")");
        e.Text("name", &entry.name);
        e.Text("dir", &entry.dir);
        e.Text("file", &entry.file);
        if (e.Ok() && !e.Has("name") && !e.Has("file"))
            e.Problem(e.Path(), "needs a \"file\" (its path in the folder) or a \"name\"");
        long long time = 0;
        if (e.Has("time")) {
            e.Integer("time", &time, LONG_MIN, LONG_MAX);
            entry.time = time;
        }
        e.Flag("shared", &entry.shared);
        e.Integer("scriptVersion", &entry.scriptVersion, INT_MIN, INT_MAX);
        e.Finish();
        m->files.push_back(entry);
    }
    f.Finish();
    return f.Ok();
}

bool ParseMultiManifest(const std::string& text, MultiManifest* m, std::string* error) {
    error->clear();
    json root;
    if (!ParseJson(text, &root, error) || !ApplyEncoding(&root, error)) return false;
    Fields f(root, "", error);
    f.Text("name", &m->name);
    f.Flag("allowSelection", &m->allowSelection);
    const json* parts = f.Array("parts");
    if (f.Ok() && (!parts || parts->empty()))
        f.Problem("parts", "missing (a list of the folders that hold the packages)");
    for (size_t k = 0; parts && k < parts->size() && f.Ok(); ++k) {
        Fields p((*parts)[k], Index("parts", k), error);
        MultiPart part;
        p.Text("folder", &part.folder, true);
        p.Text("file", &part.file);
        p.Flag("selected", &part.selected);
        for (auto [key, field] :
             {std::pair{"packageName", &part.packageName}, std::pair{"author", &part.author},
              std::pair{"version", &part.version}}) {
            if (!p.Has(key)) continue;
            std::string value;
            p.Text(key, &value);
            *field = value;
        }
        p.Finish();
        m->parts.push_back(part);
    }
    f.Finish();
    return f.Ok();
}

// ---------------------------------------------------------------------------
// Paths and files

bool NormalRelativePath(const std::string& path, std::string* normal) {
    // The library's path rule decides what is refused; empty and "." parts are dropped.
    if (!zep::IsSafeRelativePath(path)) return false;
    const std::string p = zep::ToForwardSlashes(path);
    std::string out;
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string::npos) end = p.size();
        const std::string part = p.substr(start, end - start);
        if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
        start = end + 1;
    }
    if (out.empty()) return false;
    *normal = out;
    return true;
}

bool ReadWholeFile(const std::string& path, std::string* bytes, std::string* reason) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        *reason = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *reason = "not a file";
        return false;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "rb"), fclose);
    if (!f) {
        *reason = std::strerror(errno);
        return false;
    }
    bytes->clear();
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, f.get())) > 0) bytes->append(buffer, got);
    if (ferror(f.get())) {
        *reason = "cannot be read";
        return false;
    }
    return true;
}

namespace {

std::string Join(const std::string& dir, const std::string& relative) {
    if (dir.empty() || dir == ".") return relative;
    return dir.back() == '/' ? dir + relative : dir + "/" + relative;
}

std::string Quote(const std::string& s) {
    return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The first place where two manifest values differ: its path ("names[1].language") and
// the two values there.
struct Difference {
    std::string where;
    const json* want = nullptr;
    const json* got = nullptr;
};

bool FirstDifference(const json& want, const json& got, const std::string& path, Difference* d) {
    *d = {path, &want, &got};
    if (want.type() != got.type()) return true;
    if (want.is_object()) {
        for (auto it = want.begin(); it != want.end(); ++it) {
            const std::string key = path.empty() ? it.key() : path + "." + it.key();
            auto other = got.find(it.key());
            if (other == got.end()) {
                *d = {key, &*it, nullptr};
                return true;
            }
            if (FirstDifference(*it, *other, key, d)) return true;
        }
        return false;
    }
    if (want.is_array()) {
        // A count that differs tells more than the first entry that moved up.
        if (want.size() != got.size()) return true;
        for (size_t i = 0; i < want.size(); ++i)
            if (FirstDifference(want[i], got[i], Index(path, i), d)) return true;
        return false;
    }
    return want != got;
}

// A value that the package file would not give back as written: blanks at the ends or
// in runs, line breaks outside the description, separators ("|", ":") where the values
// text splits on them, a key used twice, a default-language note that is not first...
bool SurvivesWriting(const json& want, const json& got, std::string* error) {
    Difference d;
    if (!FirstDifference(want, got, "", &d)) return true;
    const json* a = d.want;
    const json* b = d.got;
    std::string text = d.where + ": the package file cannot hold this as written";
    if (a && b && a->is_array() && b->is_array())
        text += " (it would read back with " + std::to_string(b->size()) +
                (b->size() == 1 ? " entry" : " entries") + " instead of " +
                std::to_string(a->size()) +
                ": a language or key given twice, or an entry the package drops)";
    else if (a && b)
        text += ": " + a->dump(-1, ' ', false, json::error_handler_t::replace) +
                " would read back as " + b->dump(-1, ' ', false, json::error_handler_t::replace);
    *error = text;
    return false;
}

// A text of the package's file list: one line of fields separated by ':'.
bool CheckEntryText(const std::string& what, const std::string& value, std::string* error) {
    for (char c : value) {
        if (static_cast<unsigned char>(c) < 0x20) {
            *error = what + ": " + Quote(value) + " holds a control character";
            return false;
        }
        if (c == ':') {
            *error = what + ": " + Quote(value) +
                     " holds ':', which separates the fields of the package's file list";
            return false;
        }
    }
    return true;
}

void ApplyValues(const PackageValues& v, CZepFile* p) {
    p->SetName(v.name);
    p->SetAuthor(v.author);
    p->SetVersion(v.version);
    p->SetCreationDate(v.date);
    p->SetDescription(v.description);
    p->SetWebSite(v.webSite);
    p->SetWebAddress(v.webAddress);
    p->SetEmail(v.email);
    p->SetWebMirror1(v.webMirror1);
    p->SetWebMirror2(v.webMirror2);
    p->SetGameVersion(v.gameVersion);
    p->SetScriptType(v.scriptType);
    if (!v.otherModName.empty() && !v.otherModAuthor.empty())
        p->SetAnotherMod(v.otherModName, v.otherModAuthor);
    p->SetPackageUpdate(v.packageUpdate);
    p->SetCustomStart(v.customStart);
    p->SetPatch(v.patch);
    p->SetForceProfile(v.forceProfile);
    for (const NameValue& n : v.names) p->AddLanguageName(n.language, n.name);
    // Notes go in as the values text lists them: per language, after then before.
    for (const InstallNote& n : v.installText) {
        if (!n.after.empty()) p->AddInstallAfterText(n.language, n.after);
        if (!n.before.empty()) p->AddInstallBeforeText(n.language, n.before);
    }
    for (const InstallNote& n : v.uninstallText) {
        if (!n.after.empty()) p->AddUninstallAfterText(n.language, n.after);
        if (!n.before.empty()) p->AddUninstallBeforeText(n.language, n.before);
    }
    // Wares by their definitions, as a values text gives them: AddWare(SWares*) would
    // upper-case the ID and merge wares of one ID.
    for (const Ware& w : v.wares) {
        p->AddWare(String(w.type) + ":" + String::Number(w.value1) + ":" +
                   String::Number(w.value2) + ":" + String::Number(w.value3) + ":" + w.id + ":" +
                   String::Number(w.value4));
        for (const WareText& t : w.texts)
            p->AddWareText(String::Number(t.language) + " " + t.name + "|" + t.description);
    }
    for (const Setting& s : v.settings)
        if (SSettingType* setting = p->AddSetting(s.key, s.type))
            p->ConvertSetting(setting, s.value);
}

// A carried file checked and loaded, not yet handed to the package.
struct LoadedFile {
    const FileEntry* entry;
    std::string name;
    std::string bytes;
    time_t time;
};

bool LoadBytes(const std::string& dir, const std::string& field, const std::string& relative,
               std::string* bytes, time_t* modified, std::string* error) {
    std::string normal;
    if (!NormalRelativePath(relative, &normal)) {
        *error = field + ": " + Quote(relative) + " does not lie inside " + dir;
        return false;
    }
    const std::string path = Join(dir, normal);
    std::string reason;
    if (!ReadWholeFile(path, bytes, &reason)) {
        *error = field + ": " + path + ": " + reason;
        return false;
    }
    if (bytes->empty()) {
        *error = field + ": " + path + " is empty; a package cannot carry an empty file";
        return false;
    }
    struct stat info;
    *modified = stat(path.c_str(), &info) == 0 ? info.st_mtime : 0;
    return true;
}

// An entry holding a copy of the bytes; it is given no path, so the writer never reads
// the disk for it.
CFile* NewEntry(std::string& bytes) {
    auto* f = new CFile;
    const long size = static_cast<long>(bytes.size());
    f->ReadFromData(bytes.data(), size);
    f->SetFileSize(size);
    f->SetUncompressedSize(size);
    return f;
}

}  // namespace

bool BuildPackage(const PackageManifest& m, const std::string& dir, CZepFile* package,
                  std::string* error) {
    ApplyValues(m.values, package);
    package->SetDataCompression(m.compress ? COMPRESS_ZLIB : COMPRESS_NONE);

    // The values as a reader of the written package will see them.
    {
        CZepFile probe;
        probe.ReadValues(package->CreateValuesLine());
        if (!SurvivesWriting(ValuesJson(m.values), ValuesJson(ValuesOf(probe)), error))
            return false;
    }

    std::vector<LoadedFile> loaded;
    std::map<std::string, size_t> keys;  // type, name and folder, lower-cased
    for (size_t i = 0; i < m.files.size(); ++i) {
        const FileEntry& e = m.files[i];
        const std::string at = Index("files", i);
        std::string name = e.name;
        if (name.empty() && !e.file.empty()) {
            const std::string file = String(e.file).FindReplace("\\", "/");
            name = file.substr(file.rfind('/') + 1);
        }
        if (!CheckEntryText(at + ".name", name, error) ||
            !CheckEntryText(at + ".dir", e.dir, error))
            return false;
        // A name may hold folders of its own (packages carry such names), but neither a
        // name nor a folder may climb out.
        std::string normal;
        if (!NormalRelativePath(name, &normal) || name.back() == '/' || name.back() == '\\') {
            *error = at + ".name: " + Quote(name) +
                     (name.empty() ? " is no file name" : " would lead outside the game folder");
            return false;
        }
        if (!e.dir.empty() && !NormalRelativePath(e.dir, &normal)) {
            *error = at + ".dir: " + Quote(e.dir) + " would lead outside the game folder";
            return false;
        }
        CFile probe;
        probe.SetFileType(e.type);
        probe.SetName(name);
        probe.SetDir(e.dir);
        const std::string place = probe.GetNameDirectory(package);
        // Extraction and installation take the place as it is, by the library's rule.
        if (!zep::IsSafeTarget(place)) {
            *error = at + ": its place in the game folder, " + Quote(place) + ", " +
                     (zep::HoldsControlByte(place) ? "holds a control byte"
                                                   : "would lie outside it or has an empty part");
            return false;
        }
        const std::string key =
            String(GetFileTypeString(e.type) + "\n" + name + "\n" + e.dir).lower();
        if (auto [it, fresh] = keys.emplace(key, i); !fresh) {
            *error = at + ": the same type, name and folder as files[" +
                     std::to_string(it->second) + "]; a package holds each file once";
            return false;
        }
        LoadedFile file{&e, name, {}, 0};
        if (!LoadBytes(dir, at + ".file", e.file.empty() ? place : e.file, &file.bytes, &file.time,
                       error))
            return false;
        if (e.time) file.time = static_cast<time_t>(*e.time);
        loaded.push_back(std::move(file));
    }

    std::string iconBytes;
    if (m.iconFile) {
        time_t unused;
        if (!CheckEntryText("icon.extension", m.iconExtension, error) ||
            !LoadBytes(dir, "icon.file", *m.iconFile, &iconBytes, &unused, error))
            return false;
    }

    for (LoadedFile& file : loaded) {
        CFile* f = NewEntry(file.bytes);
        std::string().swap(file.bytes);
        f->SetFileType(file.entry->type);
        f->SetName(file.name);
        f->SetDir(file.entry->dir);
        f->SetShared(file.entry->shared);
        f->SetCreationTime(file.time);
        package->AddFile(f);
    }
    if (m.iconFile) package->SetIcon(NewEntry(iconBytes), m.iconExtension);
    return true;
}

namespace {

// A package written whole into memory, as a multi-package holds it.
bool PackageBytes(CZepFile* package, std::string* bytes) {
    std::unique_ptr<FILE, int (*)(FILE*)> stream(tmpfile(), fclose);
    if (!stream || !package->WriteData(stream.get(), nullptr)) return false;
    const long size = ftell(stream.get());
    if (size < 0) return false;
    rewind(stream.get());
    bytes->resize(static_cast<size_t>(size));
    return fread(bytes->data(), 1, bytes->size(), stream.get()) == bytes->size();
}

json MultiValuesJson(CMultiZepFile& multi) {
    json parts = json::array();
    for (CListNode<SMultiZepFile>* n = multi.GetFiles()->Front(); n; n = n->next)
        parts.push_back({{"file", std::string(n->data->FileName)},
                         {"selected", n->data->Selected},
                         {"packageName", std::string(n->data->PackageName)},
                         {"author", std::string(n->data->Author)},
                         {"version", std::string(n->data->Version)}});
    return {{"name", std::string(multi.GetName())}, {"parts", parts}};
}

}  // namespace

bool BuildMulti(const MultiManifest& m, const std::string& dir, CMultiZepFile* multi,
                std::string* errorFile, std::string* error) {
    *errorFile = Join(dir, kMultiManifest);
    multi->SetName(m.name);
    multi->SetAllowSelection(m.allowSelection);
    multi->SetDataCompression(COMPRESS_ZLIB);

    std::map<std::string, size_t> files;  // lower-cased file names
    for (size_t i = 0; i < m.parts.size(); ++i) {
        const MultiPart& part = m.parts[i];
        const std::string at = Index("parts", i);
        std::string folder;
        if (!NormalRelativePath(part.folder, &folder)) {
            *error = at + ".folder: " + Quote(part.folder) + " does not lie inside " + dir;
            return false;
        }
        std::string file = part.file;
        if (file.empty()) file = folder.substr(folder.rfind('/') + 1) + ".zep";
        std::string normal;
        if (!CheckEntryText(at + ".file", file, error)) return false;
        if (!NormalRelativePath(file, &normal)) {
            *error =
                at + ".file: " + Quote(file) + " would lead outside the folder it is split into";
            return false;
        }
        if (auto [it, fresh] = files.emplace(String(file).lower(), i); !fresh) {
            *error = at + ".file: " + Quote(file) + " is the name of parts[" +
                     std::to_string(it->second) + "] too";
            return false;
        }

        const std::string partDir = Join(dir, folder);
        const std::string manifestPath = Join(partDir, kPackageManifest);
        std::string text, reason;
        if (!ReadWholeFile(manifestPath, &text, &reason)) {
            *error = at + ".folder: " + manifestPath + ": " + reason;
            return false;
        }
        PackageManifest pm;
        CZepFile package;
        if (!ParsePackageManifest(text, &pm, error) ||
            !BuildPackage(pm, partDir, &package, error)) {
            *errorFile = manifestPath;
            return false;
        }
        std::string bytes;
        if (!PackageBytes(&package, &bytes)) {
            *error = at + ": the package of " + partDir + " cannot be written";
            return false;
        }
        SMultiZepFile* entry = multi->AddFileEntry(file);
        entry->Selected = part.selected;
        entry->PackageName = part.packageName.value_or(pm.values.name);
        entry->Author = part.author.value_or(pm.values.author);
        entry->Version = part.version.value_or(pm.values.version);
        entry->Size = static_cast<long>(bytes.size());
        entry->Data = new unsigned char[bytes.empty() ? 1 : bytes.size()];
        memcpy(entry->Data, bytes.data(), bytes.size());
    }

    CMultiZepFile probe;
    probe.ReadValues(multi->CreateData());
    return SurvivesWriting(MultiValuesJson(*multi), MultiValuesJson(probe), error);
}

}  // namespace zeptool
