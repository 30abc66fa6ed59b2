#ifndef ZEP_PROGRESSINFO_H
#define ZEP_PROGRESSINFO_H

class CFile;

// Callback that long library operations (compressing, writing, reading, extracting,
// installing) accept as an optional argument. The library never prints; a front end
// implements this to show progress.
class CProgressInfo {
  public:
    virtual ~CProgressInfo() = default;
    // Work done so far and the total amount of work, in the same unit.
    virtual void ProgressUpdated(long done, long total) = 0;
    // Work is starting on the given carried file.
    virtual void DoingFile(CFile* file) = 0;
};

#endif
