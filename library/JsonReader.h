// Typed reading of JSON documents that people or other programs wrote: the game folder's
// record and zeptool's manifests. A parse error names its line and column; a field of the
// wrong kind, missing or out of range is named by its path ("places[3].layers[0].crc is
// not a whole number"). The first problem is kept and every later read does nothing, so a
// caller reads on without checking each field and asks once at the end.
#ifndef ZEP_LIBRARY_JSONREADER_H
#define ZEP_LIBRARY_JSONREADER_H

#include <cstddef>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

namespace zep {

// Keys keep the order of the text, so "the first unknown field" is the first one written.
using Json = nlohmann::ordered_json;

// Parses `text`; on a syntax error returns false and sets `error` to the parser's words
// with the place ("line 3, column 7: syntax error while parsing object key...").
bool ParseJson(const std::string& text, Json* out, std::string* error);

// "a string", "the number 3", "an array"...: what was found where something else belongs.
std::string DescribeJson(const Json& value);

// "list[3]".
std::string IndexPath(const std::string& list, size_t i);

// Text kept whole in a JSON string although it may not be UTF-8 (names from packages made
// under an 8-bit code page). Valid UTF-8 is stored as it is; each byte that is no part of
// valid UTF-8, and each U+0001, becomes U+0001 and the byte's two upper-case hex digits
// ("\u0001C4" for 0xC4). Names the path rule allows hold no control byte, so texts stored
// before read back the same.
std::string JsonTextOf(const std::string& bytes);
// The bytes that JsonTextOf stored as `text`.
std::string BytesOfJsonText(const std::string& text);

// The integer `value` holds when it is one that `Int` holds; false otherwise.
template <class Int>
bool JsonInteger(const Json& value, Int* out) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<unsigned long long>();
        if (!std::in_range<Int>(n)) return false;
        *out = static_cast<Int>(n);
        return true;
    }
    if (!value.is_number_integer()) return false;
    const auto n = value.get<long long>();
    if (!std::in_range<Int>(n)) return false;
    *out = static_cast<Int>(n);
    return true;
}

// The first problem of one reading, shared by the objects read in it.
class JsonProblems {
  public:
    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    // Keeps the message unless a problem is kept already.
    void Fail(std::string message) {
        if (ok()) m_error = std::move(message);
    }

  private:
    std::string m_error;
};

// Whether fields nobody read are a problem: a misspelt key in a hand-written file would
// otherwise be dropped without a word.
enum class UnknownFields { kIgnore, kRefuse };

// Reads the fields of one JSON object at a path. A field read as required and absent is
// "missing"; an optional one leaves the output as it was.
class JsonObject {
  public:
    enum Need { kOptional, kRequired };

    // `path` names the object in messages; `name` (for the document's top object only)
    // names its own fields ("record.format") while its lists' elements stay "packages[2]".
    JsonObject(JsonProblems* problems, const Json& value, std::string path,
               UnknownFields unknown = UnknownFields::kIgnore, std::string name = "");

    bool ok() const { return m_problems->ok(); }
    bool IsObject() const { return m_value.is_object(); }
    const std::string& Path() const { return m_path; }
    // The path of a field in messages.
    std::string Where(const std::string& key) const;
    void Fail(std::string message) { m_problems->Fail(std::move(message)); }
    // A problem with the field `key`: "<path of key> <what>".
    void FailField(const std::string& key, const std::string& what) {
        Fail(Where(key) + " " + what);
    }

    // The field's value, or null when it is absent (or this is no object, or a problem is
    // kept). The field counts as read.
    const Json* Take(const std::string& key, Need need = kOptional);
    bool Has(const std::string& key);

    void Text(const std::string& key, std::string* out, Need need = kOptional);
    void Flag(const std::string& key, bool* out, Need need = kOptional);
    // An integer that `Int` holds.
    template <class Int>
    void Integer(const std::string& key, Int* out, Need need = kOptional) {
        const Json* v = IntegerField(key, need);
        if (v && !JsonInteger(*v, out)) FailField(key, v->dump() + " is out of range");
    }
    // The array field; null when it is absent or no array (a problem then).
    const Json* Array(const std::string& key, Need need = kOptional);

    // Reads the object field `key` with `each(JsonObject&)`; null counts as absent.
    template <class Each>
    void Object(const std::string& key, Each each, Need need = kOptional) {
        const Json* v = Take(key, need);
        if (!v || v->is_null()) return;
        JsonObject child(m_problems, *v, ListPath(key), m_unknown);
        if (!child.IsObject()) return;
        each(child);
        child.Finish();
    }

    // Reads each element of the array `key` as an object with `each(JsonObject&)`, in
    // order, until a problem is kept; elements are named "key[i]" and refuse unknown
    // fields when this object does.
    template <class Each>
    void Objects(const std::string& key, Each each, Need need = kOptional) {
        const Json* list = Array(key, need);
        for (size_t i = 0; list && i < list->size() && ok(); ++i) {
            JsonObject element(m_problems, (*list)[i], IndexPath(ListPath(key), i), m_unknown);
            if (!element.IsObject()) break;
            each(element);
            element.Finish();
        }
    }

    // With UnknownFields::kRefuse, makes the first field nobody read a problem. Objects()
    // calls it for each element; the caller calls it for the objects it made.
    void Finish();

  private:
    // The field when it is an integer; null (a problem when it is something else).
    const Json* IntegerField(const std::string& key, Need need);
    std::string ListPath(const std::string& key) const;
    void Wrong(const std::string& key, const char* wanted, const Json& found);

    JsonProblems* m_problems;
    const Json& m_value;
    std::string m_path;
    std::string m_name;
    UnknownFields m_unknown;
    std::set<std::string> m_read;
};

}  // namespace zep

#endif  // ZEP_LIBRARY_JSONREADER_H
