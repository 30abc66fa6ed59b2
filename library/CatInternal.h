// What the two sources of CCatFile (reading in CatFile.cpp, changing in CatWriter.cpp)
// share: the index that finds entries by name and remembers their index lines, and the
// wording of places in messages.
#ifndef ZEP_LIBRARY_CATINTERNAL_H
#define ZEP_LIBRARY_CATINTERNAL_H

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "IOUtil.h"
#include "KeyIndex.h"
#include "Status.h"
#include "TextUtil.h"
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

// Calls each(name, size, line number) for every entry line of an unscrambled index text:
// the first line names the index file itself, empty lines and lines with fewer than two
// space-separated tokens are skipped. False as soon as `each` returns false.
template <class F>
bool ForEachIndexEntry(std::string_view text, F each);

// Holds an advisory lock (flock) on an archive's data file for one operation: shared
// while reading, exclusive while changing, so that two programs never interleave their
// changes and a reader never sees half of one. Released when destroyed.
class ArchiveLock {
  public:
    enum class Mode { kShared, kExclusive };
    // How long a second writer waits for the first before it gives up.
    static constexpr int kWaitSeconds = 30;

    // Opens the data file `name` in the open folder `folder` (an exclusive lock creates it
    // when missing) and waits for the lock; messages name it `datPath`. The data file
    // itself is never opened through a symbolic link unless `followLinks`; the failure then
    // names it.
    Status Acquire(platform::Native folder, const std::string& name, const std::string& datPath,
                   Mode mode, bool followLinks);
    // The locked data file, open for reading (shared) or reading and writing.
    platform::Native fd() const { return m_fd.get(); }

  private:
    platform::File m_fd;
};

inline String Quoted(const String& name) {
    return "'" + zep::Escaped(name) + "'";
}

inline String Range(std::int64_t size, std::int64_t offset) {
    return "size " + String(size) + " at offset " + String(offset);
}

// a + b without overflowing; an index may hold any number.
inline std::int64_t AddClamped(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

template <class F>
bool ForEachIndexEntry(std::string_view text, F each) {
    bool first = true;
    bool going = true;
    ForEachLine(text, [&](std::string_view raw, int number) {
        if (raw.empty() || !going) return;
        if (first) {
            first = false;
            return;
        }
        const String line(raw.data(), raw.size());
        const int tokens = line.NumToken(' ');
        if (tokens < 2) return;
        going =
            each(line.GetToken(1, tokens - 1, ' '), line.GetToken(tokens, ' ').ToLong(), number);
    });
    return going;
}

}  // namespace cat
}  // namespace zep

#endif  // ZEP_LIBRARY_CATINTERNAL_H
