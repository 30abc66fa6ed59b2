// String: the library's text type.
//
// A std::string with byte-oriented extras: case-insensitive equality (only
// A-Z fold), 1-based tokens split by a separator byte or a separator text,
// search and replace, case conversion and number conversion. It adds no state,
// so a String is usable wherever a std::string is expected.
//
// Two token rules exist:
//  - char separator: a token is a maximal run of non-separator bytes, so
//    leading, trailing and repeated separators never yield empty tokens;
//  - text separator: the text is cut at every occurrence of the separator
//    (left to right, no overlap) and empty pieces count.
#ifndef ZEP_LIBRARY_XSTRING_H
#define ZEP_LIBRARY_XSTRING_H

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

class String : public std::string {
  public:
    String() = default;
    String(const String&) = default;
    String(String&&) noexcept = default;
    String(const std::string& s) : std::string(s) {}
    String(std::string&& s) noexcept : std::string(std::move(s)) {}
    // A null pointer gives an empty text.
    String(const char* s) : std::string(s ? s : "") {}
    String(const char* s, size_type n) : std::string(s, n) {}
    String(char c) : std::string(1, c) {}
    // Decimal form of the number.
    String(std::int64_t n);
    // Other integer types (int, unsigned, size_t, ...) take the decimal form too;
    // this keeps `String s = 0;` unambiguous.
    template <std::integral I>
    requires(!std::same_as<I, char> && !std::same_as<I, bool> && !std::same_as<I, std::int64_t>)
        String(I n)
        : std::string(std::to_string(n)) {}

    ~String() = default;

    String& operator=(const String&) = default;
    String& operator=(String&&) noexcept = default;
    String& operator=(const std::string& s);
    // A null pointer gives an empty text.
    String& operator=(const char* s);
    String& operator=(char c);
    // Integers assign their decimal form.
    template <std::integral I>
    requires(!std::same_as<I, char> && !std::same_as<I, bool>) String& operator=(I n) {
        return *this = String(n);
    }

    // Case-insensitive equality (A-Z fold to a-z; other bytes compare as is).
    bool operator==(const String& other) const;
    bool operator==(const std::string& other) const;
    bool operator==(const char* other) const;
    bool operator!=(const String& other) const { return !(*this == other); }
    bool operator!=(const std::string& other) const { return !(*this == other); }
    bool operator!=(const char* other) const { return !(*this == other); }
    friend bool operator==(const char* a, const String& b) { return b == a; }
    friend bool operator!=(const char* a, const String& b) { return !(b == a); }
    friend bool operator==(const std::string& a, const String& b) { return b == a; }
    friend bool operator!=(const std::string& a, const String& b) { return !(b == a); }

    // Joining; this string is unchanged. Integers join in decimal form,
    // a char joins as its byte.
    String operator+(const String& other) const;
    String operator+(const std::string& other) const;
    String operator+(const char* other) const;
    String operator+(char c) const;
    String operator+(int n) const;
    String operator+(std::int64_t n) const;
    template <std::integral I>
    requires(!std::same_as<I, char> && !std::same_as<I, bool> && !std::same_as<I, int> &&
             !std::same_as<I, std::int64_t>) String
    operator+(I n) const {
        return *this + String(n);
    }
    friend String operator+(const char* a, const String& b);

    String& operator+=(const String& other);
    String& operator+=(const std::string& other);
    String& operator+=(const char* other);
    String& operator+=(char c);
    String& operator+=(int n);
    String& operator+=(std::int64_t n);
    template <std::integral I>
    requires(!std::same_as<I, char> && !std::same_as<I, bool> && !std::same_as<I, int> &&
             !std::same_as<I, std::int64_t>) String&
    operator+=(I n) {
        return *this += String(n);
    }

    // Numbers. ToInt/ToLong read the leading decimal integer (white space,
    // optional sign, digits); 0 when there is none. Out-of-range values are
    // clamped to the type's limits.
    int ToInt() const;
    std::int64_t ToLong() const;
    float ToFloat() const;
    bool ToBool() const { return ToInt() != 0; }
    // Replaces the text with the decimal form of n.
    String& FromInt(std::int64_t n);
    static String Number(std::int64_t n);

    // Case conversion of A-Z / a-z only.
    String& ToUpper();
    String& ToLower();
    String upper() const;
    String lower() const;

    // First n bytes; a negative n counts back from the end.
    String Left(std::int64_t n) const;
    // Last n bytes.
    String Right(std::uint64_t n) const;
    // Copy without any byte c.
    String Remove(char c) const;
    // Drops every byte c from this string.
    String& RemoveChar(char c);

    // Case-insensitive containment; an empty needle is found in any non-empty text.
    bool IsIn(const String& needle) const;
    bool IsIn(const char* needle) const;
    // Exact search at or after start; -1 when absent, for an empty needle or a
    // start out of range.
    int FindPos(const String& needle, int start) const;
    // Exact search of sep at or after start; length() when absent or sep is empty.
    std::uint64_t GetNextPos(const char* sep, std::uint64_t start) const;

    // Replaces every exact occurrence of what by with in this string and returns
    // a copy of the result. After a replacement the search resumes where the
    // replacement was put (so "//" -> "/" collapses runs), unless with contains
    // what, in which case it resumes after the inserted text. An empty what
    // changes nothing.
    String FindReplace(const String& what, const String& with);
    String FindReplace(const char* what, const char* with);
    String FindReplace(const char* what, const String& with);

    // Char-separator tokens (1-based).
    // Token number `num`; empty when out of range.
    String GetToken(int num, char sep) const;
    // Tokens from..to joined by one sep; to == -1 means up to the last token.
    String GetToken(int from, int to, char sep) const;
    int NumToken(char sep) const;
    // Array of all tokens, allocated with new[]; the caller releases it with
    // delete[]. *count (when given) receives the number of elements. Returns
    // null when there are no tokens (or no memory for them; *count is then 0).
    String* SplitToken(char sep, int* count) const;

    // Text-separator tokens (1-based); to == -1 means up to the last token.
    String GetToken(const char* sep, int from, int to) const;
    int NumToken(const char* sep) const;
};

#endif  // ZEP_LIBRARY_XSTRING_H
