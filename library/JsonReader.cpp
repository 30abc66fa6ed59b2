/*
 * Turns JSON text into typed fields and words whatever is wrong with it. ParseJson builds the
 * document, and JsonObject then reads one object of it: the typed readers go through Take, which
 * notes the key as read, and report a wrong kind through Wrong and FailField to the JsonProblems
 * shared by the whole reading. Once a problem is kept there, Take returns null and later reads
 * leave their outputs alone. Finish compares the noted keys with those present, so it has to come
 * after the last read. JsonTextOf and BytesOfJsonText are a separate pair that carries arbitrary
 * bytes through JSON strings.
 */
#include "JsonReader.h"

#include "Platform.h"

namespace zep {

namespace {

// Marks a byte of a stored text that is no part of valid UTF-8.
constexpr char32_t kByteMark = 0x01;

// Where a JSON text stops being JSON, as the parser says it ("line 3, column 7: ...").
class SyntaxErrorFinder : public nlohmann::json_sax<Json> {
  public:
    std::string message;
    // The value callbacks return true so that the parse goes on to the error; what they are given
    // is not kept.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        message = ex.what();
        // "[json.exception.parse_error.101] parse error at line 3, column 7: ..."
        const size_t bracket = message.find("] ");
        if (message.rfind("[json.exception", 0) == 0 && bracket != std::string::npos)
            message.erase(0, bracket + 2);
        const std::string at = "parse error at ";
        if (message.rfind(at, 0) == 0) message.erase(0, at.size());
        return false;
    }
};

}  // namespace

std::string JsonTextOf(const std::string& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t at = 0; at < bytes.size();) {
        char32_t point = 0;
        const size_t n = platform::DecodeUtf8(bytes, at, &point);
        // The mark is escaped although it is valid UTF-8. Left alone, a mark followed by the text
        // "41" would read back as the single byte 0x41.
        if (n > 0 && point != kByteMark) {
            out.append(bytes, at, n);
            at += n;
            continue;
        }
        // The cast keeps bytes from 0x80 up positive for the shifts and table lookups. Only one
        // byte is consumed, so decoding tries again at the very next one.
        const auto byte = static_cast<unsigned char>(bytes[at++]);
        out += static_cast<char>(kByteMark);
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
    return out;
}

std::string BytesOfJsonText(const std::string& text) {
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    std::string out;
    for (size_t at = 0; at < text.size(); ++at) {
        // A mark without two upper-case hex digits after it is copied as it stands. With "C4"
        // after it, the byte is 12 * 16 + 4 = 196, or 0xC4.
        if (text[at] == static_cast<char>(kByteMark) && at + 2 < text.size() &&
            digit(text[at + 1]) >= 0 && digit(text[at + 2]) >= 0) {
            out += static_cast<char>(digit(text[at + 1]) * 16 + digit(text[at + 2]));
            at += 2;
        } else {
            out += text[at];
        }
    }
    return out;
}

bool ParseJson(const std::string& text, Json* out, std::string* error) {
    *out = Json::parse(text, nullptr, false);
    // With exceptions turned off, a failed parse yields a discarded value, which is also what
    // `out` holds when this returns false.
    if (!out->is_discarded()) return true;
    // The parse without exceptions tells only that it failed; a second pass tells where.
    SyntaxErrorFinder finder;
    Json::sax_parse(text, &finder);
    *error = finder.message.empty() ? "not valid JSON" : finder.message;
    return false;
}

std::string DescribeJson(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return "a string";
        case Json::value_t::boolean:
            return value.get<bool>() ? "true" : "false";
        case Json::value_t::null:
            return "null";
        case Json::value_t::object:
            return "an object";
        case Json::value_t::array:
            return "an array";
        default:
            return "the number " + value.dump();
    }
}

std::string IndexPath(const std::string& list, size_t i) {
    return list + "[" + std::to_string(i) + "]";
}

// Only a reference to `value` is kept, so the document must outlive this object. A value that is
// no object is reported here, and the type checks in Take and Finish keep them from treating it as
// one.
JsonObject::JsonObject(JsonProblems* problems, const Json& value, std::string path,
                       UnknownFields unknown, std::string name)
    : m_problems(problems),
      m_value(value),
      m_path(std::move(path)),
      m_name(std::move(name)),
      m_unknown(unknown) {
    if (!value.is_object())
        Fail((m_path.empty() ? std::string("the top level") : m_path) +
             " is not an object (found " + DescribeJson(value) + ")");
}

// With the name "record" and an empty path, the field "format" is told as "record.format", while
// ListPath leaves the name out and gives "packages" for a list.
std::string JsonObject::Where(const std::string& key) const {
    const std::string& self = m_name.empty() ? m_path : m_name;
    return self.empty() ? key : self + "." + key;
}

std::string JsonObject::ListPath(const std::string& key) const {
    return m_path.empty() ? key : m_path + "." + key;
}

const Json* JsonObject::Take(const std::string& key, Need need) {
    // Noted before any check, so a field that is absent or of the wrong kind still counts as read.
    m_read.insert(key);
    if (!ok() || !m_value.is_object()) return nullptr;
    auto it = m_value.find(key);
    if (it != m_value.end()) return &*it;
    if (need == kRequired) FailField(key, "is missing");
    return nullptr;
}

// Asking marks the field as read, so Finish will not call it unknown. A field holding null is
// present; after a kept problem the answer is false.
bool JsonObject::Has(const std::string& key) {
    return Take(key) != nullptr;
}

void JsonObject::Wrong(const std::string& key, const char* wanted, const Json& found) {
    FailField(key, std::string("is not ") + wanted + " (found " + DescribeJson(found) + ")");
}

void JsonObject::Text(const std::string& key, std::string* out, Need need) {
    const Json* v = Take(key, need);
    if (!v) return;
    if (!v->is_string()) return Wrong(key, "a text", *v);
    *out = v->get<std::string>();
}

void JsonObject::Flag(const std::string& key, bool* out, Need need) {
    const Json* v = Take(key, need);
    if (!v) return;
    if (!v->is_boolean()) return Wrong(key, "a true/false value", *v);
    *out = v->get<bool>();
}

const Json* JsonObject::IntegerField(const std::string& key, Need need) {
    const Json* v = Take(key, need);
    // This accepts signed and unsigned integers alike but not 3.0, which is stored as a
    // floating-point number. Whether the value fits is checked by Integer().
    if (v && !v->is_number_integer()) {
        Wrong(key, "a whole number", *v);
        return nullptr;
    }
    return v;
}

const Json* JsonObject::Array(const std::string& key, Need need) {
    const Json* v = Take(key, need);
    // Null for a wrong kind as well as for an absent field lets Objects() skip its loop without a
    // check of its own.
    if (v && !v->is_array()) {
        Wrong(key, "a list", *v);
        return nullptr;
    }
    return v;
}

void JsonObject::Finish() {
    if (m_unknown != UnknownFields::kRefuse || !ok() || !m_value.is_object()) return;
    // Returning at the first unread key reports just that one: if only "name" was read and the
    // text holds "nmae", the message names "nmae".
    for (auto it = m_value.begin(); it != m_value.end(); ++it)
        if (!m_read.count(it.key())) return FailField(it.key(), "is an unknown field (misspelt?)");
}

}  // namespace zep
