// Console conventions of zeptool: exit statuses, error lines on standard error that name
// the file and the reason, and a progress bar that is drawn only on a terminal.
#ifndef ZEPTOOL_CONSOLE_H
#define ZEPTOOL_CONSOLE_H

#include <cstdint>
#include <string>
#include <vector>

#include "ProgressInfo.h"

class CBaseFile;
class CFile;

namespace zeptool {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Prints "zeptool: FILE: REASON" on standard error and returns kExitFailure.
int Fail(const std::string& file, const std::string& reason);
// The same line without changing any status (for one of several problems).
void Report(const std::string& file, const std::string& reason);

// A failure as a command reports it, kept for a face to show: the file it names (may be
// empty) and why.
struct Problem {
    std::string file;
    std::string reason;
};
using Problems = std::vector<Problem>;

// Reports each problem as Report does and returns kExitFailure.
int ReportAll(const Problems& problems);

// Whether standard output is a terminal (decided once).
bool StdoutIsTerminal();

// A one-line progress bar on standard output, drawn only when standard output is a
// terminal; otherwise it prints nothing at all. Lines printed through Print appear
// above the bar. The library calls DoingFile once per carried file it works on.
class ConsoleProgress : public CProgressInfo {
  public:
    // `total` is the number of steps (files) expected; `package` names files by their
    // place in the game folder.
    explicit ConsoleProgress(std::int64_t total, CBaseFile* package = nullptr);
    ~ConsoleProgress() override;
    ConsoleProgress(const ConsoleProgress&) = delete;
    ConsoleProgress& operator=(const ConsoleProgress&) = delete;

    void ProgressUpdated(std::int64_t done, std::int64_t total) override;
    void DoingFile(CFile* file) override;
    // Starts the next step, shown with `label`.
    void Step(const std::string& label);
    // Prints one line of normal output (with its line feed added).
    void Print(const std::string& line);
    // Removes the bar from the screen.
    void Finish();

  private:
    void Draw();
    void Clear();

    bool m_enabled;
    std::int64_t m_total;
    std::int64_t m_step = 0;
    std::int64_t m_done = 0;  // part of the current step, from ProgressUpdated
    std::int64_t m_stepTotal = 0;
    std::string m_label;
    bool m_drawn = false;
    CBaseFile* m_package;
};

}  // namespace zeptool

#endif
