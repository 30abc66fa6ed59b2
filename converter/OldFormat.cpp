/*
 * Walks the decoded text line by line and builds the package model from it, printing progress as
 * it goes. WalkText reads a line, and HandleLine offers it to the multi-package, directive and
 * file block handlers until one takes it. They all work on one WalkState: its position and bytes
 * left move together, and its current package receives whatever the lines describe. A line that
 * opens a section or block makes its handler consume the bytes that follow, so the next line is
 * read from behind them. With a feed, each step first waits for the bytes it depends on, so
 * arriving text is split as complete text would be.
 */
#include "OldFormat.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "File.h"
#include "TextUtil.h"

namespace {

// Whether the `n` bytes at `p` equal `marker`, ignoring the case of A-Z.
bool IsMarkerLine(const char* p, size_t n, const String& marker) {
    return zep::EqualsFolded(std::string_view(p, n), marker);
}

// With a feed, waits until the line at `pos` is whole among the *left bytes known after
// it: its line feed or a NUL byte is known, or the text ends within them. *left grows
// by the bytes that arrive. Without a feed the text is complete and nothing is done.
void KnowLine(TextFeed* feed, const char* pos, std::int64_t* left) {
    // A null position means a NUL has already ended the text, so there is nothing to wait for.
    if (!feed || !pos) return;
    // Counts the bytes already found to hold no line end, so each round searches just the new
    // ones. With 100 bytes known and 60 more arriving, the second round looks at bytes 100 to 159.
    std::int64_t searched = 0;
    while (true) {
        const size_t n = static_cast<size_t>(*left - searched);
        if (n && (memchr(pos + searched, '\n', n) || memchr(pos + searched, '\0', n))) return;
        searched = *left;
        const std::int64_t more = feed->More(pos, *left);
        // No growth means the text ends here. The caller then treats the known bytes as the last
        // line, which is right only because the feed has said that no more will come.
        if (more <= *left) return;
        *left = more;
    }
}

// Finds a text section: the lines from `pos` up to the line that equals `marker`. The
// lines before the marker, each with its line feed, stand together in the text: they
// are the `*length` bytes at `pos`, followed by one more line feed when `*addLineFeed`
// (the last of them ended the text without one). Returns the position after the marker
// line, like the line reader, and reduces *left by every byte it consumed (after growing
// it by what `feed`, when set, delivers meanwhile).
char* FindSection(char* pos, std::int64_t* left, const String& marker, size_t* length,
                  bool* addLineFeed, TextFeed* feed) {
    char* start = pos;
    *length = 0;
    *addLineFeed = false;
    // The kept lines are never copied here. The scan moves pos while start stays, and the distance
    // between them is the section's length. With marker "END", the text "a\nb\nEND\nX" gives
    // length 4 and returns the position of X with one byte left.
    while (pos) {
        KnowLine(feed, pos, left);
        // Reached when the text ended right after a line feed without a marker. All the lines are
        // then kept, and no line feed has to be added because the last one has its own.
        if (*left < 1) break;
        const size_t n = static_cast<size_t>(*left);
        const char* lf = static_cast<const char*>(memchr(pos, '\n', n));
        size_t lineLength = lf ? static_cast<size_t>(lf - pos) : n;
        // A NUL byte ends the whole text; the bytes before it are its last line.
        const char* nul = static_cast<const char*>(memchr(pos, '\0', lineLength));
        // The search for a NUL covers this line only, so one further on is dealt with when its own
        // line comes up. A line cut off by a NUL or by the end of the text is still compared with
        // the marker, so a marker that ends the text counts.
        const bool endsText = nul || !lf;
        if (nul) lineLength = static_cast<size_t>(nul - pos);
        if (IsMarkerLine(pos, lineLength, marker)) {
            *length = static_cast<size_t>(pos - start);
            if (endsText) {
                *left = 0;
                // Null tells the walk that a NUL ended the text. Otherwise the position just past
                // the last byte is returned, and the zero in *left is what stops the walk.
                return nul ? nullptr : pos + n;
            }
            *left -= static_cast<std::int64_t>(lineLength + 1);
            return pos + lineLength + 1;
        }
        // The text ran out before the marker, so its last line belongs to the section but has no
        // line feed. "a\nb" gives length 3 and *addLineFeed true, which stands for "a\nb\n".
        if (endsText) {
            *length = static_cast<size_t>(pos - start) + lineLength;
            *addLineFeed = true;
            *left = 0;
            return nul ? nullptr : pos + n;
        }
        *left -= static_cast<std::int64_t>(lineLength + 1);
        pos += lineLength + 1;
    }
    *length = static_cast<size_t>(pos - start);
    return pos;
}

}  // namespace

