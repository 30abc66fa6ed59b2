// The manifests of `unpack` and `create`: package.json describes one package (its values
// and where each carried file lies in the folder), multi.json a multi-package (its values
// and the folders of its parts).
//
// A manifest is read into plain records first, every field checked and named on error,
// so that nothing is built or written from a manifest with a mistake in it.
#ifndef ZEPTOOL_MANIFEST_H
#define ZEPTOOL_MANIFEST_H

#include <optional>
#include <string>
#include <vector>

#include "PackageJson.h"

class CZepFile;
class CMultiZepFile;

namespace zeptool {

constexpr const char kPackageManifest[] = "package.json";
constexpr const char kMultiManifest[] = "multi.json";

struct PackageManifest {
    PackageValues values;
    bool compress = true;   // zlib for the carried data, or none
    bool isSigned = false;  // shown only: the package works it out from its contents
    std::optional<std::string> iconFile;
    std::string iconExtension;
    long long iconSize = 0;  // shown only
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

// Manifest texts: the package's JSON (PackageJson.h) with the manifest's own fields, in
// the encoding ManifestEncoding.h picks.
std::string PackageManifestText(const PackageManifest& manifest);
std::string MultiManifestText(const MultiManifest& manifest);

// Reads a manifest. On a mistake returns false with `error` naming the line (bad JSON)
// or the field ("files[2].type is missing").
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

}  // namespace zeptool

#endif
