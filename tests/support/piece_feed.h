// A text that arrives piece by piece, on the caller's own thread: each request for more
// makes `piece` more bytes known. Bytes not known yet are filled with 0xA5 until they
// arrive, so a walk that looks past what it was given sees junk, not the real text.
#ifndef ZEP_TESTS_SUPPORT_PIECE_FEED_H
#define ZEP_TESTS_SUPPORT_PIECE_FEED_H

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "OldFormat.h"

namespace zeptest {

class PieceFeed final : public TextFeed {
  public:
    // `failAt` >= 0: decoding "fails" once that many bytes are known.
    PieceFeed(const std::string& text, std::int64_t piece, std::int64_t failAt = -1)
        : source_(text),
          buffer_(text.size() + 1, static_cast<char>(0xA5)),
          piece_(piece),
          failAt_(failAt) {}

    char* Text() { return buffer_.data(); }

    std::int64_t More(const char* pos, std::int64_t known) override {
        const std::int64_t offset = static_cast<std::int64_t>(pos - buffer_.data());
        std::int64_t want = std::max(known_, offset + known) + piece_;
        want = std::min(want, End());
        if (want > known_) {
            memcpy(buffer_.data() + known_, source_.data() + known_,
                   static_cast<size_t>(want - known_));
            known_ = want;
        }
        return known_ - offset;
    }
    bool Complete() override {
        if (failAt_ >= 0) return false;
        More(buffer_.data(), known_);
        return true;
    }

  private:
    std::int64_t End() const {
        const std::int64_t total = static_cast<std::int64_t>(source_.size());
        return failAt_ >= 0 ? std::min(failAt_, total) : total;
    }

    std::string source_;
    std::vector<char> buffer_;
    std::int64_t piece_;
    std::int64_t failAt_;
    std::int64_t known_ = 0;
};

}  // namespace zeptest

#endif