namespace {

// The bytes of `count` taken from the text at the walk's position, clamped to what
// remains (a negative count takes nothing). Advances the position past them.
struct Taken {
    // Points into the walk's text, at TakeBytes' static byte or, in ReadTextSection, into a local
    // string. The source decides whether an entry may borrow it or has to copy it.
    char* data;
    std::int64_t size;
};

// Takes raw bytes by count alone, so line feeds and NUL bytes inside them have no meaning here.
// The count comes from the text and may be larger than what is there: asking for 10 with 4 left at
// the end takes 4 and leaves 0.
Taken TakeBytes(WalkState& state, std::int64_t count) {
    // Gives an empty result a valid address that outlasts the call, even when the position is
    // null.
    static char empty = 0;
    if (state.Feed && state.Position) {
        // One wait may deliver only part of the block, so this repeats until the count is covered
        // or the text stops growing. A negative count never enters the loop, because BytesLeft is
        // not below zero.
        while (state.BytesLeft < count) {
            const std::int64_t more = state.Feed->More(state.Position, state.BytesLeft);
            if (more <= state.BytesLeft) break;
            state.BytesLeft = more;
        }
    }
    std::int64_t n = count < 0 ? 0 : count;
    if (!state.Position || state.BytesLeft <= 0) n = 0;
    if (n > state.BytesLeft) n = state.BytesLeft;
    if (n == 0) return {&empty, 0};
    Taken taken{state.Position, n};
    state.Position += n;
    state.BytesLeft -= n;
    return taken;
}

// ---- Directives that set a package's properties ----

using DirectiveFn = void (*)(WalkState&, const String& value);

struct Directive {
    const char* keyword;
    bool wholeLine;  // matched against the whole line instead of its first word
    // Has no way to report failure, so HandleDirective counts the line as taken whatever happens
    // in here.
    DirectiveFn apply;
};

// The format must hold exactly one %s. Text from the package goes in as an argument and not as the
// format, so a percent sign in it is printed as it stands.
void Print(WalkState& s, const char* format, const String& a) {
    fprintf(s.Out, format, a.c_str());
}

// A new directive needs only a row here, as HandleDirective searches the table from the top and
// stops at the first match. The functions write to s.Current, so the same line fills the single
// package or the multi-package entry started last.
const Directive kDirectives[] = {
    {"Packager:", false,
     [](WalkState& s, const String& v) {
         // ReadTextSection chooses the layout of a section's value by this number, so the
         // directive affects only the sections after it. Until it is seen, the state's default of
         // 1.0 applies.
         s.PackagerVersion = v.ToFloat();
         fprintf(s.Out, "\tPackager Version: %.2f\n", static_cast<double>(s.PackagerVersion));
     }},
    {"Name:", false,
     [](WalkState& s, const String& v) {
         s.Current->SetName(v);
         Print(s, "\tScript Name: %s\n", v);
     }},
    {"Author:", false,
     [](WalkState& s, const String& v) {
         s.Current->SetAuthor(v);
         Print(s, "\tScript Author: %s\n", v);
     }},
    {"CustomStart", true,
     [](WalkState& s, const String&) {
         s.Current->SetCustomStart(true);
         s.Current->SetPackageUpdate(false);
         fputs("\tPackage is a custom start!!\n", s.Out);
     }},
    {"AnotherMod:", false,
     [](WalkState& s, const String& v) {
         s.Current->SetAnotherMod(v.GetToken(1, '|'), v.GetToken(2, -1, '|'));
         fprintf(s.Out, "\tFor another Mod, Name: %s, Author: %s\n",
                 s.Current->GetAnotherModName().c_str(), s.Current->GetAnotherModAuthor().c_str());
     }},
    {"PATCH", true,
     [](WalkState& s, const String&) {
         s.Current->SetPatch(true);
         fputs("\tPackage is a Patch Mod!!\n", s.Out);
     }},
    {"Version:", false,
     [](WalkState& s, const String& v) {
         s.Current->SetVersion(v);
         Print(s, "\tScript Version: %s\n", v);
     }},
    {"Date:", false,
     [](WalkState& s, const String& v) {
         s.Current->SetCreationDate(v);
         Print(s, "\tScript Creation Date: %s\n", v);
     }},
    {"Desc:", false,
     [](WalkState& s, const String& v) {
         String desc = v;
         desc.FindReplace("<br>", "\n");
         s.Current->SetDescription(desc);
         Print(s, "\tScript Description: %s\n", s.Current->GetDescription());
     }},
    {"WebAddress:", false,
     [](WalkState& s, const String& v) {
         s.Current->SetWebAddress(v);
         Print(s, "\tWeb Address: %s\n", v);
     }},
    {"WebMirror1:", false,
     [](WalkState& s, const String& v) {
         s.Current->SetWebMirror1(v);
         Print(s, "\tWeb Mirror Address: %s\n", v);
     }},
    {"WebMirror2:", false,
     [](WalkState& s, const String& v) {
         s.Current->SetWebMirror2(v);
         Print(s, "\tWeb Mirror Address: %s\n", v);
     }},
    {"ScriptType:", false, [](WalkState& s, const String& v) { s.Current->SetScriptType(v); }},
    {"WebSite:", false,
     [](WalkState& s, const String& v) {
         s.Current->SetWebSite(v);
         Print(s, "\tWeb Site: %s\n", v);
     }},
    {"Email:", false,
     [](WalkState& s, const String& v) {
         s.Current->SetEmail(v);
         Print(s, "\tAuthor Email Address: %s\n", v);
     }},
    {"GameVersion:", false,
     [](WalkState& s, const String& v) {
         // The old format numbers the first two game versions the other way round.
         int n = v.ToInt();
         // 0 becomes 1, 1 becomes 0, and any other number, such as 3, is kept.
         s.Current->SetGameVersion(n == 0 ? 1 : n == 1 ? 0 : n);
         fprintf(s.Out, "\tGame Version: %d\n", s.Current->GetGameVersion());
     }},
    {"Ware:", false,
     [](WalkState& s, const String& v) {
         s.Current->AddWare(v);
         fputs("\tAdding Custom Ware\n", s.Out);
     }},
    {"WareText:", false, [](WalkState& s, const String& v) { s.Current->AddWareText(v); }},
    {"UninstallAfter:", false,
     [](WalkState& s, const String& v) {
         s.Current->AddUninstallAfterText(v.GetToken(1, ' '), v.GetToken(2, -1, ' '));
     }},
    {"UninstallBefore:", false,
     [](WalkState& s, const String& v) {
         s.Current->AddUninstallBeforeText(v.GetToken(1, ' '), v.GetToken(2, -1, ' '));
     }},
    {"InstallAfter:", false,
     [](WalkState& s, const String& v) {
         s.Current->AddInstallAfterText(v.GetToken(1, ' '), v.GetToken(2, -1, ' '));
     }},
    {"InstallBefore:", false,
     [](WalkState& s, const String& v) {
         s.Current->AddInstallBeforeText(v.GetToken(1, ' '), v.GetToken(2, -1, ' '));
     }},
    {"ScriptName:", false,
     [](WalkState& s, const String& v) {
         String language = v.GetToken(1, ':');
         String name = v.GetToken(2, -1, ':');
         s.Current->AddLanguageName(language, name);
         fprintf(s.Out, "\tScript Name Language (%s) %s\n", language.c_str(), name.c_str());
     }},
};

// ---- File blocks ----

struct SectionKind {
    const char* keyword;
    const char* endMarker;
    const char* label;
    int fileType;
};

// A shared variant differs from its plain row in the keyword only; the shared flag is derived from
// that keyword by IsSharedKeyword. Several kinds close with the same marker, so the marker alone
// does not tell what kind of section ended.
const SectionKind kSections[] = {
    {"$$$Script:", "-- End of Script --", "Script", FILETYPE_SCRIPT},
    {"$$$SharedScript:", "-- End of Script --", "Script", FILETYPE_SCRIPT},
    {"$$$Text:", "-- End of Script --", "Text", FILETYPE_TEXT},
    {"$$$SharedText:", "-- End of Script --", "Text", FILETYPE_TEXT},
    {"$$$Readme:", "-- End of Readme --", "Readme", FILETYPE_README},
    {"$$$Map:", "-- End of Map --", "Universe Map", FILETYPE_MAP},
    {"$$$SharedMap:", "-- End of Map --", "Universe Map", FILETYPE_MAP},
    {"$$$Uninstall:", "-- End of Uninstall --", "Uninstall Script", FILETYPE_UNINSTALL},
};

struct BlockKind {
    const char* keyword;
    const char* label;
    int fileType;
};

// These blocks have no end marker: the byte count in the block line is the only thing that says
// where the data stops.
const BlockKind kBlocks[] = {
    {"$$$Mod:", "Mod", FILETYPE_MOD},
    {"$$$Sound:", "Sound Track", FILETYPE_SOUND},
    {"$$$Extra:", "Extra", FILETYPE_EXTRA},
    {"$$$Screen:", "Screenshot", FILETYPE_SCREEN},
};

constexpr const char kSharedPrefix[] = "$$$Shared";

bool IsSharedKeyword(const char* keyword) {
    // The array's size includes its closing NUL, hence the minus one: the first 9 characters are
    // compared. "$$$SharedMap:" matches, while "$$$Script:" gives "$$$Script" and does not.
    return String(keyword).Left(sizeof(kSharedPrefix) - 1) == kSharedPrefix;
}

bool IsPckName(const String& name) {
    String ext = name.GetToken(name.NumToken('.'), '.');
    return ext.ToUpper() == "PCK";
}

// A new entry holding `data`, named and placed as the block line says; null when memory
// for it ran out. Bytes of the walk's text are borrowed, not copied: the text outlives
// the packages built from it.
std::unique_ptr<CFile> MakeEntry(const Taken& data, bool inText, const String& dir,
                                 const String& name, int type, bool shared,
                                 std::int64_t creationTime) {
    std::unique_ptr<CFile> file(new (std::nothrow) CFile());
    if (!file) return nullptr;
    // Data outside the walk's text sits in a string that the caller destroys soon after, so
    // borrowing it would leave the entry pointing at freed memory.
    if (inText)
        file->BorrowData(data.data, data.size);
    else if (!file->ReadFromData(data.data, data.size))
        return nullptr;
    file->SetName(name);
    file->SetFileType(type);
    file->SetShared(shared);
    file->SetCreationTime(static_cast<time_t>(creationTime));
    if (!dir.empty()) file->SetDir(dir);
    return file;
}

// Adds a carried file to the package being filled, telling the sink.
void AddEntry(WalkState& s, CFile* file) {
    if (s.Sink) {
        // The sink must hear of the old entry before AddFile deletes it, so that it can let go of
        // the pointer first. This is done for the first package of a multi-package too, since its
        // files may have been announced before the "MultiPackage:" line was seen.
        if (CFile* replaced = s.Current->EntryReplacedBy(file)) s.Sink->Replacing(replaced);
    }
    s.Current->AddFile(file);
    if (s.Sink && !(s.Multi && s.Current == s.FirstPackage.get())) s.Sink->Added(s.Current, file);
}

// Each reader below is false when memory for the entry ran out.
bool ReadTextSection(WalkState& s, const SectionKind& kind, const String& value) {
    // The packager version decides which words of the value hold what.
    std::int64_t creationTime = 0;
    std::int64_t byteCount = 0;
    String fileName;
    // From 3.0 on the value is time, byte count and name; from 2.0 on, time and name; before that,
    // the name alone. In 3.0, "1200 50 docs<br>my file.txt" gives time 1200, count 50 and the rest
    // as the name, spaces included.
    if (s.PackagerVersion >= 3.0f) {
        creationTime = value.GetToken(1, ' ').ToLong();
        byteCount = value.GetToken(2, ' ').ToLong();
        fileName = value.GetToken(3, -1, ' ');
    } else if (s.PackagerVersion >= 2.0f) {
        creationTime = value.GetToken(1, ' ').ToLong();
        fileName = value.GetToken(2, -1, ' ');
    } else {
        fileName = value;
    }
    bool shared = IsSharedKeyword(kind.keyword);

    String dir, name;
    SplitDirectoryName(fileName, &dir, &name);
    if (shared)
        fprintf(s.Out, "\tFound %s File (Shared): %s, Reading...", kind.label, name.c_str());
    else
        fprintf(s.Out, "\tFound %s File: %s, Reading...", kind.label, name.c_str());

    std::unique_ptr<CFile> file;
    // Only this branch uses the byte count. It does not consume the end marker: WalkText meets
    // that line next and passes over it, because no handler knows it.
    if (IsPckName(name)) {
        // Packed files are carried as raw bytes, not as lines.
        file = MakeEntry(TakeBytes(s, byteCount), true, dir, name, kind.fileType, shared,
                         creationTime);
    } else {
        // The section's lines are taken straight from the text, without a copy per line.
        char* start = s.Position;
        size_t length = 0;
        bool addLineFeed = false;
        s.Position =
            FindSection(s.Position, &s.BytesLeft, kind.endMarker, &length, &addLineFeed, s.Feed);
        String text;
        // The missing line feed cannot be added in place, so this case builds a copy. It happens
        // at most once per walk, because it means that the text has ended.
        if (addLineFeed) text.assign(start, length).push_back('\n');
        Taken data = addLineFeed ? Taken{text.data(), static_cast<std::int64_t>(text.size())}
                                 : Taken{start, static_cast<std::int64_t>(length)};
        file = MakeEntry(data, !addLineFeed, dir, name, kind.fileType, shared, creationTime);
    }
    if (!file) return false;
    // Read before AddEntry because release() leaves this pointer empty and hands the entry to the
    // package.
    String size = file->GetDataSizeString();
    AddEntry(s, file.release());
    fprintf(s.Out, "(Done) Size: %s\n", size.c_str());
    return true;
}

// The value is laid out as time, byte count and name whatever the packager version, unlike in
// ReadTextSection. None of the block keywords has a shared variant, so the entry is always added
// as not shared.
bool ReadDataBlock(WalkState& s, const BlockKind& kind, const String& value) {
    std::int64_t creationTime = value.GetToken(1, ' ').ToLong();
    std::int64_t byteCount = value.GetToken(2, ' ').ToLong();
    String dir, name;
    SplitDirectoryName(value.GetToken(3, -1, ' '), &dir, &name);
    std::unique_ptr<CFile> file =
        MakeEntry(TakeBytes(s, byteCount), true, dir, name, kind.fileType, false, creationTime);
    if (!file) return false;
    String size = file->GetDataSizeString();
    AddEntry(s, file.release());
    fprintf(s.Out, "\tFound %s File: %s, Size(%s)\n", kind.label, name.c_str(), size.c_str());
    return true;
}

// The value holds a byte count and an extension, with no time or name. The icon is set on the
// package apart from its file list, so the sink is not told of it, and its bytes go through
// ReadFromData instead of being borrowed.
bool ReadIcon(WalkState& s, const String& value) {
    std::int64_t byteCount = value.GetToken(1, ' ').ToLong();
    String ext = value.GetToken(2, ' ');
    Taken data = TakeBytes(s, byteCount);
    std::unique_ptr<CFile> icon(new (std::nothrow) CFile());
    if (!icon || !icon->ReadFromData(data.data, data.size)) return false;
    String size = icon->GetDataSizeString();
    s.Current->SetIcon(icon.release(), ext);
    fprintf(s.Out, "\tIcon (%s) Size: %s\n", ext.c_str(), size.c_str());
    return true;
}

}  // namespace

