/*
 * Carries out the byte-wise work of a text class built on std::string. Equality and IsIn ignore
 * the case of A-Z, while the other searches and the token calls match bytes exactly. TokenRange
 * settles the bounds for both range forms of GetToken, SplitToken sizes its array with NumToken,
 * and the text-separator GetToken walks its pieces with GetNextPos. Methods returning a reference
 * change the text in place; those returning a String leave it alone, except FindReplace, which
 * does both.
 */
#include "XString.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "TextUtil.h"

namespace {

// Normalised token range: from clamped to 1, to == -1 meaning "no upper bound"
// (INT_MAX). Returns false when the range selects nothing.
bool TokenRange(int& from, int& to) {
    if (from < 1) from = 1;
    if (to == -1) {
        to = INT_MAX;
        return true;
    }
    // from is clamped before this test, so (-3, 2) becomes (1, 2) and selects two tokens, while
    // (0, 0) becomes (1, 0) and selects none.
    return to >= 1 && to >= from;
}

}  // namespace

String::String(std::int64_t n) {
    FromInt(n);
}

String& String::operator=(const std::string& s) {
    std::string::operator=(s);
    return *this;
}

String& String::operator=(const char* s) {
    std::string::operator=(s ? s : "");
    return *this;
}

String& String::operator=(char c) {
    assign(1, c);
    return *this;
}

bool String::operator==(const String& other) const {
    return zep::EqualsFolded(*this, other);
}

bool String::operator==(const std::string& other) const {
    return zep::EqualsFolded(*this, other);
}

// A null pointer compares as the empty text. The C text ends at its first NUL, so a String holding
// a NUL byte never equals one here.
bool String::operator==(const char* other) const {
    return zep::EqualsFolded(*this, other ? other : "");
}

String String::operator+(const String& other) const {
    String r(*this);
    r.append(other);
    return r;
}

String String::operator+(const std::string& other) const {
    String r(*this);
    r.append(other);
    return r;
}

String String::operator+(const char* other) const {
    String r(*this);
    // std::string::append must not be given a null pointer; null joins as nothing.
    if (other) r.append(other);
    return r;
}

String String::operator+(char c) const {
    String r(*this);
    r.push_back(c);
    return r;
}

// The cast selects the 64-bit overload; without it this operator would call itself endlessly.
String String::operator+(int n) const {
    return *this + static_cast<std::int64_t>(n);
}

String String::operator+(std::int64_t n) const {
    String r(*this);
    r.append(std::to_string(n));
    return r;
}

String operator+(const char* a, const String& b) {
    String r(a);
    r.append(b);
    return r;
}

String& String::operator+=(const String& other) {
    append(other);
    return *this;
}

String& String::operator+=(const std::string& other) {
    append(other);
    return *this;
}

String& String::operator+=(const char* other) {
    if (other) append(other);
    return *this;
}

String& String::operator+=(char c) {
    push_back(c);
    return *this;
}

String& String::operator+=(int n) {
    return *this += static_cast<std::int64_t>(n);
}

String& String::operator+=(std::int64_t n) {
    append(std::to_string(n));
    return *this;
}

std::int64_t String::ToLong() const {
    // strtoll clamps to its limits instead of overflowing; long long is 64 bits everywhere.
    return std::strtoll(c_str(), nullptr, 10);
}

