// Small text mechanisms the library uses in many places, written once: ASCII case folding
// (A-Z only, as the package formats compare names), turning "\" into "/", splitting a
// text into lines, and showing control bytes.
#ifndef ZEP_LIBRARY_TEXTUTIL_H
#define ZEP_LIBRARY_TEXTUTIL_H

#include <cstdio>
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

// NUL, the other C0 controls (0x01-0x1F) and DEL: bytes no name of a file may hold.
inline bool IsControlByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

inline bool HoldsControlByte(std::string_view text) {
    for (char c : text)
        if (IsControlByte(c)) return true;
    return false;
}

// A copy with every control byte written as "\xNN", so that a name is shown whole: a
// terminal or a C string would cut it at a NUL or act on the others.
inline std::string Escaped(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        if (!IsControlByte(c)) {
            shown += c;
            continue;
        }
        char code[5];
        snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned char>(c));
        shown += code;
    }
    return shown;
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