// Looks only at the bytes counted in *left and takes the end of those for the end of the text.
// While text is still arriving, KnowLine must therefore run first, or half a line would be
// returned as the last one.
char* ReadNextLine(char* pos, std::int64_t* left, String* line) {
    line->clear();
    if (!pos || *left <= 0) {
        *left = 0;
        return nullptr;
    }
    size_t n = static_cast<size_t>(*left);
    const char* lf = static_cast<const char*>(memchr(pos, '\n', n));
    size_t lineLength = lf ? static_cast<size_t>(lf - pos) : n;
    if (const char* nul = static_cast<const char*>(memchr(pos, '\0', lineLength))) {
        line->assign(pos, static_cast<size_t>(nul - pos));
        *left = 0;
        return nullptr;
    }
    line->assign(pos, lineLength);
    if (!lf) {
        *left = 0;
        return pos + n;
    }
    *left -= static_cast<std::int64_t>(lineLength + 1);
    return pos + lineLength + 1;
}

char* LineByLineRead(char* pos, std::int64_t* left, String marker, String* text) {
    char* start = pos;
    size_t length = 0;
    bool addLineFeed = false;
    // No feed is passed, so the text given here must already be complete.
    pos = FindSection(pos, left, marker, &length, &addLineFeed, nullptr);
    text->append(start, length);
    if (addLineFeed) text->push_back('\n');
    return pos;
}