// Narrows by clamping, since a bare cast would wrap: "3000000000" gives 2147483647, not
// -1294967296.
int String::ToInt() const {
    std::int64_t v = ToLong();
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// strtof takes its decimal point from the current C locale. Text after the number is ignored, and
// text without a number gives 0.
float String::ToFloat() const {
    return std::strtof(c_str(), nullptr);
}

String& String::FromInt(std::int64_t n) {
    assign(std::to_string(n));
    return *this;
}

String String::Number(std::int64_t n) {
    return String(n);
}

String& String::ToUpper() {
    for (char& c : *this) c = zep::AsciiUpper(c);
    return *this;
}

String& String::ToLower() {
    for (char& c : *this) c = zep::AsciiLower(c);
    return *this;
}

String String::upper() const {
    String r(*this);
    return r.ToUpper();
}

String String::lower() const {
    String r(*this);
    return r.ToLower();
}

// With "abcdef", n = -2 becomes 4 and gives "abcd"; n = -6 becomes 0 and gives an empty text; n =
// 10 gives the whole text.
String String::Left(std::int64_t n) const {
    const std::int64_t len = static_cast<std::int64_t>(size());
    if (n < 0) n += len;
    if (n <= 0) return String();
    if (n >= len) return *this;
    return String(data(), static_cast<size_type>(n));
}

String String::Right(std::uint64_t n) const {
    if (n >= size()) return *this;
    return String(data() + size() - n, n);
}

String String::Remove(char c) const {
    String r(*this);
    return r.RemoveChar(c);
}

String& String::RemoveChar(char c) {
    erase(std::remove(begin(), end(), c), end());
    return *this;
}

// This string is the text searched and the argument is what is looked for, despite how the call
// reads.
bool String::IsIn(const String& needle) const {
    if (needle.empty()) return !empty();
    auto it = std::search(begin(), end(), needle.begin(), needle.end(),
                          [](char a, char b) { return zep::AsciiLower(a) == zep::AsciiLower(b); });
    return it != end();
}

bool String::IsIn(const char* needle) const {
    return IsIn(String(needle));
}

int String::FindPos(const String& needle, int start) const {
    if (needle.empty() || start < 0 || static_cast<size_type>(start) > size()) return -1;
    size_type p = find(needle, static_cast<size_type>(start));
    // Positions beyond INT_MAX cannot be reported; texts are never that long.
    if (p == npos || p > static_cast<size_type>(INT_MAX)) return -1;
    return static_cast<int>(p);
}

// Absence is reported as size(), not npos, so the range form of GetToken can use the result
// directly as the end of its last piece.
std::uint64_t String::GetNextPos(const char* sep, std::uint64_t start) const {
    if (!sep || !*sep || start >= size()) return size();
    size_type p = find(sep, start);
    return p == npos ? size() : p;
}

// This string stays unread-only until the final assign, so `what` or `with` may refer to this same
// string.
String String::FindReplace(const String& what, const String& with) {
    if (what.empty()) return *this;

    // The text is rebuilt in one pass: `out` holds everything before the
    // search position's region, `in` is the untouched rest of the original.
    // When the replacement cannot itself contain `what`, a match may start
    // inside the text just inserted and run into the rest; such matches are
    // looked for in a small window (inserted text + |what|-1 following bytes).
    // Every replacement consumes at least one byte of the original, so this
    // always ends.
    const bool resume_after = with.find(what) != npos;
    const std::string& in = *this;
    std::string out;
    out.reserve(size());
    size_type i = 0;               // next unread byte of `in`
    size_type inserted_at = npos;  // start of the last insertion in `out`
    while (true) {
        if (!resume_after && inserted_at != npos) {
            const size_type tail = out.size() - inserted_at;
            std::string window = out.substr(inserted_at);
            // A match starting on the last inserted byte needs at most this many more bytes;
            // append takes fewer near the end of the text.
            window.append(in, i, what.size() - 1);
            size_type k = window.find(what);
            // Example: "a///b" with "//" -> "/" first gives out "a/" and i = 3. The window "//"
            // matches at k = 0, so one more byte is consumed, and the result is "a/b". With an
            // empty `with`, tail is 0 and this never holds: removing "ab" from "aabb" leaves "ab".
            if (k != npos && k < tail) {
                // Match straddles the inserted text and the rest.
                const size_type from_in = what.size() - (tail - k);
                out.resize(inserted_at + k);
                i += from_in;
                inserted_at = out.size();
                out.append(with);
                continue;
            }
        }
        size_type p = in.find(what, i);
        if (p == npos) break;
        out.append(in, i, p - i);
        inserted_at = out.size();
        out.append(with);
        i = p + what.size();
    }
    out.append(in, i, npos);
    assign(std::move(out));
    return *this;
}

String String::FindReplace(const char* what, const char* with) {
    return FindReplace(String(what), String(with));
}

String String::FindReplace(const char* what, const String& with) {
    return FindReplace(String(what), with);
}

// Numbers below 1 must stop here: the range form would clamp 0 to 1 and read -1 as "up to the last
// token".
String String::GetToken(int num, char sep) const {
    if (num < 1) return String();
    return GetToken(num, num, sep);
}

String String::GetToken(int from, int to, char sep) const {
    String result;
    if (!TokenRange(from, to)) return result;
    const size_type len = size();
    const char* s = data();
    size_type pos = 0;
    int number = 0;
    while (true) {
        while (pos < len && s[pos] == sep) ++pos;
        if (pos >= len) break;
        size_type end = pos;
        while (end < len && s[end] != sep) ++end;
        ++number;
        if (number >= from) {
            // Tokens are never empty here, so an empty result means none was added yet. ",,a,,b,"
            // with range 1 to -1 gives "a,b".
            if (!result.empty()) result.push_back(sep);
            result.append(s + pos, end - pos);
        }
        if (number >= to) break;
        pos = end;
    }
    return result;
}

// Counts each step from separator to token, so a run of separators counts once. SplitToken depends
// on this matching its own scan.
int String::NumToken(char sep) const {
    int n = 0;
    bool in_token = false;
    for (char c : *this) {
        if (c == sep) {
            in_token = false;
        } else if (!in_token) {
            in_token = true;
            ++n;
        }
    }
    return n;
}

String* String::SplitToken(char sep, int* count) const {
    const int n = NumToken(sep);
    if (count) *count = n;
    if (n == 0) return nullptr;
    String* parts = new (std::nothrow) String[n];
    if (!parts) {
        if (count) *count = 0;
        return nullptr;
    }
    const size_type len = size();
    const char* s = data();
    size_type pos = 0;
    // Needs no end-of-text exit: NumToken found n runs by the same rule, so each pass lands on a
    // token.
    for (int k = 0; k < n; ++k) {
        while (pos < len && s[pos] == sep) ++pos;
        size_type end = pos;
        while (end < len && s[end] != sep) ++end;
        parts[k].assign(s + pos, end - pos);
        pos = end;
    }
    return parts;
}

String String::GetToken(const char* sep, int from, int to) const {
    String result;
    if (empty() || !TokenRange(from, to)) return result;
    const size_type seplen = sep ? std::strlen(sep) : 0;
    size_type pos = 0;
    // With a null or empty separator this is size(), so the whole text is token 1 and the loop
    // ends before sep is used.
    size_type end = GetNextPos(sep, 0);
    for (int number = 1;; ++number) {
        if (number >= from) {
            if (!result.empty()) result.append(sep, seplen);
            result.append(*this, pos, end - pos);
        }
        // A separator at the very end still yields one last empty piece: for "a;;" cut at ";;",
        // pos and end both become 3.
        if (number >= to || end >= size()) break;
        pos = end + seplen;
        end = GetNextPos(sep, pos);
    }
    return result;
}

int String::NumToken(const char* sep) const {
    if (empty()) return 0;
    if (!sep || !*sep) return 1;
    const size_type seplen = std::strlen(sep);
    int n = 1;
    // Stepping over the whole separator prevents overlaps: "aaa" cut at "aa" counts 2 pieces, an
    // empty one and "a".
    for (size_type p = find(sep, 0); p != npos; p = find(sep, p + seplen)) {
        if (n == INT_MAX) break;
        ++n;
    }
    return n;
}
