#ifndef ZEP_CONVERTER_ZEPPROGRESS_H
#define ZEP_CONVERTER_ZEPPROGRESS_H

#include <cstdint>
#include <cstdio>

#include "ProgressInfo.h"

// Console progress bar: one mark per five percent, twenty marks for a whole task.
// Marks are written without line feeds; the caller prints what surrounds the bar.
class MyProgress : public CProgressInfo {
  public:
    explicit MyProgress(FILE* out = stdout) : m_out(out) {}

    // Draws the marks for the percentage of done over total reached since the last call.
    void ProgressUpdated(std::int64_t done, std::int64_t total) override;
    void DoingFile(CFile* file) override;

    // Draws the mark for the current DonePercent: a digit for every tenth percent when
    // ShowDigits is on, '#' otherwise.
    void PrintType();
    // Draws the marks still missing up to 100 percent and starts the next task at 0.
    void PrintDone();

    int GetShowDigits() const { return ShowDigits; }
    int GetDonePercent() const { return DonePercent; }
    void SetShowDigits(int on) { ShowDigits = on; }
    void SetDonePercent(int percent) { DonePercent = percent; }

    int ShowDigits = 0;
    int DonePercent = 0;

  private:
    FILE* m_out;
};

#endif
