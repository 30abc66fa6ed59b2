// Manifest texts and package bytes. Package texts are bytes in whatever encoding their
// author used, a manifest is UTF-8: when one text of a package is not UTF-8, every text
// is written as Latin-1 and the manifest says so ("encoding": "latin1"), so that create
// gives back the same bytes.
#ifndef ZEPTOOL_MANIFESTENCODING_H
#define ZEPTOOL_MANIFESTENCODING_H

#include <string>

#include "JsonReader.h"

namespace zeptool {

// The text of a manifest with `body` as its fields, "encoding" first when needed.
std::string ManifestText(zep::Json body);

// Takes "encoding" out of a parsed manifest and, for "latin1", turns every text back
// into the bytes it stands for. False with the reason when it names no known encoding or
// a text has characters Latin-1 lacks.
bool ApplyEncoding(zep::Json* root, std::string* error);

}  // namespace zeptool

#endif
