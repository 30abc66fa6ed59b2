// The old-format walk driven on in-memory text: the line readers, the directive table,
// the file blocks with their layouts, and the multi-package directives.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ConvertPipeline.h"
#include "MultiZepFile.h"
#include "OldFormat.h"
#include "PlatformStreams.h"
#include "ZepFile.h"
#include "piece_feed.h"
#include "test_util.h"

namespace {

using namespace std::string_literals;

// Runs the walk over a copy of `text` held in a buffer of exactly its size, so that the
// sanitizers see any read past its end, and captures what the walk prints.
class Walk {
  public:
    // Builds the state and runs the whole walk at once, so a test only inspects results
    // afterwards. An empty text is handed over as a null pointer with length 0, because data() of
    // an empty vector may or may not be null.
    explicit Walk(const std::string& text) : buffer_(text.begin(), text.end()) {
        state_ =
            std::make_unique<WalkState>(buffer_.empty() ? nullptr : buffer_.data(),
                                        static_cast<std::int64_t>(buffer_.size()), out_.stream());
        ok_ = WalkText(*state_);
    }
    // Drops the state while the buffer and the writer it was given still exist. The member order
    // would give the same result; the reset states the dependency outright.
    ~Walk() { state_.reset(); }

    bool ok() const { return ok_; }
    WalkState& state() { return *state_; }
    // The package the walk was filling when it ended. After a "-- Start New Script --" line that
    // is the package of a multi-package entry, no longer the one the walk began with.
    CZepFile& package() { return *state_->Current; }
    std::string printed() {
        std::string text;
        EXPECT_TRUE(out_.Contents(&text));
        return text;
    }
    // A carried file the test expects to exist; a missing one fails the test (and an empty
    // entry stands in, so that the checks after it fail instead of crashing).
    CFile& file(int index = 0) {
        // A further miss replaces the empty entry, so a reference returned for an earlier miss is
        // valid only until then.
        if (CFile* f = package().GetFiles()->Get(index)) return *f;
        ADD_FAILURE() << "no carried file " << index;
        missing_ = std::make_unique<CFile>();
        return *missing_;
    }
    // Passes the length explicitly, so data with NUL bytes is compared in full instead of stopping
    // at the first one.
    static std::string Data(const CFile& f) {
        return std::string(reinterpret_cast<const char*>(f.GetData()), f.GetDataSize());
    }

