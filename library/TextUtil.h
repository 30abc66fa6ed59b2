// Small text mechanisms the library uses in many places, written once: ASCII case folding
// (A-Z only, as the package formats compare names), turning "\" into "/", and splitting a
// text into lines.
#ifndef ZEP_LIBRARY_TEXTUTIL_H
#define ZEP_LIBRARY_TEXTUTIL_H

#include <string>
#include <string_view>

namespace zep {

inline char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

inline char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// A copy with A-Z turned into a-z; every other byte as it is.
inline std::string FoldAscii(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) c = AsciiLower(c);
    return folded;
}

inline bool EqualsFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

// Packages made on other systems separate folders with "\"; the library works with "/".
template <class Text>
Text ToForwardSlashes(Text path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

// Calls each(line, number) for every line of `text`, numbered from 1. Lines end at LF,
// which is not part of the line; a CR before it is kept. A final LF starts no further line.
template <class F>
void ForEachLine(std::string_view text, F each) {
    size_t start = 0;
    int number = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        each(text.substr(start, end - start), ++number);
        start = end + 1;
    }
}

}  // namespace zep

#endif  // ZEP_LIBRARY_TEXTUTIL_H
