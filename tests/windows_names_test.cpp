// Names as Windows takes them, checked on every system: the UTF-16 form of UTF-8 paths and
// of bytes in an 8-bit code page, and places that are one file where case is ignored.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Platform.h"
#include "SafeWrite.h"
#include "TextUtil.h"
#include "test_system.h"

namespace {

TEST(WindowsNames, Utf8BecomesUtf16AndOtherBytesAreTakenAsWindows1252) {
    struct Case {
        std::string bytes;
        std::u16string wide;
    } cases[] = {
        {"", u""},
        {"Scripts/a.xml", u"Scripts/a.xml"},
        {"\xC3\x9C"
         "bung-\xE6\x97\xA5\xE6\x9C\xAC",
         u"\u00DCbung-\u65E5\u672C"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair
        // Latin-1 / Windows-1252 bytes, alone and beside valid UTF-8.
        {"caf\xE9", u"caf\u00E9"},
        {"\x80\x81\x9F\xA0\xFF", u"\u20AC\u0081\u0178\u00A0\u00FF"},
        {"\xC3\x9C/\xDC", u"\u00DC/\u00DC"},
        // Not UTF-8: an overlong form, a UTF-16 surrogate, past U+10FFFF, cut short.
        {"\xC0\xAF", u"\u00C0\u00AF"},
        {"\xED\xA0\x80", u"\u00ED\u00A0\u20AC"},
        {"\xF4\x90\x80\x80", u"\u00F4\u0090\u20AC\u20AC"},
        {"a\xE6\x97", u"a\u00E6\u2014"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(zep::Escaped(c.bytes));
        EXPECT_EQ(zep::platform::Utf16Of(c.bytes), c.wide);
    }
}

TEST(WindowsNames, FindsThePlacesThatDifferOnlyInCaseFromAnEarlierOne) {
    struct Case {
        std::vector<std::string> places;
        bool found;
        size_t first, second;
    } cases[] = {
        {{"Scripts/a.xml", "Scripts/b.xml", "Maps/a.xml"}, false, 0, 0},
        {{"Scripts/a.xml", "Scripts/a.xml"}, false, 0, 0},  // the same place twice
        {{"Scripts/a.xml", "Scripts\\a.xml"}, false, 0, 0},
        {{"x", "Scripts/a.xml", "b", "scripts/A.XML"}, true, 1, 3},
        {{"a", "b", "B", "A"}, true, 1, 2},
        {{"\xC3\x9C"
          "bung.txt",
          "\xC3\xBC"
          "bung.txt"},
         true,
         0,
         1},                                             // Ü and ü
        {{"\xD0\xB4.txt", "\xD0\x94.txt"}, true, 0, 1},  // Cyrillic д and Д
        {{"\xC5\x81.txt", "\xC5\x82.txt"}, true, 0, 1},  // Ł and ł
        {{"\xC3\x9C.txt", "\xDC.txt"}, true, 0, 1},      // Ü in UTF-8 and in Windows-1252
        {{"\xC3\x9F", "SS"}, false, 0, 0},               // ß has no one-letter capital
        {{"i", "\xC4\xB1"}, false, 0, 0},                // nor the dotless i
        // Inside an archive only the archive's path ignores case.
        {{"Data/01.cat::a.txt", "data/01.CAT::a.txt"}, true, 0, 1},
        {{"01.cat::a.txt", "01.cat::A.txt"}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(zep::Escaped(c.places.back()));
        const std::vector<zep::CaseCollision> found = zep::FindCaseCollisions(c.places);
        EXPECT_EQ(!found.empty(), c.found);
        size_t first = 0, second = 0;
        if (!found.empty()) {
            first = found.front().first;
            second = found.front().later;
        }
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
    }
    // Every later place is found, each with the earliest place of its file.
    std::vector<std::pair<size_t, size_t>> all;
    for (const zep::CaseCollision& c : zep::FindCaseCollisions({"a", "b", "B", "A", "a"}))
        all.emplace_back(c.first, c.later);
    EXPECT_EQ(all, (std::vector<std::pair<size_t, size_t>>{{1, 2}, {0, 3}}));
}

// Names Windows cannot hold as written, each with its reason; the others pass.
TEST(WindowsNames, DeviceNamesStreamsAndDroppedEndsAreRefusedWithTheirReason) {
    struct Case {
        const char* name;
        const char* reason;  // a part of the reason; empty when the name is held
    } cases[] = {
        {"a.xml", ""},
        {"CONSOLE.txt", ""},
        {"COM0", ""},
        {"LPT10.txt", ""},
        {".hidden", ""},
        {"con", "device"},
        {"Con .xml", "device"},
        {"nul.tar.gz", "device"},
        {"COM9", "device"},
        {"lpt1.txt", "device"},
        {"CONOUT$", "device"},
        {"a:b", "':'"},
        {"a.xml.", "dot or a blank"},
        {"a.xml ", "dot or a blank"},
        {"a<b", "character"},
        {"a|b", "character"},
        {"a\\b", "character"},
        {"..", "not the name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string why = zep::platform::WindowsNameRefusal(c.name);
        if (*c.reason == '\0')
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }

    // Every character Windows forbids, and every control byte, anywhere in a name.
    std::vector<std::string> forbidden;
    for (const char c : std::string("<>:\"/\\|?*")) forbidden.push_back(std::string(1, c));
    for (int c = 0; c < 0x20; ++c) forbidden.push_back(std::string(1, static_cast<char>(c)));
    for (const std::string& c : forbidden)
        for (const std::string& name : {c + "a.xml", "a" + c + "b.xml", "a.xml" + c}) {
            SCOPED_TRACE(zep::Escaped(name));
            EXPECT_NE(zep::platform::WindowsNameRefusal(name), "");
        }

    // Every device name, in any case, alone, with extensions and with blanks before one;
    // COM and LPT with the superscript digits too, in UTF-8 and in Windows-1252.
    std::vector<std::string> devices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* port : {"COM", "LPT"}) {
        for (char digit = '1'; digit <= '9'; ++digit)
            devices.push_back(port + std::string(1, digit));
        for (const char* superscript : {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3", "\xB9", "\xB2", "\xB3"})
            devices.push_back(port + std::string(superscript));
    }
    const auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return s;
    };
    for (const std::string& device : devices) {
        std::string mixed = lower(device);
        mixed[0] = device[0];
        for (const std::string& base : {device, lower(device), mixed})
            for (const char* tail : {"", ".txt", ".tar.gz", " .xml", "  .x"}) {
                const std::string name = base + tail;
                SCOPED_TRACE(zep::Escaped(name));
                EXPECT_NE(zep::platform::WindowsNameRefusal(name).find("device"),
                          std::string::npos);
            }
        // The same letters as part of a longer name are a file.
        for (const std::string& name : {device + "X", "X" + device, device + "_.txt"}) {
            SCOPED_TRACE(zep::Escaped(name));
            EXPECT_EQ(zep::platform::WindowsNameRefusal(name), "");
        }
    }
    // A place is refused by the first part the system refuses, quoted; on other systems
    // every part is held.
    const std::string place = zep::PlaceRefusal("Scripts/aux.xml/a.xml");
    if (zeptest::kWindows)
        EXPECT_EQ(place, "'aux.xml' is a device name on Windows, not a file");
    else
        EXPECT_EQ(place, "");
    EXPECT_EQ(zep::PlaceRefusal("data/01.cat::CON"), "");
}

}  // namespace
