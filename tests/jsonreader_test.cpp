// The typed JSON reader: where a broken text breaks, the path and kind of a wrong field,
// integer ranges, refused unknown fields, and the first problem kept.
#include "JsonReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "GameRecord.h"

namespace {

using zep::JsonObject;
using zep::UnknownFields;
constexpr JsonObject::Need kRequired = JsonObject::kRequired;

// Both errors are compared by their beginning: rfind(text, 0) looks at position 0 alone, so the
// parser's own wording after the place stays free to change.
TEST(JsonReader, ParseErrorsNameLineAndColumn) {
    zep::Json doc;
    std::string error;
    EXPECT_TRUE(zep::ParseJson("{\"a\": [1, 2]}", &doc, &error));
    EXPECT_FALSE(zep::ParseJson("{\n  \"a\": 1,,\n}", &doc, &error));
    EXPECT_EQ(error.rfind("line 2, column 10: ", 0), 0u) << error;

    // The record says so too, with its file.
    zep::GameRecord record;
    // The text is cut off after 12 characters, so the place named is column 13, one past the last
    // character.
    const zep::Status s = zep::ParseRecord("{\"format\":1,", "installed.json", &record);
    EXPECT_EQ(s.message().rfind("installed.json: it is not valid JSON (line 1, column 13: ", 0), 0u)
        << s.message();
}

// Runs one row at a time against a fresh document and problem store. The error is compared after
// the read, while values are checked inside the row's own lambda, where the target variable lives.
TEST(JsonReader, ProblemsNameTheFieldByItsPath) {
    const struct {
        const char* what;
        const char* text;
        UnknownFields unknown;
        std::function<void(JsonObject&)> read;
        std::string error;  // empty: read without a problem
    } cases[] = {
        {"missing", "{}", UnknownFields::kIgnore,
         [](JsonObject& o) {
             std::string s;
             o.Text("name", &s, kRequired);
         },
         "name is missing"},
        {"optional and absent", "{}", UnknownFields::kIgnore,
         [](JsonObject& o) {
             // Preset to 5 to show that an absent optional field leaves the target as it was.
             int n = 5;
             o.Integer("n", &n);
             EXPECT_EQ(n, 5);
         },
         ""},
        {"wrong kind", R"({"name": 7})", UnknownFields::kIgnore,
         [](JsonObject& o) {
             // The field is optional here, yet a value of the wrong kind is still a problem:
             // optional excuses absence, not a bad value.
             std::string s;
             o.Text("name", &s);
         },
         "name is not a text (found the number 7)"},
        {"int out of range", R"({"n": 2147483648})", UnknownFields::kIgnore,
         [](JsonObject& o) {
             // 2147483648 is one more than a 32-bit int holds; the range comes from the type of
             // the target.
             int n = 0;
             o.Integer("n", &n);
         },
         "n 2147483648 is out of range"},
        {"negative into unsigned", R"({"n": -1})", UnknownFields::kIgnore,
         [](JsonObject& o) {
             // Converted without a check, -1 would wrap round to the largest uint64_t.
             uint64_t n = 0;
             o.Integer("n", &n);
         },
         "n -1 is out of range"},
        {"largest unsigned", R"({"n": 18446744073709551615})", UnknownFields::kIgnore,
         [](JsonObject& o) {
             // This is 2^64 - 1. A signed 64-bit integer can't hold it and a double would round
             // it, so the value must stay an unsigned integer all the way.
             uint64_t n = 0;
             o.Integer("n", &n, kRequired);
             EXPECT_EQ(n, UINT64_MAX);
         },
         ""},
        {"nested lists", R"({"places": [{"layers": [{"crc": "0"}, {"crc": 1}]}]})",
         UnknownFields::kIgnore,
         [](JsonObject& o) {
             // Indexes count from zero and each level adds its part to the path. The first layer's
             // crc is the text "0" and passes; the second's is the number 1.
             o.Objects("places", [](JsonObject& p) {
                 p.Objects("layers", [](JsonObject& l) {
                     std::string crc;
                     l.Text("crc", &crc, kRequired);
                 });
             });
         },
         "places[0].layers[1].crc is not a text (found the number 1)"},
        {"element no object", R"({"list": [{}, 3]})", UnknownFields::kIgnore,
         [](JsonObject& o) { o.Objects("list", [](JsonObject&) {}); },
         "list[1] is not an object (found the number 3)"},
        {"unknown refused", R"({"a": 1, "nested": {"a": 1, "b": 2}})", UnknownFields::kRefuse,
         [](JsonObject& o) {
             int a = 0;
             o.Integer("a", &a);
             // The nested call names no policy of its own, so the refusal given to the root must
             // reach inner objects too. Both fields named a are read, which leaves b.
             o.Object("nested", [&a](JsonObject& n) { n.Integer("a", &a); });
         },
         "nested.b is an unknown field (misspelt?)"},
        {"unknown ignored", R"({"a": 1, "b": 2})", UnknownFields::kIgnore,
         [](JsonObject& o) {
             int a = 0;
             o.Integer("a", &a);
         },
         ""},
        {"first problem kept", R"({"a": "x", "b": "y"})", UnknownFields::kIgnore,
         [](JsonObject& o) {
             // Both reads fail. The problem of a, read first, must not be replaced by that of b.
             int n = 0;
             o.Integer("a", &n);
             o.Integer("b", &n);
         },
         "a is not a whole number (found a string)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zep::Json doc;
        std::string error;
        ASSERT_TRUE(zep::ParseJson(c.text, &doc, &error)) << error;
        zep::JsonProblems problems;
        // The path is empty, so messages start with the bare field name.
        JsonObject root(&problems, doc, "", c.unknown);
        c.read(root);
        // Comes after the row's reads, since which fields are unknown depends on which ones were
        // asked for.
        root.Finish();
        EXPECT_EQ(problems.error(), c.error);
    }
}

// The top object of a document may name its own fields ("record.nextId") while the
// elements of its lists keep their short paths.
TEST(JsonReader, TheTopObjectsNameIsOnItsOwnFieldsOnly) {
    const zep::Json doc = zep::Json::parse(R"({"packages": [{"id": "1"}]})");
    int n = 0;
    zep::JsonProblems own;
    JsonObject a(&own, doc, "", UnknownFields::kIgnore, "record");
    a.Integer("nextId", &n, kRequired);
    EXPECT_EQ(own.error(), "record.nextId is missing");
    // A second store is needed: the first keeps its first problem and would still answer
    // "record.nextId is missing".
    zep::JsonProblems element;
    JsonObject b(&element, doc, "", UnknownFields::kIgnore, "record");
    b.Objects("packages", [&n](JsonObject& p) { p.Integer("id", &n); });
    EXPECT_EQ(element.error(), "packages[0].id is not a whole number (found a string)");
}

}  // namespace

// Texts that are not UTF-8 go through a JSON document and back with every byte.
TEST(JsonReader, StoredTextsKeepEveryByte) {
    // A byte that is not part of valid UTF-8 is stored as \x01 and two upper-case hex digits, each
    // byte by itself, so the two bytes E9 80 become six characters. The literals are split because
    // a hex escape swallows all hex digits after it: "\x01C4" would be one escape.
    struct Case {
        std::string bytes, stored;
    } cases[] = {
        {"Scripts/a.xml", "Scripts/a.xml"},
        {"\xC3\x84rger.xml", "\xC3\x84rger.xml"},  // UTF-8 stays as it is
        {"\xC4rger.xml",
         "\x01"
         "C4rger.xml"},  // Windows-1252 "Ä"
        {"\xE9\x80",
         "\x01"
         "E9\x01"
         "80"},  // a cut-off sequence
        {"a\x01"
         "b",
         "a\x01"
         "01b"},  // the mark itself
        {"\xED\xA0\x80",
         "\x01"
         "ED\x01"
         "A0\x01"
         "80"},  // a surrogate is no UTF-8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(zep::JsonTextOf(c.bytes), c.stored);
        const std::string dumped = zep::Json(zep::JsonTextOf(c.bytes)).dump();
        zep::Json back;
        std::string error;
        ASSERT_TRUE(zep::ParseJson(dumped, &back, &error)) << error;
        // The mark must itself be marked for this to hold; otherwise a text that really contains
        // \x01 and two hex digits would come back as a single byte.
        EXPECT_EQ(zep::BytesOfJsonText(back.get<std::string>()), c.bytes);
    }
    // A text stored before, without marks, reads back as it is.
    EXPECT_EQ(zep::BytesOfJsonText("Scripts/\xC3\xA4.xml"), "Scripts/\xC3\xA4.xml");
}
