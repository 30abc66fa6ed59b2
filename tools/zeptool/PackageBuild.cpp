// Packages and multi-packages built from their manifests: every file and value checked
// before anything is handed to the package, and the values compared with what the package
// file would give back.

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

#include "File.h"
#include "IOUtil.h"
#include "Manifest.h"
#include "MultiZepFile.h"
#include "PlatformStreams.h"
#include "SafeWrite.h"
#include "TextUtil.h"
#include "ZepFile.h"

namespace zeptool {

namespace {

// Does no checking of its own: callers pass a `relative` that is a fixed manifest name or has been
// through NormalRelativePath. A `dir` of "." is dropped, so Join(".", "a/b") gives "a/b", while
// "mods" and "mods/" both give "mods/a/b".
std::string Join(const std::string& dir, const std::string& relative) {
    if (dir.empty() || dir == ".") return relative;
    return dir.back() == '/' ? dir + relative : dir + "/" + relative;
}

// The replace handler matters: with the default one, dump() throws on text that is not valid
// UTF-8, and a bad manifest value would end in an exception instead of a message.
std::string Quote(const std::string& s) {
    return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The first place where two manifest values differ: its path ("names[1].language") and
// the two values there.
struct Difference {
    std::string where;
    // Both pointers refer into the compared documents and are good only as long as those live.
    // `got` is null when the key is missing on that side.
    const json* want = nullptr;
    const json* got = nullptr;
};

// Walks both values depth first. `d` is overwritten at each step down, so it names the deepest
// place reached when the result is true and means nothing when it is false.
bool FirstDifference(const json& want, const json& got, const std::string& path, Difference* d) {
    *d = {path, &want, &got};
    // The type also tells signed from unsigned numbers, so both sides have to be built by the same
    // code, as the callers here do.
    if (want.type() != got.type()) return true;
    if (want.is_object()) {
        // Only the keys of `want` are walked; a key that `got` alone has does not count as a
        // difference.
        for (auto it = want.begin(); it != want.end(); ++it) {
            const std::string key = path.empty() ? it.key() : path + "." + it.key();
            auto other = got.find(it.key());
            // No value exists to point at on the other side, so `d` gets the key's path and a null
            // `got`, which makes SurvivesWriting leave the values out of its message.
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
        // The sizes are equal here, so got[i] is in range. An entry's path grows from the array's:
        // "names" becomes "names[1]", then "names[1].language".
        for (size_t i = 0; i < want.size(); ++i)
            if (FirstDifference(want[i], got[i], zep::IndexPath(path, i), d)) return true;
        return false;
    }
    return want != got;
}

// A value that the package file would not give back as written: blanks at the ends or
// in runs, line breaks outside the description, separators ("|", ":") where the values
// text splits on them, a key used twice, a default-language note that is not first...
bool SurvivesWriting(const json& want, const json& got, std::string* error) {
    // `want` and `got` may be temporaries of the caller: the pointers in `d` are used up in the
    // message before this returns.
    Difference d;
    if (!FirstDifference(want, got, "", &d)) return true;
    const json* a = d.want;
    const json* b = d.got;
    // Two arrays arrive here only when their sizes differ, as equal sizes lead on to an entry; the
    // message then gives the counts, say 2 entries instead of 3. Two other values are both shown,
    // and a missing key leaves just this first sentence.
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
        // Without the cast, the bytes of non-ASCII UTF-8 text would be negative where char is
        // signed and would be refused as control characters.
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
    // An empty value passes, as an entry's folder may be empty; an entry's name gets a further
    // check in BuildPackage.
    return true;
}

// Hands the values over without judging them. BuildPackage compares what can be read back
// afterwards, so a value that a setter changes or drops is looked for there and not here.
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
        // The definition runs type, value1, value2, value3, ID, value4: the fourth number stands
        // behind the ID, not beside the other three.
        p->AddWare(String(w.type) + ":" + String::Number(w.value1) + ":" +
                   String::Number(w.value2) + ":" + String::Number(w.value3) + ":" + w.id + ":" +
                   String::Number(w.value4));
        // AddWareText is not told which ware it is for, so the texts have to follow their own ware
        // directly, before the next AddWare. Language 44 with name "Gun" and description "Small"
        // is passed as "44 Gun|Small".
        for (const WareText& t : w.texts)
            p->AddWareText(String::Number(t.language) + " " + t.name + "|" + t.description);
    }
    for (const Setting& s : v.settings)
        if (SSettingType* setting = p->AddSetting(s.key, s.type))
            p->ConvertSetting(setting, s.value);
}

// A carried file checked and loaded, not yet handed to the package.
struct LoadedFile {
    // Points into the manifest's file list, which has to stay unchanged until the entries are
    // handed over.
    const FileEntry* entry;
    // The name to store, which may have been taken from the entry's file path and so can differ
    // from entry->name.
    std::string name;
    std::string bytes;
    time_t time;
};

// Reads one file below `dir`, for file entries and the icon alike. `field` is the manifest path of
// the value, such as "files[2].file", and serves only to begin the error messages.
bool LoadBytes(const std::string& dir, const std::string& field, const std::string& relative,
               std::string* bytes, time_t* modified, std::string* error) {
    std::string normal;
    if (!zep::NormalRelativePath(relative, &normal)) {
        *error = field + ": " + Quote(relative) + " does not lie inside " + dir;
        return false;
    }
    // Built from the normalised form, so the path that was checked is the path that is read.
    const std::string path = Join(dir, normal);
    if (const zep::Status read = zep::ReadWholeFile(path, bytes); !read.ok()) {
        *error = field + ": " + read.message();
        return false;
    }
    if (bytes->empty()) {
        *error = field + ": " + path + " is empty; a package cannot carry an empty file";
        return false;
    }
    // A modification time that cannot be found is no failure: it becomes 0, and a time in the
    // manifest still replaces it.
    zep::platform::EntryInfo info;
    *modified = zep::platform::PathInfo(path, &info).ok() ? static_cast<time_t>(info.modified) : 0;
    return true;
}

// An entry holding a copy of the bytes; it is given no path, so the writer never reads
// the disk for it.
CFile* NewEntry(std::string& bytes) {
    // The caller has to pass the raw pointer on to a package, since nothing here deletes it. Both
    // sizes are set to the length of the bytes because the data is held uncompressed.
    auto* f = new CFile;
    const std::int64_t size = static_cast<std::int64_t>(bytes.size());
    f->ReadFromData(bytes.data(), size);
    f->SetFileSize(size);
    f->SetUncompressedSize(size);
    return f;
}

}  // namespace

// Works in stages: values set and read back, files checked and loaded, icon loaded, and only then
// entries added. A failure therefore leaves a package that has values but no files from here. All
// file contents are in memory at once before the first is added.
bool BuildPackage(const PackageManifest& m, const std::string& dir, CZepFile* package,
                  std::string* error) {
    // Comes first because both the values line below and each file's place are worked out from the
    // package.
    ApplyValues(m.values, package);
    package->SetDataCompression(m.compress ? COMPRESS_ZLIB : COMPRESS_NONE);

    // The values as a reader of the written package will see them.
    {
        // Round trip without a file: the package's values line is read into an empty package, and
        // both sides pass through ValuesJson so that they have the same shape.
        CZepFile probe;
        probe.ReadValues(package->CreateValuesLine());
        if (!SurvivesWriting(ValuesJson(m.values), ValuesJson(ValuesOf(probe)), error))
            return false;
    }

    std::vector<LoadedFile> loaded;
    // The number kept is the index of the first entry with that key, for the error message.
    std::map<std::string, size_t> keys;  // type, name and folder, lower-cased
    for (size_t i = 0; i < m.files.size(); ++i) {
        const FileEntry& e = m.files[i];
        const std::string at = zep::IndexPath("files", i);
        std::string name = e.name;
        if (name.empty() && !e.file.empty()) {
            const std::string file = String(e.file).FindReplace("\\", "/");
            // "data\ships\a.txt" gives "a.txt". Without a slash rfind returns npos, and npos + 1
            // wraps to 0, so the whole text is the name.
            name = file.substr(file.rfind('/') + 1);
        }
        if (!CheckEntryText(at + ".name", name, error) ||
            !CheckEntryText(at + ".dir", e.dir, error))
            return false;
        // A name may hold folders of its own (packages carry such names), but neither a
        // name nor a folder may climb out.
        std::string normal;
        // A name ending in a slash is refused too, as no file name follows it. The normalised form
        // is not used further: the package gets the name as written.
        if (!zep::NormalRelativePath(name, &normal) || name.back() == '/' || name.back() == '\\') {
            *error = at + ".name: " + Quote(name) +
                     (name.empty() ? " is no file name" : " would lead outside the game folder");
            return false;
        }
        if (!e.dir.empty() && !zep::NormalRelativePath(e.dir, &normal)) {
            *error = at + ".dir: " + Quote(e.dir) + " would lead outside the game folder";
            return false;
        }
        // A throwaway entry asks the library for the place that this type, name and folder lead
        // to; the same place also serves as the default source path below.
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
        // The line break cannot occur in a name or folder, which CheckEntryText has cleared of
        // control characters, so different pairs cannot run together into one key. Lower case
        // makes "A.txt" and "a.txt" the same file.
        const std::string key =
            String(GetFileTypeString(e.type) + "\n" + name + "\n" + e.dir).lower();
        if (auto [it, fresh] = keys.emplace(key, i); !fresh) {
            *error = at + ": the same type, name and folder as files[" +
                     std::to_string(it->second) + "]; a package holds each file once";
            return false;
        }
        LoadedFile file{&e, name, {}, 0};
        // Without a `file` of its own, an entry is read from its place in the game folder, taken
        // below `dir`.
        if (!LoadBytes(dir, at + ".file", e.file.empty() ? place : e.file, &file.bytes, &file.time,
                       error))
            return false;
        // A time given in the manifest wins over the one found on disk.
        if (e.time) file.time = static_cast<time_t>(*e.time);
        loaded.push_back(std::move(file));
    }

    // Loaded before any entry is added, so that a bad icon also fails with no files in the
    // package.
    std::string iconBytes;
    if (m.iconFile) {
        time_t unused;
        if (!CheckEntryText("icon.extension", m.iconExtension, error) ||
            !LoadBytes(dir, "icon.file", *m.iconFile, &iconBytes, &unused, error))
            return false;
    }

    for (LoadedFile& file : loaded) {
        CFile* f = NewEntry(file.bytes);
        // Swapping with an empty string gives the memory back, which clear() need not do. As
        // NewEntry has copied the bytes, only one file at a time is held twice.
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
    zep::FileHandle stream(zep::platform::OpenUnnamedTemporary());
    // The seek takes the stream back to the start for ReadRest; C also requires such a call
    // between writing to a stream and reading from it.
    if (!stream || !package->WriteData(stream.get(), nullptr) || fseek(stream.get(), 0, SEEK_SET))
        return false;
    size_t size = 0;
    const std::unique_ptr<unsigned char[]> data = zep::ReadRest(stream.get(), &size);
    if (!data) return false;
    bytes->assign(reinterpret_cast<const char*>(data.get()), size);
    return true;
}

json MultiValuesJson(CMultiZepFile& multi) {
    // Starts as an array and not as null, so that a list read back empty is still compared by
    // count.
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

// Builds each part from its own folder with BuildPackage, writes it into memory and adds the bytes
// as an entry. `errorFile` tells which manifest `error` is about. After a failure `multi` may
// already hold earlier parts, so the caller must not write it; RunCreate returns at once.
bool BuildMulti(const MultiManifest& m, const std::string& dir, CMultiZepFile* multi,
                std::string* errorFile, std::string* error) {
    *errorFile = Join(dir, kMultiManifest);
    multi->SetName(m.name);
    multi->SetAllowSelection(m.allowSelection);
    multi->SetDataCompression(COMPRESS_ZLIB);

    std::map<std::string, size_t> files;  // lower-cased file names
    for (size_t i = 0; i < m.parts.size(); ++i) {
        const MultiPart& part = m.parts[i];
        const std::string at = zep::IndexPath("parts", i);
        std::string folder;
        if (!zep::NormalRelativePath(part.folder, &folder)) {
            *error = at + ".folder: " + Quote(part.folder) + " does not lie inside " + dir;
            return false;
        }
        std::string file = part.file;
        // A folder "parts/base" gives the file name "base.zep".
        if (file.empty()) file = folder.substr(folder.rfind('/') + 1) + ".zep";
        std::string normal;
        if (!CheckEntryText(at + ".file", file, error)) return false;
        if (!zep::NormalRelativePath(file, &normal)) {
            *error =
                at + ".file: " + Quote(file) + " would lead outside the folder it is split into";
            return false;
        }
        // Compared without case, so "A.zep" and "a.zep" count as one name. The index kept is that
        // of the part that had it first.
        if (auto [it, fresh] = files.emplace(String(file).lower(), i); !fresh) {
            *error = at + ".file: " + Quote(file) + " is the name of parts[" +
                     std::to_string(it->second) + "] too";
            return false;
        }

        const std::string partDir = Join(dir, folder);
        const std::string manifestPath = Join(partDir, kPackageManifest);
        std::string text;
        if (const zep::Status read = zep::ReadWholeFile(manifestPath, &text); !read.ok()) {
            *error = at + ".folder: " + read.message();
            return false;
        }
        PackageManifest pm;
        CZepFile package;
        // Paths in these errors, such as "files[2].name", belong to the part's own manifest, hence
        // the change of `errorFile`.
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
        // The part's manifest values stand in only where the multi-package's manifest gives none;
        // an empty text given there is kept as it is.
        entry->PackageName = part.packageName.value_or(pm.values.name);
        entry->Author = part.author.value_or(pm.values.author);
        entry->Version = part.version.value_or(pm.values.version);
        entry->Size = static_cast<std::int64_t>(bytes.size());
        // An array of its own, because `bytes` ends with this round of the loop. It must come from
        // new[], as ReadPart releases such a block with delete[].
        entry->Data = new unsigned char[bytes.empty() ? 1 : bytes.size()];
        memcpy(entry->Data, bytes.data(), bytes.size());
    }

    // The entries are compared as they were filled in, defaults included, with what a reader of
    // the values text would get. `errorFile` still names the multi-package's manifest here.
    CMultiZepFile probe;
    probe.ReadValues(multi->CreateData());
    return SurvivesWriting(MultiValuesJson(*multi), MultiValuesJson(probe), error);
}

}  // namespace zeptool