  private:
    // The state holds a pointer into this buffer and writes to the stream of out_, so both are
    // declared before it and the buffer must not be resized after construction.
    std::vector<char> buffer_;
    zep::platform::MemoryWriter out_;
    std::unique_ptr<WalkState> state_;
    std::unique_ptr<CFile> missing_;
    bool ok_ = false;
};

// ---- Line readers ----

struct LineCase {
    std::string text;
    std::vector<std::string> lines;  // every line the reader returns, in order
};

// For "one\ntwo\n" the first call returns the address 4 bytes on with 4 bytes left, and the second
// returns "two" with 0 left. In "a\n\0hidden" the second line starts at the NUL, so the reader
// gives one empty line and then ends the text.
TEST(ReadNextLine, SplitsAtLineFeedsAndStopsAtNulOrEnd) {
    const LineCase cases[] = {
        {"one\ntwo\n", {"one", "two"}},
        {"one\ntwo", {"one", "two"}},          // last line without a line feed
        {"cr\r\nkept\r", {"cr\r", "kept\r"}},  // carriage returns stay
        {"\n\nx", {"", "", "x"}},              // empty lines are lines
        {"before\0after\nmore"s, {"before"}},  // NUL ends the whole text
        {"a\n\0hidden"s, {"a", ""}},
        {std::string("x", 1), {"x"}},
    };
    for (const LineCase& c : cases) {
        std::vector<char> buffer(c.text.begin(), c.text.end());
        char* pos = buffer.data();
        std::int64_t left = static_cast<std::int64_t>(buffer.size());
        std::vector<std::string> got;
        String line;
        // Both conditions are needed: the reader may report the end through a null position, and a
        // non-null position with no bytes left must not be read again.
        while (pos && left >= 1) {
            char* next = ReadNextLine(pos, &left, &line);
            got.push_back(line);
            // Position and bytes left keep describing the same remaining text.
            if (next) {
                EXPECT_EQ(next + left, buffer.data() + buffer.size()) << c.text;
            }
            pos = next;
        }
        EXPECT_EQ(got, c.lines) << c.text;
        // This also holds for the rows with a NUL: the reader writes off the bytes behind it
        // instead of leaving them counted as unread.
        EXPECT_EQ(left, 0) << c.text;
    }
}

// With nothing to read, the reader must clear the old content of the line, or a caller would
// handle "stale" as text. A null position with 3 bytes claimed sets the count to 0, so a loop that
// watches only the count stops as well.
TEST(ReadNextLine, NothingLeftGivesNoLine) {
    char text[] = "abc";
    std::int64_t left = 0;
    String line = "stale";
    EXPECT_EQ(ReadNextLine(text, &left, &line), nullptr);
    EXPECT_TRUE(line.empty());
    left = 3;
    EXPECT_EQ(ReadNextLine(nullptr, &left, &line), nullptr);
    EXPECT_EQ(left, 0);
}

// Spaces around a line are kept and each line gets one line feed. The marker line is consumed but
// not collected, so the returned position is the "n" of "next" and the count left is the 5 bytes
// of "next\n".
TEST(LineByLineRead, CollectsLinesUpToTheMarkerInAnyCase) {
    std::string src = "a\n b \n-- END OF SCRIPT --\nnext\n";
    std::vector<char> buffer(src.begin(), src.end());
    std::int64_t left = static_cast<std::int64_t>(buffer.size());
    String text;
    char* pos = LineByLineRead(buffer.data(), &left, "-- End of Script --", &text);
    EXPECT_EQ(text, String("a\n b \n"));
    ASSERT_NE(pos, nullptr);
    EXPECT_EQ(std::string(pos, left), "next\n");
}

// The unfinished last line also gets a line feed, so 3 bytes of input become 4 bytes of text.
// Anything that compares sizes with the source has to allow for this.
TEST(LineByLineRead, WithoutMarkerTakesTheRest) {
    std::string src = "a\nb";
    std::vector<char> buffer(src.begin(), src.end());
    std::int64_t left = static_cast<std::int64_t>(buffer.size());
    String text;
    LineByLineRead(buffer.data(), &left, "-- End of Script --", &text);
    EXPECT_EQ(text, String("a\nb\n"));
    EXPECT_EQ(left, 0);
}

// The line reader keeps the carriage return, so the line is one character longer than the marker
// and does not match. The section then runs on to the end of the text, taking the marker line in
// as content.
TEST(LineByLineRead, MarkerWithTrailingCarriageReturnIsNotTheMarker) {
    std::string src = "a\n-- End of Map --\r\nb\n";
    std::vector<char> buffer(src.begin(), src.end());
    std::int64_t left = static_cast<std::int64_t>(buffer.size());
    String text;
    LineByLineRead(buffer.data(), &left, "-- End of Map --", &text);
    EXPECT_EQ(text, String("a\n-- End of Map --\r\nb\n"));
}

// ---- Directives ----

struct DirectiveCase {
    std::string text;
    std::string printed;
    std::function<void(Walk&)> check;
};

// The rows also fix cases that are easy to break. The author is printed as "A|B" but stored as
// "AB". Game versions 0 and 1 swap, 3 stays, and the non-number "new" gives 1 just as 0 does. Only
// lower-case <br> becomes a line feed in a description. "Name:Glued" sets nothing, as no space
// follows the colon.
TEST(Directives, TableSetsAndPrints) {
    const DirectiveCase cases[] = {
        {"Packager: 3", "\tPackager Version: 3.00\n",
         [](Walk& w) { EXPECT_FLOAT_EQ(w.state().PackagerVersion, 3.0f); }},
        {"Packager:", "\tPackager Version: 0.00\n",
         [](Walk& w) { EXPECT_FLOAT_EQ(w.state().PackagerVersion, 0.0f); }},
        {"name:    Two   Words  ", "\tScript Name: Two Words\n",
         [](Walk& w) { EXPECT_EQ(w.package().GetName(), String("Two Words")); }},
        {"Author: A|B", "\tScript Author: A|B\n",
         [](Walk& w) { EXPECT_EQ(w.package().GetAuthor(), String("AB")); }},
        {"CustomStart", "\tPackage is a custom start!!\n",
         [](Walk& w) {
             // The keyword must be the whole line: the next two rows add a space or a carriage
             // return, and then nothing is set or printed.
             EXPECT_TRUE(w.package().GetCustomStart());
             EXPECT_FALSE(w.package().GetPackageUpdate());
         }},
        {"CustomStart ", "", [](Walk& w) { EXPECT_FALSE(w.package().GetCustomStart()); }},
        {"CustomStart\r", "", [](Walk& w) { EXPECT_FALSE(w.package().GetCustomStart()); }},
        {"AnotherMod: Base Mod|Maker|Extra",
         "\tFor another Mod, Name: Base Mod, Author: Maker|Extra\n",
         [](Walk& w) {
             // Only the first bar separates name from author; later ones stay in the author, so
             // "Base Mod|Maker|Extra" gives "Base Mod" and "Maker|Extra".
             EXPECT_EQ(w.package().GetAnotherModName(), String("Base Mod"));
             EXPECT_EQ(w.package().GetAnotherModAuthor(), String("Maker|Extra"));
         }},
        {"patch", "\tPackage is a Patch Mod!!\n",
         [](Walk& w) { EXPECT_TRUE(w.package().GetPatch()); }},
        {"Version: 1.02", "\tScript Version: 1.02\n",
         [](Walk& w) { EXPECT_EQ(w.package().GetVersion(), String("1.02")); }},
        {"Date: 01/02/2006", "\tScript Creation Date: 01/02/2006\n",
         [](Walk& w) { EXPECT_EQ(w.package().GetCreationDate(), String("01/02/2006")); }},
        {"Desc: first<br>second <BR> third", "\tScript Description: first\nsecond <BR> third\n",
         [](Walk& w) {
             EXPECT_EQ(w.package().GetDescription(), String("first\nsecond <BR> third"));
         }},
        {"WebAddress: a.b/c", "\tWeb Address: a.b/c\n",
         [](Walk& w) { EXPECT_EQ(w.package().GetWebAddress(), String("a.b/c")); }},
        {"WebMirror1: m1", "\tWeb Mirror Address: m1\n",
         [](Walk& w) { EXPECT_EQ(w.package().GetWebMirror1(), String("m1")); }},
        {"WebMirror2: m2", "\tWeb Mirror Address: m2\n",
         [](Walk& w) { EXPECT_EQ(w.package().GetWebMirror2(), String("m2")); }},
        {"ScriptType: Trade Ship", "",
         [](Walk& w) { EXPECT_EQ(w.package().GetScriptType(), String("Trade Ship")); }},
        {"WebSite: www.x.org", "\tWeb Site: www.x.org\n",
         [](Walk& w) { EXPECT_EQ(w.package().GetWebSite(), String("www.x.org")); }},
        {"Email: a@b.c", "\tAuthor Email Address: a@b.c\n",
         [](Walk& w) { EXPECT_EQ(w.package().GetEmail(), String("a@b.c")); }},
        {"GameVersion: 0", "\tGame Version: 1\n",
         [](Walk& w) { EXPECT_EQ(w.package().GetGameVersion(), 1); }},
        {"GameVersion: 1", "\tGame Version: 0\n",
         [](Walk& w) { EXPECT_EQ(w.package().GetGameVersion(), 0); }},
        {"GameVersion: 3", "\tGame Version: 3\n",
         [](Walk& w) { EXPECT_EQ(w.package().GetGameVersion(), 3); }},
        {"GameVersion: new", "\tGame Version: 1\n",
         [](Walk& w) { EXPECT_EQ(w.package().GetGameVersion(), 1); }},
        {"Ware: C:1000:2:3:SS_WARE_X:4\nWareText: 44 Laser|A strong laser",
         "\tAdding Custom Ware\n",
         [](Walk& w) {
             // WareText adds to the ware declared on the line before, so the order of the two
             // lines matters. Its value is the language number, a space, the name, a bar and then
             // further text. The ASSERT leaves only this lambda, and the loop goes on with the
             // next row.
             ASSERT_EQ(w.package().GetWares()->size(), 1);
             SWares* ware = w.package().GetWares()->Get(0);
             EXPECT_EQ(ware->ID, String("SS_WARE_X"));
             ASSERT_EQ(ware->Texts.size(), 1);
             EXPECT_EQ(ware->Texts.Get(0)->Language, 44);
             EXPECT_EQ(ware->Texts.Get(0)->Name, String("Laser"));
         }},
        {"InstallBefore: 0 Please   save first\nUninstallAfter: 44 Danke", "",
         [](Walk& w) {
             // The flag picks the install texts (true) or the uninstall texts (false), and the
             // language is looked up as text, not as a number. Runs of spaces shrink to one, as
             // they do in names.
             SInstallText* install = w.package().FindInstallText(true, "0");
             ASSERT_NE(install, nullptr);
             EXPECT_EQ(install->Before, String("Please save first"));
             SInstallText* uninstall = w.package().FindInstallText(false, "44");
             ASSERT_NE(uninstall, nullptr);
             EXPECT_EQ(uninstall->After, String("Danke"));
         }},
        {"InstallAfter: 49 Fertig\nUninstallBefore: 49 Weg", "",
         [](Walk& w) {
             ASSERT_NE(w.package().FindInstallText(true, "49"), nullptr);
             EXPECT_EQ(w.package().FindInstallText(true, "49")->After, String("Fertig"));
             ASSERT_NE(w.package().FindInstallText(false, "49"), nullptr);
             EXPECT_EQ(w.package().FindInstallText(false, "49")->Before, String("Weg"));
         }},
        {"ScriptName: 44:Mein  Skript", "\tScript Name Language (44) Mein Skript\n",
         [](Walk& w) { EXPECT_EQ(w.package().GetLanguageName("44"), String("Mein Skript")); }},
        {"Hello world\nName:Glued", "",
         [](Walk& w) { EXPECT_TRUE(w.package().GetName().empty()); }},
    };
    for (const DirectiveCase& c : cases) {
        SCOPED_TRACE(c.text);
        // Each row gets its own walk, so no value set by one row can satisfy the check of another.
        // The line feed is added here and not in the rows.
        Walk w(c.text + "\n");
        EXPECT_TRUE(w.ok());
        EXPECT_EQ(w.printed(), c.printed);
        c.check(w);
    }
}

// ---- Text sections ----

TEST(TextSections, PackagerVersionChoosesTheLayout) {
    struct Case {
        const char* packager;
        const char* value;
        std::int64_t time;
        const char* name;
    };
    const Case cases[] = {
        {"Packager: 3.0\n", "1136073600 999 my script.xml", 1136073600, "my script.xml"},
        {"Packager: 2.5\n", "1136073600 my script.xml", 1136073600, "my script.xml"},
        {"", "1136073600 999 my script.xml", 0, "1136073600 999 my script.xml"},
        {"Packager: 1.9\n", "12 x.xml", 0, "12 x.xml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The Name line behind the marker checks that the walk resumes at the right place: it is
        // set only if the section ended exactly after the marker line.
        Walk w(std::string(c.packager) + "$$$Script: " + c.value +
               "\nline 1\nline 2\nline 3\n-- End of Script --\nName: After\n");
        ASSERT_EQ(w.package().GetFiles()->size(), 1);
        CFile& f = w.file();
        EXPECT_EQ(Walk::Data(f), "line 1\nline 2\nline 3\n");
        EXPECT_EQ(f.GetName(), String(c.name));
        EXPECT_EQ(f.GetCreationTime(), c.time);
        EXPECT_EQ(f.GetFileType(), FILETYPE_SCRIPT);
        EXPECT_FALSE(f.GetShared());
        EXPECT_EQ(w.package().GetName(), String("After"));
    }
}

// Each kind ends at its own marker, compared without regard to case. The text kinds share the
// script marker, so they have none of their own.
TEST(TextSections, KindsMarkersLabelsAndSharing) {
    struct Case {
        const char* keyword;
        const char* marker;
        int type;
        bool shared;
        const char* printed;
    };
    const Case cases[] = {
        {"$$$Script:", "-- End of Script --", FILETYPE_SCRIPT, false,
         "\tFound Script File: f, Reading...(Done) Size: 2B\n"},
        {"$$$SharedScript:", "-- end of script --", FILETYPE_SCRIPT, true,
         "\tFound Script File (Shared): f, Reading...(Done) Size: 2B\n"},
        {"$$$Text:", "-- End of Script --", FILETYPE_TEXT, false,
         "\tFound Text File: f, Reading...(Done) Size: 2B\n"},
        {"$$$SharedText:", "-- End of Script --", FILETYPE_TEXT, true,
         "\tFound Text File (Shared): f, Reading...(Done) Size: 2B\n"},
        {"$$$Readme:", "-- End of Readme --", FILETYPE_README, false,
         "\tFound Readme File: f, Reading...(Done) Size: 2B\n"},
        {"$$$Map:", "-- End of Map --", FILETYPE_MAP, false,
         "\tFound Universe Map File: f, Reading...(Done) Size: 2B\n"},
        {"$$$SharedMap:", "-- END OF MAP --", FILETYPE_MAP, true,
         "\tFound Universe Map File (Shared): f, Reading...(Done) Size: 2B\n"},
        {"$$$Uninstall:", "-- End of Uninstall --", FILETYPE_UNINSTALL, false,
         "\tFound Uninstall Script File: f, Reading...(Done) Size: 2B\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyword);
        // Another kind's marker inside the section is an ordinary line.
        const char* other = c.type == FILETYPE_MAP ? "-- End of Script --" : "-- End of Map --";
        // Without a Packager line the value is all name, so "f" needs no time or count. The
        // content is "x" and its line feed, hence the 2B in the expected output.
        Walk w(std::string(c.keyword) + " f\nx\n" + c.marker + "\n");
        EXPECT_EQ(w.printed(), c.printed);
        ASSERT_EQ(w.package().GetFiles()->size(), 1);
        EXPECT_EQ(w.file().GetFileType(), c.type);
        EXPECT_EQ(w.file().GetShared(), c.shared);

        Walk inner(std::string(c.keyword) + " f\n" + other + "\n" + c.marker + "\n");
        EXPECT_EQ(Walk::Data(inner.file()), std::string(other) + "\n");
    }
}

TEST(TextSections, EmptySectionGivesAnEmptyEntry) {
    Walk w("$$$Script: empty.xml\n-- End of Script --\n");
    ASSERT_EQ(w.package().GetFiles()->size(), 1);
    EXPECT_EQ(w.file().GetDataSize(), 0);
    EXPECT_EQ(w.printed(), "\tFound Script File: empty.xml, Reading...(Done) Size: 0B\n");
}

// Names are matched without regard to case, so A.XML replaces a.xml instead of standing beside it.
TEST(TextSections, SameNameTwiceKeepsTheLaterOne) {
    Walk w(
        "$$$Script: a.xml\nfirst\n-- End of Script --\n$$$Script: A.XML\nsecond\n-- End of Script "
        "--\n");
    ASSERT_EQ(w.package().GetFiles()->size(), 1);
    EXPECT_EQ(Walk::Data(w.file()), "second\n");
}

// The Name line is swallowed as content, so the package gets no name, and the content gains the
// line feed that the text lacked.
TEST(TextSections, MissingEndMarkerTakesTheRest) {
    Walk w("Packager: 3\n$$$Script: 1 0 a.xml\none\nName: not a directive");
    ASSERT_EQ(w.package().GetFiles()->size(), 1);
    EXPECT_EQ(Walk::Data(w.file()), "one\nName: not a directive\n");
    EXPECT_TRUE(w.package().GetName().empty());
    EXPECT_EQ(w.state().BytesLeft, 0);
}

TEST(TextSections, PckSectionTakesExactlyTheByteCount) {
    // The 24 bytes hold both an end marker line and a NUL, and either would end a section read as
    // lines. They are followed directly by "Name: After" with no line feed between, so taking one
    // byte too many or too few would lose the name.
    std::string raw = "\x1f\n-- End of Script --\n\0x"s;
    Walk w("Packager: 3.0\n$$$Script: 5 " + std::to_string(raw.size()) + " dir<br>Setup.PcK\n" +
           raw + "Name: After\n");
    ASSERT_EQ(w.package().GetFiles()->size(), 1);
    EXPECT_EQ(Walk::Data(w.file()), raw);
    EXPECT_EQ(w.file().GetName(), String("Setup.PcK"));
    EXPECT_EQ(w.file().GetDir(), String("dir"));
    EXPECT_EQ(w.package().GetName(), String("After"));
}

// Without a Packager line there is no byte count to go by. The lines up to the marker are passed
// over, the entry is still added but with no data, and the walk goes on after the marker.
TEST(TextSections, PckSectionBeforeVersionThreeIsReadAsLines) {
    Walk w("$$$Script: x.pck\nabc\n-- End of Script --\nName: After\n");
    EXPECT_EQ(Walk::Data(w.file()), "");
    EXPECT_EQ(w.package().GetName(), String("After"));
}

// With a directory present, later separators come back as bars in the name: a<br>b<br>c gives "a"
// and "b|c". With an empty directory the name stops at the next separator, so <br>b<br>c gives
// only "b".
TEST(SplitDirectoryName, BrSeparatesDirectoryAndName) {
    struct Case {
        const char* text;
        const char* dir;
        const char* name;
    };
    const Case cases[] = {
        {"plain.xml", "", "plain.xml"},
        {"scripts/sub<br>file.xml", "scripts/sub", "file.xml"},
        {"<br>file.xml", "", "file.xml"},
        {"a<br>b<br>c", "a", "b|c"},
        {"<br>b<br>c", "", "b"},
        {"dir<BR>name", "dir<BR>name", ""},  // other case is seen but not replaced
        {"", "", ""},
    };
    for (const Case& c : cases) {
        String dir, name;
        SplitDirectoryName(c.text, &dir, &name);
        EXPECT_EQ(std::string(dir), c.dir) << c.text;
        EXPECT_EQ(std::string(name), c.name) << c.text;
    }
}

// ---- Data blocks and the icon ----

TEST(DataBlocks, TakeTheirBytesAndTheWalkGoesOn) {
    // Line feeds, a NUL and a "$" would all mean something to a line reader, so the block survives
    // only if it is copied by count. The printed size is 1500 / 1024 = 1.46KB. No Packager line is
    // needed: data blocks carry time, count and name regardless.
    std::string bytes(1500, '\n');
    bytes[0] = '\0';
    bytes[1] = '$';
    Walk w("$$$Mod: 77 1500 mods<br>thing.cat\n" + bytes + "Name: After\n");
    ASSERT_EQ(w.package().GetFiles()->size(), 1);
    CFile& f = w.file();
    EXPECT_EQ(Walk::Data(f), bytes);
    EXPECT_EQ(f.GetFileType(), FILETYPE_MOD);
    EXPECT_EQ(f.GetCreationTime(), 77);
    EXPECT_EQ(f.GetDir(), String("mods"));
    EXPECT_EQ(f.GetName(), String("thing.cat"));
    EXPECT_EQ(w.printed(), "\tFound Mod File: thing.cat, Size(1.46KB)\n\tScript Name: After\n");
}

TEST(DataBlocks, KindsAndLabels) {
    const std::pair<const char*, const char*> kinds[] = {
        {"$$$Sound:", "Sound Track"}, {"$$$Extra:", "Extra"}, {"$$$Screen:", "Screenshot"}};
    // Runs parallel to `kinds`, so a new kind needs an entry in both arrays and a higher loop
    // limit.
    const int types[] = {FILETYPE_SOUND, FILETYPE_EXTRA, FILETYPE_SCREEN};
    for (int i = 0; i < 3; ++i) {
        Walk w(std::string(kinds[i].first) + " 1 3 f.bin\nabc");
        EXPECT_EQ(w.printed(),
                  std::string("\tFound ") + kinds[i].second + " File: f.bin, Size(3B)\n");
        ASSERT_EQ(w.package().GetFiles()->size(), 1);
        EXPECT_EQ(w.file().GetFileType(), types[i]);
        EXPECT_EQ(Walk::Data(w.file()), "abc");
    }
}

TEST(DataBlocks, CountsLargerThanWhatIsLeftTakeTheRest) {
    // The second count is the largest signed 64-bit value. Adding it to a position or an offset
    // would overflow, so it has to be compared with the bytes left before it is used.
    const char* lines[] = {"$$$Mod: 1 999999 m.cat\nshort",
                           "$$$Mod: 1 9223372036854775807 m.cat\nshort", "Icon: 999999 png\nshort",
                           "Packager: 3\n$$$Script: 1 999999 s.pck\nshort"};
    for (const char* text : lines) {
        SCOPED_TRACE(text);
        Walk w(text);
        // The icon is kept apart from the file list, so this picks whichever of the two the text
        // created.
        CFile* f = w.package().GetIcon() ? w.package().GetIcon() : w.package().GetFiles()->Get(0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(Walk::Data(*f), "short");
        EXPECT_EQ(w.state().BytesLeft, 0);
    }
}

// The first block has a time but no count, the second a count of -5. Both still add an entry, and
// no bytes are taken, so the line after each is read as a directive.
TEST(DataBlocks, MissingOrNegativeCountTakesNothing) {
    Walk w("$$$Mod: 1\nName: A\n$$$Extra: 1 -5 e.bin\nAuthor: B\n");
    ASSERT_EQ(w.package().GetFiles()->size(), 2);
    EXPECT_EQ(w.file(0).GetDataSize(), 0);
    EXPECT_EQ(w.file(1).GetDataSize(), 0);
    EXPECT_EQ(w.package().GetName(), String("A"));
    EXPECT_EQ(w.package().GetAuthor(), String("B"));
}

TEST(Icon, SetsTheIconAndReplacesAnEarlierOne) {
    // The second Icon directive starts right after the third byte of the first icon. It is
    // recognised only if exactly 3 bytes were taken.
    Walk w("Icon: 3 bmp\nxyzIcon: 4 png\n\x89PNGName: After\n");
    ASSERT_NE(w.package().GetIcon(), nullptr);
    EXPECT_EQ(w.package().GetIconExt(), String("png"));
    EXPECT_EQ(Walk::Data(*w.package().GetIcon()), "\x89PNG");
    EXPECT_EQ(w.printed(), "\tIcon (bmp) Size: 3B\n\tIcon (png) Size: 4B\n\tScript Name: After\n");
}

TEST(Walk, NulByteEndsTheText) {
    // The line cut short by the NUL is still handled, so the author is set, but nothing behind it
    // is reached. The s suffix keeps the bytes after the NUL in the test string.
    std::string text = "Name: A\nAuthor: B\0Version: 2\n"s;
    Walk w(text);
    EXPECT_EQ(w.package().GetName(), String("A"));
    EXPECT_EQ(w.package().GetAuthor(), String("B"));
    EXPECT_TRUE(w.package().GetVersion().empty());
    EXPECT_EQ(w.state().Position, nullptr);
}

// The line before the NUL is kept and completed with a line feed. The end marker and the Name line
// lie behind the NUL, so they are lost.
TEST(Walk, NulInsideASectionEndsIt) {
    std::string text = "$$$Script: a\nx\ny\0z\n-- End of Script --\nName: N\n"s;
    Walk w(text);
    EXPECT_EQ(Walk::Data(w.file()), "x\ny\n");
    EXPECT_TRUE(w.package().GetName().empty());
}

TEST(Walk, LastLineWithoutLineFeedIsHandled) {
    Walk w("Name: Last");
    EXPECT_EQ(w.package().GetName(), String("Last"));
}

// The walk gets a null buffer here and must still provide a current package, as package()
// dereferences it.
TEST(Walk, EmptyTextBuildsAnEmptyPackage) {
    Walk w("");
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.printed(), "");
    EXPECT_EQ(w.package().GetFiles()->size(), 0);
}

// ---- Multi-package directives ----

TEST(MultiPackage, BuildsOneEntryPerSelectScript) {
    Walk w(
        "Name: Ignored\nMultiPackage: Bundle\nSelectScript: 1 first one\nSelectScript: 0 second\n"
        "AllowSelection\n-- Start New Script --\nName: First\n$$$Script: a\nA\n-- End of Script "
        "--\n"
        "-- start new script --\nName: Second\n");
    ASSERT_TRUE(w.ok());
    ASSERT_NE(w.state().Multi, nullptr);
    CMultiZepFile& multi = *w.state().Multi;
    EXPECT_TRUE(multi.GetAllowSelection());
    ASSERT_EQ(multi.GetFiles()->size(), 2);
    SMultiZepFile* first = multi.GetFiles()->Get(0);
    SMultiZepFile* second = multi.GetFiles()->Get(1);
    EXPECT_EQ(first->FileName, String("first one.zep"));
    EXPECT_EQ(second->FileName, String("second.zep"));
    ASSERT_NE(first->Package, nullptr);
    ASSERT_NE(second->Package, nullptr);
    EXPECT_EQ(first->Package->GetName(), String("First"));
    EXPECT_EQ(first->Package->GetFiles()->size(), 1);
    EXPECT_EQ(second->Package->GetName(), String("Second"));
    // What came before the first start line stays in the package the walk began with and does not
    // enter an entry.
    EXPECT_EQ(w.state().FirstPackage->GetName(), String("Ignored"));
    EXPECT_EQ(w.state().Current, second->Package);
    EXPECT_EQ(w.printed(),
              "\tScript Name: Ignored\n\tScript Name: First\n"
              "\tFound Script File: a, Reading...(Done) Size: 2B\n\tScript Name: Second\n");
}

// Only a MultiPackage line creates the object that these directives fill, and it needs no name to
// do so. Lines that come earlier are dropped without an error.
TEST(MultiPackage, SelectionLinesBeforeTheDeclarationAreIgnored) {
    Walk w("SelectScript: 1 early\nAllowSelection\nMultiPackage:\nSelectScript: 1 late\n");
    ASSERT_NE(w.state().Multi, nullptr);
    EXPECT_FALSE(w.state().Multi->GetAllowSelection());
    ASSERT_EQ(w.state().Multi->GetFiles()->size(), 1);
    EXPECT_EQ(w.state().Multi->GetFiles()->Get(0)->FileName, String("late.zep"));
}

TEST(MultiPackage, SecondDeclarationKeepsTheEntries) {
    Walk w("MultiPackage:\nSelectScript: 1 a\nMultiPackage:\nSelectScript: 1 b\n");
    ASSERT_NE(w.state().Multi, nullptr);
    EXPECT_EQ(w.state().Multi->GetFiles()->size(), 2);
}

// The three cases are a start line with no multi-package declared, a second start line with one
// entry, and a start line with no entries at all. The message is the last thing printed, and the
// Name line behind it must not take effect.
TEST(MultiPackage, StartWithoutAnEntryToFillEndsTheRun) {
    const std::string message = "Invalid file format, seems to be multi package file but isn't\n";
    const std::pair<const char*, std::string> cases[] = {
        {"Name: A\n-- Start New Script --\nName: B\n", "\tScript Name: A\n" + message},
        {"MultiPackage:\nSelectScript: 1 a\n-- Start New Script --\n-- Start New Script --\nName: "
         "B\n",
         message},
        {"MultiPackage:\n-- Start New Script --\n", message},
    };
    for (const auto& [text, printed] : cases) {
        SCOPED_TRACE(text);
        Walk w(text);
        EXPECT_FALSE(w.ok());
        EXPECT_EQ(w.printed(), printed);
        EXPECT_NE(w.package().GetName(), String("B"));
    }
}

// The trailing space keeps the line from matching. Had it matched, the walk would have failed for
// want of a declared multi-package, so ok() is what proves the point.
TEST(MultiPackage, StartLineMustBeTheWholeLine) {
    Walk w("-- Start New Script -- \nAllowSelection \n");
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.state().Multi, nullptr);
}

// ---- Text that arrives piece by piece ----

// What a conversion printed and wrote.
struct Converted {
    int status;
    std::string printed;
    zeptest::Bytes written;
};

// Whole and Arriving both go through Run, so the only difference between their results can come
// from how the text was delivered.
class ArrivingText : public zeptest::TempDirTest {
  protected:
    // Runs `convert` with output captured, writing to out.zep, and takes what it wrote.
    Converted Run(const std::function<int(const String&, FILE*)>& convert) {
        zep::platform::MemoryWriter out;
        const String path = (dir_ / "out.zep").string();
        Converted c;
        c.status = convert(path, out.stream());
        EXPECT_TRUE(out.Contents(&c.printed));
        c.written = zeptest::ReadBytes(path.c_str());
        // Runs in one test share this path. Removing the file keeps a later run that writes
        // nothing from being credited with the bytes of an earlier one; remove() does not mind if
        // the file is not there.
        std::filesystem::remove(path.c_str());
        return c;
    }
    Converted Whole(const std::string& text) {
        // The conversion works on its own copy, so the caller can use the same text again for the
        // runs in pieces.
        std::vector<char> copy(text.begin(), text.end());
        return Run([&](const String& path, FILE* out) {
            return ConvertDecodedText(copy.empty() ? nullptr : copy.data(),
                                      static_cast<std::int64_t>(copy.size()), path, out);
        });
    }
    Converted Arriving(const std::string& text, std::int64_t piece, std::int64_t failAt = -1) {
        // The feed lives outside the lambda, so it outlasts the conversion that draws text from
        // it.
        zeptest::PieceFeed feed(text, piece, failAt);
        return Run([&](const String& path, FILE* out) {
            return ConvertArrivingText(feed.Text(), &feed, path, out);
        });
    }
};

// However the text is cut into pieces, the walk takes the steps it takes on the whole
// text: the same lines (after the decoder's "< (Done)"), status and bytes written.
TEST_F(ArrivingText, AnyPiecesGiveWhatTheWholeTextGives) {
    // A block holding an end marker, a directive line and NUL bytes, none of which may have any
    // effect while the block is taken by count.
    const std::string block = "CAT\0\n-- End of Script --\n$$$Mod: 1 2 x\n\0\xff"s;
    // The b.pck section takes 9 bytes, "-- End!\n" and one dash of the marker line; what is left
    // of that line is no directive. The 99999 of the last block exceeds the text, which can only
    // be known once the text has ended. The last row makes the walk itself fail.
    const std::string texts[] = {
        "",
        "Name: Only a name",
        "Packager: 3.0\nName: P\nIcon: 4 png\n\x89PNG$$$Script: 1 0 a.xml\n<a/>\n"
        "-- End of Script --\n$$$Script: 2 9 b.pck\n-- End!\n-- End of Script --\n$$$Mod: 3 " +
            std::to_string(block.size()) + " m.cat\n" + block +
            "$$$Readme: 4 0 r.txt\nread\n-- end of readme --\n$$$Sound: 5 99999 s.mp3\nshort",
        "$$$Script: a.xml\n<a/>\n<b/>\n-- End of Script --\n$$$Script: A.XML\n<c/>\n"
        "-- End of Script --\nName: X\n$$$Text: t.xml\nno marker, no line feed",
        "Name: N\n$$$Script: a.xml\nbefore\0after\n-- End of Script --\nName: Lost\n"s,
        "Name: First\nMultiPackage: M\nSelectScript: 1 a\nSelectScript: 1 b\n"
        "-- Start New Script --\nName: A\n$$$Script: a.xml\n<a/>\n-- End of Script --\n"
        "-- Start New Script --\nName: B\n$$$Extra: 1 3 e<br>x.txt\nxyz",
        "MultiPackage:\nSelectScript: 1 a\n-- Start New Script --\n-- Start New Script --\n",
    };
    for (const std::string& text : texts) {
        const Converted whole = Whole(text);
        // Pieces of 1 byte put a cut between all neighbouring bytes, including inside directives,
        // markers and counts. The largest size exceeds each text, so it arrives in one piece.
        for (std::int64_t piece : {1L, 7L, 64L, 1L << 20}) {
            SCOPED_TRACE(text.substr(0, 40) + ", pieces of " + std::to_string(piece));
            const Converted arriving = Arriving(text, piece);
            EXPECT_EQ(arriving.status, whole.status);
            EXPECT_EQ(arriving.printed, "< (Done)\n" + whole.printed);
            // Comparing inside EXPECT_TRUE makes a mismatch print the short note instead of both
            // byte sequences.
            EXPECT_TRUE(arriving.written == whole.written) << "not byte for byte";
        }
    }
}

// A text that never completes prints the decoder's failure and nothing of the walk, and
// writes nothing, wherever it stops.
TEST_F(ArrivingText, TextThatNeverCompletesPrintsOnlyTheFailure) {
    std::string text = "Name: Many\n";
    for (int i = 0; i < 50; ++i)
        text += "$$$Script: s" + std::to_string(i) + ".xml\n" + std::string(500, 'a' + i % 26) +
                "\n-- End of Script --\n";
    // The stops are before the first byte, inside the first line, halfway, and after the last
    // byte. In the last case all the text has arrived, yet it still counts as failed because its
    // completion was not confirmed.
    for (std::int64_t failAt :
         {std::int64_t{0}, std::int64_t{5}, static_cast<std::int64_t>(text.size() / 2),
          static_cast<std::int64_t>(text.size())}) {
        SCOPED_TRACE(failAt);
        const Converted c = Arriving(text, 333, failAt);
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.printed, "\t(Error)\n");
        EXPECT_TRUE(c.written.empty());
    }
}

}  // namespace
