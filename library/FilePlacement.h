// Writing a carried file to its place below the game folder: a file through the atomic
// writer, or an entry of a cat/dat archive for a place "archive::inner". The top layer:
// it sits above both the package and the archive (FilePlacement.cpp); installation uses it.
#ifndef ZEP_LIBRARY_FILEPLACEMENT_H
#define ZEP_LIBRARY_FILEPLACEMENT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "Compression.h"
#include "File.h"
#include "Platform.h"
#include "Status.h"
#include "XString.h"
#include "lists.h"

namespace zep {

// Writes `size` bytes to the place `name` in the open folder `folder`: a file through the
// atomic writer, or for "archive::inner" an entry added to that archive (made when
// missing; packed when the inner name calls for it). `shown` is the whole path, for
// messages; `refusedLink` tells whether it failed by refusing a symbolic link.
Status WritePlacedAt(platform::Native folder, const String& name, const String& shown,
                     const unsigned char* data, size_t size, bool followLinks, bool* refusedLink);

// Adds an entry of `size` bytes that `write` hands, piece by piece, to the sink it is
// given to the archive place `name` ("archive::inner") in the open folder `folder`, as
// WritePlacedAt adds bytes at hand, never holding them whole. When `write` fails or the
// bytes cannot be written, the archive stays as it was; a Corruption from `write` (damaged
// bytes) comes back as it is, other failures as WritePlacedAt's.
Status WriteStreamPlacedAt(platform::Native folder, const String& name, const String& shown,
                           uint64_t size, const std::function<Status(const ByteSink& out)>& write,
                           bool followLinks, bool* refusedLink);

// Gives the package's fake-patch cat files the next free patch numbers of the game folder
// whose path starts `prefix`, and the first fake-patch dat file each number in turn.
void NumberFakePatches(CLinkList<CFile>& files, const String& prefix);

}  // namespace zep

#endif  // ZEP_LIBRARY_FILEPLACEMENT_H