void SplitDirectoryName(const String& text, String* dir, String* name) {
    dir->clear();
    if (!text.IsIn("<br>")) {
        *name = text;
        return;
    }
    String joined = text;
    // GetToken splits at a single character, so the four-character separator is first turned into
    // one. "docs<br>a.txt" becomes "docs|a.txt", which gives the folder "docs" and the name
    // "a.txt".
    joined.FindReplace("<br>", "|");
    if (!joined.empty() && joined[0] == '|') {
        *name = joined.GetToken(1, '|');
    } else {
        *dir = joined.GetToken(1, '|');
        *name = joined.GetToken(2, -1, '|');
    }
}

// Current is set from FirstPackage, which works because the class declares FirstPackage first. If
// the allocation fails both are null, and WalkText checks for that before handling a line. A null
// text or a negative length counts as no bytes.
WalkState::WalkState(char* text, std::int64_t length, FILE* out)
    : Position(text),
      BytesLeft(text && length > 0 ? length : 0),
      FirstPackage(new (std::nothrow) CZepFile()),
      Current(FirstPackage.get()),
      Out(out) {}

LineResult HandleMultiDirective(WalkState& s, const String& line, const String& first,
                                const String& value) {
    if (first == "MultiPackage:") {
        // A second declaration would drop the entries built so far; it is ignored.
        if (!s.Multi) s.Multi.reset(new (std::nothrow) CMultiZepFile());
        return s.Multi ? LineResult::kTaken : LineResult::kNoMemory;
    }
    if (first == "SelectScript:") {
        // Outside a multi-package the line is accepted and has no effect. The first word of the
        // value is skipped, and the remaining words with ".zep" added name the entry.
        if (s.Multi && !s.Multi->AddFileEntry(value.GetToken(2, -1, ' ') + ".zep"))
            return LineResult::kNoMemory;
        return LineResult::kTaken;
    }
    if (line == "AllowSelection") {
        if (s.Multi) s.Multi->SetAllowSelection(true);
        return LineResult::kTaken;
    }
    if (line == "-- Start New Script --") {
        CListNode<SMultiZepFile>* node = nullptr;
        if (s.Multi && s.NextEntry >= 0) {
            // Starting from the entry filled last makes each step a single hop: with NextEntry at
            // 2, LastFilled is entry 1 and its next is the one wanted. Counting from the front
            // serves the first entry, where the loop does not run at all.
            if (s.LastFilled && s.NextEntry > 0) {
                node = s.LastFilled->next;
            } else {
                node = s.Multi->GetFiles()->Front();
                for (int i = 0; node && i < s.NextEntry; ++i) node = node->next;
            }
        }
        // Null when no "MultiPackage:" line came before, or when there are more "-- Start New
        // Script --" lines than entries. Entries must thus be listed before the line that fills
        // them.
        if (!node) return LineResult::kInvalidMulti;
        SMultiZepFile* entry = node->data;
        entry->Package = new (std::nothrow) CZepFile();
        if (!entry->Package) return LineResult::kNoMemory;
        // The state moves on only once the package exists. From here on, directives and file
        // blocks go to this entry's package.
        ++s.NextEntry;
        s.LastFilled = node;
        s.Current = entry->Package;
        return LineResult::kTaken;
    }
    return LineResult::kNotTaken;
}

