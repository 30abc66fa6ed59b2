/*
 * Turns the records of package and multi-package manifests into JSON text and reads such text back
 * into records. Writing gathers the fields into one JSON value and leaves the encoding and layout
 * to ManifestText. Reading runs through ParseManifest, then takes the fields through a JsonObject
 * that notes mistakes in a JsonProblems, whose verdict is fetched after Finish. A field added on
 * one side is needed on the other too, because the reader refuses fields it does not know.
 */
#include "Manifest.h"

#include "ManifestEncoding.h"

namespace zeptool {

namespace {

using zep::JsonObject;
constexpr JsonObject::Need kRequired = JsonObject::kRequired;

// Parses a manifest and takes its encoding out.
bool ParseManifest(const std::string& text, zep::Json* root, std::string* error) {
    // The encoding is taken out after a good parse and before the caller reads any field, since
    // "encoding" would otherwise be refused as unknown and the texts would not yet be package
    // bytes.
    return zep::ParseJson(text, root, error) && ApplyEncoding(root, error);
}

}  // namespace

std::string PackageManifestText(const PackageManifest& m) {
    json out = ValuesJson(m.values);
    out["compression"] = m.compress ? "zlib" : "none";
    out["signed"] = m.isSigned;
    // Without an icon file the field is still written, as null.
    json icon = nullptr;
    if (m.iconFile) {
        icon = IconJson(m.iconExtension, m.iconSize);
        icon["file"] = *m.iconFile;
    }
    out["icon"] = icon;
    json files = json::array();
    for (const FileEntry& f : m.files) {
        json row = FileJson(f);
        row["file"] = f.file;
        files.push_back(row);
    }
    out["files"] = files;
    return ManifestText(out);
}

std::string MultiManifestText(const MultiManifest& m) {
    json parts = json::array();
    for (const MultiPart& p : m.parts) {
        json row = {{"folder", p.folder}, {"file", p.file}, {"selected", p.selected}};
        // A value that is not set leaves its key out, while an empty text is written, so the
        // reader can tell the two apart.
        if (p.packageName) row["packageName"] = *p.packageName;
        if (p.author) row["author"] = *p.author;
        if (p.version) row["version"] = *p.version;
        parts.push_back(row);
    }
    return ManifestText({{"name", m.name}, {"allowSelection", m.allowSelection}, {"parts", parts}});
}

// Reads straight into `m`, so a false return can leave it partly filled; use it only after true.
bool ParsePackageManifest(const std::string& text, PackageManifest* m, std::string* error) {
    error->clear();
    zep::Json root;
    if (!ParseManifest(text, &root, error)) return false;
    zep::JsonProblems problems;
    JsonObject f(&problems, root, "", zep::UnknownFields::kRefuse);
    ReadValues(f, &m->values);

    // This start value makes a manifest without the field mean zlib.
    std::string compression = "zlib";
    f.Text("compression", &compression);
    if (f.ok() && compression != "zlib" && compression != "none")
        f.FailField("compression", "is not \"zlib\" or \"none\" (found \"" + compression + "\")");
    m->compress = compression == "zlib";
    f.Flag("signed", &m->isSigned);
    f.Object("icon", [m](JsonObject& i) {
        std::string file;
        i.Text("file", &file, kRequired);
        i.Text("extension", &m->iconExtension);
        i.Integer("size", &m->iconSize);
        m->iconFile = file;
    });
    // Only a missing list is refused here; an empty one passes, unlike the parts of a
    // multi-package.
    if (f.ok() && !f.Has("files"))
        f.FailField("files", "is missing (a list of the files to carry)");
    f.Objects("files", [m](JsonObject& e) {
        FileEntry entry;
        ReadFile(e, &entry);
        m->files.push_back(entry);
    });
    f.Finish();
    *error = problems.error();
    return problems.ok();
}

bool ParseMultiManifest(const std::string& text, MultiManifest* m, std::string* error) {
    error->clear();
    zep::Json root;
    if (!ParseManifest(text, &root, error)) return false;
    zep::JsonProblems problems;
    JsonObject f(&problems, root, "", zep::UnknownFields::kRefuse);
    f.Text("name", &m->name);
    f.Flag("allowSelection", &m->allowSelection);
    const zep::Json* parts = f.Take("parts");
    // Both a missing and an empty list are refused, as is natural for a file made of parts. A
    // value that is no array at all goes on to Objects.
    if (f.ok() && (!parts || (parts->is_array() && parts->empty())))
        f.FailField("parts", "is missing (a list of the folders that hold the packages)");
    f.Objects("parts", [m](JsonObject& p) {
        MultiPart part;
        p.Text("folder", &part.folder, kRequired);
        p.Text("file", &part.file);
        p.Flag("selected", &part.selected);
        for (auto [key, field] :
             {std::pair{"packageName", &part.packageName}, std::pair{"author", &part.author},
              std::pair{"version", &part.version}}) {
            // Skipping an absent key leaves the optional unset, which means the value comes from
            // the part's own package. Assigning an empty text instead would lose that meaning.
            if (!p.Has(key)) continue;
            std::string value;
            p.Text(key, &value);
            *field = value;
        }
        m->parts.push_back(part);
    });
    f.Finish();
    *error = problems.error();
    return problems.ok();
}

}  // namespace zeptool
