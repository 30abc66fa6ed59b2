// The platform layer's name conversion, the same on every system so that it can be tested
// anywhere: UTF-8 paths to the UTF-16 that Windows file calls take.
#include <string>
#include <string_view>

#include "Platform.h"

namespace zep::platform {

namespace {

// Windows-1252 in 0x80-0x9F; the five bytes it leaves free keep their own value, as
// Windows' own conversion gives them.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

// The code point of the valid UTF-8 sequence at `at` and its length, or a length of 0
// when none starts there (a stray byte, an overlong form, a surrogate, past U+10FFFF or
// cut short).
size_t DecodeUtf8(const std::string& s, size_t at, char32_t* point) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        *point = lead;
        return 1;
    }
    size_t n = 0;
    char32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() - at < n) return 0;
    char32_t c = lead & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *point = c;
    return n;
}

std::u16string Utf16Of(const std::string& bytes) {
    std::u16string wide;
    wide.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        char32_t c = 0;
        const size_t n = DecodeUtf8(bytes, at, &c);
        if (n == 0) {
            const auto b = static_cast<unsigned char>(bytes[at++]);
            wide += b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : static_cast<char16_t>(b);
            continue;
        }
        at += n;
        if (c < 0x10000) {
            wide += static_cast<char16_t>(c);
        } else {
            c -= 0x10000;
            wide += static_cast<char16_t>(0xD800 + (c >> 10));
            wide += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        }
    }
    return wide;
}

std::string WindowsNameRefusal(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return "is not the name of a file";
    if (name.find(':') != std::string::npos)
        return "holds ':', which Windows takes for a drive or a data stream";
    if (name.find_first_of("/\\<>\"|?*") != std::string::npos)
        return "holds a character that Windows does not allow in names";
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20)
            return "holds a control character, which Windows does not allow in names";
    if (name.back() == '.' || name.back() == ' ')
        return "ends in a dot or a blank, which Windows drops";
    // A device name counts with any extension and with blanks before it ("Con .xml"), in
    // UTF-8 or in an 8-bit code page alike.
    std::string base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    std::u16string wide = Utf16Of(base);
    for (char16_t& c : wide)
        c = c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
    // COM and LPT take a digit from 1 to 9, and Windows counts the superscripts 1, 2 and 3
    // as digits too.
    const std::u16string_view numbered = u"123456789\u00B9\u00B2\u00B3";
    bool device = wide.size() == 4 && (wide.starts_with(u"COM") || wide.starts_with(u"LPT")) &&
                  numbered.find(wide[3]) != std::u16string_view::npos;
    for (const char16_t* reserved : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"})
        device = device || wide == reserved;
    return device ? "is a device name on Windows, not a file" : std::string();
}

}  // namespace zep::platform