LineResult HandleDirective(WalkState& s, const String& line, const String& first,
                           const String& value) {
    for (const Directive& d : kDirectives) {
        if (d.wholeLine ? line == d.keyword : first == d.keyword) {
            d.apply(s, value);
            return LineResult::kTaken;
        }
    }
    return LineResult::kNotTaken;
}

LineResult HandleFileBlock(WalkState& s, const String& first, const String& value) {
    // Handled apart from the tables because the icon has no file name or type and does not join
    // the package's files.
    if (first == "Icon:") {
        return ReadIcon(s, value) ? LineResult::kTaken : LineResult::kNoMemory;
    }
    for (const SectionKind& kind : kSections) {
        if (first == kind.keyword) {
            return ReadTextSection(s, kind, value) ? LineResult::kTaken : LineResult::kNoMemory;
        }
    }
    for (const BlockKind& kind : kBlocks) {
        if (first == kind.keyword) {
            return ReadDataBlock(s, kind, value) ? LineResult::kTaken : LineResult::kNoMemory;
        }
    }
    return LineResult::kNotTaken;
}

// Each handler sees the line only if the ones before it did not take it, and an error result is
// passed up unchanged. The line goes along whole as well, because some keywords are matched
// against all of it.
LineResult HandleLine(WalkState& s, const String& line) {
    String first = line.GetToken(1, ' ');
    String value = line.GetToken(2, -1, ' ');
    LineResult result = HandleMultiDirective(s, line, first, value);
    if (result == LineResult::kNotTaken) result = HandleDirective(s, line, first, value);
    if (result == LineResult::kNotTaken) result = HandleFileBlock(s, first, value);
    return result;
}

