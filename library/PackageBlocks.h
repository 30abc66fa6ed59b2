// A carried file's zlib block inflated piece by piece, never held whole: the package's data
// layer (PackageData.cpp) gives these to extraction and installation.
#ifndef ZEP_LIBRARY_PACKAGEBLOCKS_H
#define ZEP_LIBRARY_PACKAGEBLOCKS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "Compression.h"
#include "File.h"
#include "Status.h"
#include "XString.h"

namespace zep {

class AtomicFileWriter;
class Bytes;

// Whether an entry is written by inflating its block piece by piece, never held whole:
// zlib data that decodes to more than format::kStreamAbove, its block held in memory or
// placed in the package file by the reader.
bool InflatesInPieces(const CFile* file);

// Inflates such an entry's block, the one it holds or else the one at its place in the open
// package file `package`, piece by piece onto `out`: at most `stated` bytes, the count
// going to `produced`. Corruption when the block is damaged or produces more; IOError when
// it cannot be read or `out` refuses a piece.
Status InflateOnto(const CFile* file, FILE* package, uint64_t stated, const ByteSink& out,
                   uint64_t* produced);

// Inflates such an entry's block as InflateOnto does, and fails unless it decodes to exactly
// `stated` bytes: the files list states the size, so fewer bytes are damage too (Corruption).
Status InflateExactly(const CFile* file, FILE* package, uint64_t stated, const ByteSink& out);

// Inflates such an entry's block as InflateOnto does (InflateExactly with `exact`) into the
// writer's temporary and commits it: the whole file appears, or nothing does. Failures name
// `path`. `crc`, when given, gets the CRC-64 (LZMA's) of the bytes written.
Status InflateInto(const CFile* file, FILE* package, uint64_t stated, bool exact,
                   AtomicFileWriter* writer, const String& path, uint64_t* crc = nullptr);

// The first `n` bytes such an entry decodes to (from its block as InflateInto reads it).
Status InflateHeadOf(const CFile* file, FILE* package, uint64_t stated, size_t n, Bytes* head);

}  // namespace zep

#endif  // ZEP_LIBRARY_PACKAGEBLOCKS_H
