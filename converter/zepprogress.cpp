/*
 * Turns done and total counts into five-percent steps and writes one character for each step newly
 * passed. DonePercent carries the bar's position from call to call until PrintDone fills the rest
 * and resets it.
 */
#include "zepprogress.h"

#include <cstdint>

namespace {
constexpr int kPercentPerMark = 5;
}

void MyProgress::ProgressUpdated(std::int64_t done, std::int64_t total) {
    if (total == 0) return;
    float quotient = static_cast<float>(done) / static_cast<float>(total);
    float exact = quotient * 100.0f;
    // More done than the total never draws past a full bar (and keeps the conversion
    // to int defined).
    int percent = exact >= 100.0f ? 100 : exact <= 0.0f ? 0 : static_cast<int>(exact);
    // From DonePercent 10, a percentage of 22 draws for 15 and 20, leaving 2 percent undrawn.
    while (percent - DonePercent >= kPercentPerMark) {
        DonePercent += kPercentPerMark;
        PrintType();
    }
}

void MyProgress::DoingFile(CFile*) {}

void MyProgress::PrintType() {
    if (ShowDigits && DonePercent % 10 == 0 && DonePercent >= 10 && DonePercent <= 100) {
        if (DonePercent == 100)
            fputc('0', m_out);
        else
            fprintf(m_out, "%1d", DonePercent / 10);
    } else {
        fputc('#', m_out);
    }
}

void MyProgress::PrintDone() {
    while (DonePercent <= 99) {
        DonePercent += kPercentPerMark;
        PrintType();
    }
    DonePercent = 0;
}