bool WalkText(WalkState& s) {
    constexpr const char kNoMemory[] = "Not enough memory to hold the package\n";
    if (!s.Current) {
        fputs(kNoMemory, s.Out);
        return false;
    }
    String line;
    while (s.Position) {
        // Must come before the test below: with a feed, BytesLeft can be 0 merely because nothing
        // has arrived yet. It also makes sure that ReadNextLine gets a whole line.
        KnowLine(s.Feed, s.Position, &s.BytesLeft);
        if (s.BytesLeft < 1) break;
        // The position has to be past this line before HandleLine runs, because the section and
        // block readers take their data from s.Position.
        s.Position = ReadNextLine(s.Position, &s.BytesLeft, &line);
        // A line that no handler takes is skipped without a message, so unknown directives do not
        // stop the walk.
        const LineResult result = HandleLine(s, line);
        if (result == LineResult::kInvalidMulti) {
            fputs("Invalid file format, seems to be multi package file but isn't\n", s.Out);
            return false;
        }
        if (result == LineResult::kNoMemory) {
            fputs(kNoMemory, s.Out);
            return false;
        }
    }
    // True means only that the walk reached the end of the text it was given. A feed whose
    // decoding failed also ends the text early, so with a feed the caller must ask Complete()
    // before using the result.
    return true;
}
