#ifndef ZEP_CONVERTER_CONVERTPIPELINE_H
#define ZEP_CONVERTER_CONVERTPIPELINE_H

// The conversion after decoding: the walk over the text (OldFormat.h), compression of
// the carried files on the worker pool as the walk adds them, and the written package.

#include <cstdint>
#include <cstdio>
#include <string>

#include "MultiZepFile.h"
#include "OldFormat.h"
#include "XString.h"

// Writes the entry's package into `scratch` (an empty stream open for writing and
// reading) to learn its exact size, and keeps the bytes written as the entry's data, so
// the multi-package writer stores them as they are instead of writing the package a
// second time; the package's own copies of its carried data are then released. False,
// with the entry unchanged, when the package cannot be written or its bytes cannot be
// read back: a size that was never confirmed would make a file that does not read back.
bool MeasureEntry(SMultiZepFile* entry, FILE* scratch);

// The whole conversion after decoding: walk the text, compress every carried file with
// a progress bar, write `outPath`. Prints to `out`. Returns the exit status: 1 after a
// conversion that was written, 0 for a malformed multi-package or a failed write.
// Carried files are compressed on the worker pool as the walk adds them. When the package
// cannot be written, `why` (if given) gets the writer's reason, which is printed too.
int ConvertDecodedText(char* text, std::int64_t length, const String& outPath, FILE* out,
                       std::string* why = nullptr);

// The same for a text still being decoded: `text` is where `feed` puts it. The walk runs
// as the text arrives and its lines are held back until the feed reports the text
// complete; then "< (Done)" and everything ConvertDecodedText prints follow. When the
// text never completes, "\t(Error)" is printed instead, nothing of the walk, and 0 is
// returned. `feed` (and the text) must outlive the call.
int ConvertArrivingText(char* text, TextFeed* feed, const String& outPath, FILE* out);

#endif
