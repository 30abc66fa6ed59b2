// What the two sources of CCatFile (reading in CatFile.cpp, changing in CatWriter.cpp)
// share: the index that finds entries by name and remembers their index lines, and the
// wording of places in messages.
#ifndef ZEP_LIBRARY_CATINTERNAL_H
#define ZEP_LIBRARY_CATINTERNAL_H

#include <climits>
#include <string>
#include <unordered_map>

#include "KeyIndex.h"
#include "XString.h"

struct SInCatFile;

namespace zep {

// The name an entry is found by: its stored name with every "\" turned into "/".
String CatEntryKey(const SInCatFile* entry);

struct CatIndex {
    CKeyIndex<SInCatFile, CatEntryKey> byName;
    // The line of the index file each entry was read from, for messages.
    std::unordered_map<const SInCatFile*, int> lines;
};

namespace cat {

inline String Quoted(const String& name) {
    return "'" + name + "'";
}

inline String Range(long size, long offset) {
    return "size " + String(size) + " at offset " + String(offset);
}

// a + b without overflowing; an index may hold any number.
inline long AddClamped(long a, long b) {
    long r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? LONG_MAX : LONG_MIN;
    return r;
}

}  // namespace cat
}  // namespace zep

#endif  // ZEP_LIBRARY_CATINTERNAL_H
