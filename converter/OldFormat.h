#ifndef ZEP_CONVERTER_OLDFORMAT_H
#define ZEP_CONVERTER_OLDFORMAT_H

// The walk over a decoded old-format package: a text of directive lines, text sections
// closed by marker lines, and raw data blocks whose length the block line gives. The
// walk builds the package model (one CZepFile, or a CMultiZepFile whose entries each
// hold one) and prints one line per directive and file to the stream in its state.
//
// Everything here works on the decoded text in memory and never reads outside it: the
// position and the bytes left always describe the same remaining text, and every byte
// count taken from the text is clamped to what remains. The text may still be arriving
// (decoded on another thread): the walk then asks its feed for more before each decision
// that depends on bytes not known yet, so it takes exactly the steps it takes on the
// complete text.

#include <cstdint>
#include <cstdio>
#include <memory>

#include "MultiZepFile.h"
#include "XString.h"
#include "ZepFile.h"

// Reads the line that starts at `pos` into `line` and returns where the next line
// starts. A line ends at the first line feed, which is consumed. A NUL byte ends the
// whole text: the bytes before it are the line, *left becomes 0 and null is returned.
// Without either, the remaining bytes are the last line and *left becomes 0. Carriage
// returns stay in the line. With no position or nothing left, the line is empty and
// null is returned.
char* ReadNextLine(char* pos, std::int64_t* left, String* line);

// Reads lines up to and including the one equal to `marker` (case-insensitive, whole
// line). Each line before it is appended to `text` followed by one line feed. Returns
// the position after the marker line; without a marker the rest of the text is taken.
char* LineByLineRead(char* pos, std::int64_t* left, String marker, String* text);

// Text that is still arriving.
class TextFeed {
  public:
    virtual ~TextFeed() = default;
    // Waits until more than `known` bytes stand after `pos` (a position in the text) or the
    // text can grow no more; returns how many stand after it now. A result of `known`
    // means the text ends there.
    virtual std::int64_t More(const char* pos, std::int64_t known) = 0;
    // Waits until the text is complete. False when it never will be (decoding failed):
    // the walk's result then means nothing.
    virtual bool Complete() = 0;
};

// Told of the carried files the walk adds to packages.
class EntrySink {
  public:
    virtual ~EntrySink() = default;
    // Before a new entry of the same type, folder and name replaces `replaced`, which is
    // deleted as soon as this returns.
    virtual void Replacing(CFile* replaced) = 0;
    // Once `file` is in `package`. Not called for the package made before "MultiPackage:"
    // once that line is seen: a multi-package never writes it.
    virtual void Added(CZepFile* package, CFile* file) = 0;
};

// What the walk has built so far and where it stands in the decoded text.
struct WalkState {
    WalkState(char* text, std::int64_t length, FILE* out);

    char* Position;          // start of the next line; null once a NUL ended the text
    std::int64_t BytesLeft;  // bytes of the text after Position
    float PackagerVersion = 1.0f;
    // The package made before any "-- Start New Script --" line. It is the result of a
    // single-package walk; in a multi-package it belongs to no entry and is not written.
    std::unique_ptr<CZepFile> FirstPackage;
    CZepFile* Current;                     // receives directives and file blocks
    std::unique_ptr<CMultiZepFile> Multi;  // set by "MultiPackage:"
    int NextEntry = 0;                     // entry filled by the next "-- Start New Script --"
    // The entry filled last (at NextEntry - 1), so that the next one is found without
    // counting from the front: a file may list any number of entries.
    CListNode<SMultiZepFile>* LastFilled = nullptr;
    FILE* Out;  // where the walk prints
    // Set when the text is still arriving: Position and BytesLeft then describe the text
    // known so far, and the walk asks the feed for more.
    TextFeed* Feed = nullptr;
    EntrySink* Sink = nullptr;  // told of every carried file added, when set
};

enum class LineResult {
    kNotTaken,      // the handler does not know the line
    kTaken,         // the line (and whatever it consumed) has been handled
    kInvalidMulti,  // "-- Start New Script --" with no entry to fill: the run ends
    kNoMemory,      // memory for the package model ran out: the run ends
};

// The handlers for one line, split into its first word and its value (the rest of the
// line's words joined by single spaces). Each consumes the bytes of a block or section
// it starts from the state's position.
LineResult HandleMultiDirective(WalkState& state, const String& line, const String& first,
                                const String& value);
LineResult HandleDirective(WalkState& state, const String& line, const String& first,
                           const String& value);
LineResult HandleFileBlock(WalkState& state, const String& first, const String& value);

// Splits one line and hands it to the handlers in order.
LineResult HandleLine(WalkState& state, const String& line);

// Walks the whole remaining text. False when the text is a malformed multi-package or
// memory for the package model ran out (the message has been printed).
bool WalkText(WalkState& state);

// Splits a file name written as directory "<br>" name into its two parts.
void SplitDirectoryName(const String& text, String* dir, String* name);

#endif
