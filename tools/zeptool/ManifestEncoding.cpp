/*
 * Carries texts between raw package bytes and the UTF-8 that JSON needs, in both directions.
 * ManifestText checks all string values and, if one is not UTF-8, converts every one from Latin-1
 * and marks the manifest; ApplyEncoding reads the mark, removes it and converts back. The round
 * trip loses nothing because each byte has exactly one Latin-1 character. Both share ForEachText,
 * which visits values but not object keys.
 */
#include "ManifestEncoding.h"

namespace zeptool {

using json = zep::Json;

namespace {

// Takes the length from the lead byte, then checks each following byte. A Latin-1 E9 at the end of
// a text announces two more bytes, finds none and gives false.
bool IsUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t more = 0;
        unsigned min = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            more = 1, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, min = 0x10000;
        } else {
            return false;
        }
        // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three
        // following bytes. C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9. C0 80 gives 0, which is below
        // the minimum 0x80 and so overlong.
        unsigned code = c & (0x3F >> more);
        for (size_t k = 1; k <= more; ++k) {
            if (i + k >= s.size()) return false;
            const auto next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past Unicode are not UTF-8.
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}

std::string Latin1ToUtf8(const std::string& s) {
    std::string out;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // The top two bits go into the first byte and the low six into the second: E9 becomes
            // C3 A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// False when a character has no Latin-1 byte. The text is valid UTF-8 (the JSON parser
// has checked it).
bool Utf8ToLatin1(const std::string& s, std::string* out) {
    out->clear();
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            *out += s[i];
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size()) {
            *out +=
                static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(s[++i]) & 0x3F));
        } else {
            // Only the lead bytes C2 and C3 lead to U+0080 to U+00FF; others start characters
            // above that range.
            return false;
        }
    }
    return true;
}

// `each` gets a reference to the stored text, so it can rewrite it in place.
template <class F>
void ForEachText(json& value, F each) {
    if (value.is_string()) {
        each(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (auto& element : value) ForEachText(element, each);
    }
}

bool AllUtf8(json& value) {
    bool ok = true;
    ForEachText(value, [&ok](std::string& s) { ok = ok && IsUtf8(s); });
    return ok;
}

}  // namespace

std::string ManifestText(json body) {
    json out;
    if (!AllUtf8(body)) {
        // Texts that were valid UTF-8 are converted too, since the reader undoes all of them
        // alike: C3 A9 is written as C3 83 C2 A9 and comes back as C3 A9.
        ForEachText(body, [](std::string& s) { s = Latin1ToUtf8(s); });
        out["encoding"] = "latin1";
    }
    out.update(body);
    return out.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

bool ApplyEncoding(zep::Json* root, std::string* error) {
    // A root that is no object is let through, to be judged by the code that reads the fields.
    if (!root->is_object()) return true;
    auto it = root->find("encoding");
    if (it == root->end()) return true;
    if (!it->is_string() || (*it != "latin1" && *it != "utf-8")) {
        *error = "encoding is not \"utf-8\" or \"latin1\" (found " + it->dump() + ")";
        return false;
    }
    // Worked out before the erase, which makes `it` invalid.
    const bool latin1 = *it == "latin1";
    root->erase(it);
    if (!latin1) return true;
    std::string bad;
    ForEachText(*root, [&bad](std::string& s) {
        std::string bytes;
        if (!Utf8ToLatin1(s, &bytes)) {
            // The first text that fails is kept for the message. The walk goes on and converts
            // others, so after a false return the root is a mixture and must not be used.
            if (bad.empty()) bad = s;
            return;
        }
        s = bytes;
    });
    if (bad.empty()) return true;
    *error = "\"" + bad + "\" has characters that Latin-1 lacks, but \"encoding\" is \"latin1\"";
    return false;
}

}  // namespace zeptool
