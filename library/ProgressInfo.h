#ifndef ZEP_PROGRESSINFO_H
#define ZEP_PROGRESSINFO_H

#include <cstdint>

class CFile;

// Callback that long library operations (compressing, writing, reading, extracting,
// installing) accept as an optional argument. The library never prints; a front end
// implements this to show progress.
class CProgressInfo {
  public:
    virtual ~CProgressInfo() = default;
    // How much of the current file is done, in bytes of its data. The library reports
    // (size, size) once a carried file's data is compressed or decompressed whole
    // (CFile::CompressData, CFile::UncompressData), so a file's step can be shown finished.
    virtual void ProgressUpdated(std::int64_t done, std::int64_t total) = 0;
    // Work is starting on the given carried file (not the icon): the next step.
    virtual void DoingFile(CFile* file) = 0;
};

#endif
