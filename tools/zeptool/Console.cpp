/*
 * Writes error lines to standard error and keeps a one-line progress bar on standard output. Step
 * and ProgressUpdated store their numbers in the members and call Draw, which rebuilds the whole
 * line from them. Print takes the bar away, writes its line and draws again. A new step sets the
 * partial counts back to zero, so ProgressUpdated counts towards whichever step was started last.
 */
#include "Console.h"

#include <cinttypes>
#include <cstdio>

#include "File.h"
#include "Platform.h"

namespace zeptool {

int Fail(const std::string& file, const std::string& reason) {
    Report(file, reason);
    return kExitFailure;
}

void Report(const std::string& file, const std::string& reason) {
    // Sends buffered normal output first, so that the error line comes after it when both streams
    // share a terminal.
    fflush(stdout);
    if (file.empty())
        fprintf(stderr, "zeptool: %s\n", reason.c_str());
    else
        fprintf(stderr, "zeptool: %s: %s\n", file.c_str(), reason.c_str());
}

int ReportAll(const Problems& problems) {
    for (const Problem& p : problems) Report(p.file, p.reason);
    return kExitFailure;
}

bool StdoutIsTerminal() {
    static const bool terminal = zep::platform::IsTerminal(zep::platform::StdStream::kOut);
    return terminal;
}

ConsoleProgress::ConsoleProgress(std::int64_t total, CBaseFile* package)
    : m_enabled(StdoutIsTerminal()), m_total(total), m_package(package) {}

ConsoleProgress::~ConsoleProgress() {
    Finish();
}

void ConsoleProgress::ProgressUpdated(std::int64_t done, std::int64_t total) {
    m_done = done;
    m_stepTotal = total;
    Draw();
}

void ConsoleProgress::DoingFile(CFile* file) {
    Step(file ? std::string(file->GetNameDirectory(m_package)) : std::string());
}

void ConsoleProgress::Step(const std::string& label) {
    ++m_step;
    m_done = 0;
    m_stepTotal = 0;
    m_label = label;
    Draw();
}

void ConsoleProgress::Print(const std::string& line) {
    Clear();
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    Draw();
}

void ConsoleProgress::Finish() {
    Clear();
    fflush(stdout);
}

void ConsoleProgress::Clear() {
    // With no bar on the screen the escape sequence is not sent, which keeps redirected output
    // plain.
    if (!m_drawn) return;
    fputs("\r\033[K", stdout);
    m_drawn = false;
}

void ConsoleProgress::Draw() {
    if (!m_enabled) return;
    std::string label = m_label;
    if (label.size() > 40) label = "..." + label.substr(label.size() - 37);
    if (m_total <= 0) {
        // The amount of work is not known up front: show a count instead of a bar.
        if (m_step == 0) return;
        fprintf(stdout, "\r\033[K[%" PRId64 "] %s", m_step, label.c_str());
        fflush(stdout);
        m_drawn = true;
        return;
    }
    constexpr int kWidth = 30;
    // Steps finished so far, plus the finished part of the current one.
    double done = m_step > 0 ? static_cast<double>(m_step - 1) : 0.0;
    // With m_total 10, step 3 and half of that step done, done is 2.5, the fraction 0.25 and 7 of
    // the 30 places are filled.
    if (m_stepTotal > 0) done += static_cast<double>(m_done) / static_cast<double>(m_stepTotal);
    double fraction = done / static_cast<double>(m_total);
    // More steps than m_total would push filled past kWidth and make the length of the dotted part
    // negative before its cast.
    if (fraction > 1.0) fraction = 1.0;
    const int filled = static_cast<int>(fraction * kWidth);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    fprintf(stdout, "\r\033[K[%s] %" PRId64 "/%" PRId64 " %s", bar.c_str(), m_step, m_total,
            label.c_str());
    fflush(stdout);
    m_drawn = true;
}

}  // namespace zeptool
