// Helpers shared by the sources of the package record (CBaseFile, CZepFile): the keyed
// indexes of its lists, the encoding of values that hold line feeds, and the entry
// predicates the writer and reader agree on. The layers above have headers of their own:
// PackageBlocks.h (a carried file's block inflated piece by piece) and FilePlacement.h
// (writing a carried file to its place in the game folder).
#ifndef ZEP_LIBRARY_PACKAGEINTERNAL_H
#define ZEP_LIBRARY_PACKAGEINTERNAL_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "File.h"
#include "KeyIndex.h"
#include "Status.h"
#include "TextUtil.h"
#include "XString.h"
#include "ZepFile.h"
#include "lists.h"

namespace zep {

// Releases every element of a plain list that owns its elements (a ware's texts, a public
// field kept as a plain list) and empties it.
template <class T>
void ReleaseAll(CLinkList<T>& list) {
    for (CListNode<T>* node = list.Front(); node; node = node->next) delete node->data;
    list.destroy();
}

// Removes the node holding `element` and releases the element.
template <class T>
void ReleaseOne(CLinkList<T>& list, T* element) {
    list.remove(element, true);
    delete element;
}

// Values are written one per line, so a line feed inside one would end it early and let
// the rest of the value pass for lines of its own. They are written as "<br>".
inline String EncodeValue(const String& value) {
    String v = value;
    return v.FindReplace("\n", "<br>");
}

inline String DecodeValue(const String& value) {
    String v = value;
    return v.FindReplace("<br>", "\n");
}

// Size of an entry before compression: the first non-zero of the recorded uncompressed
// size, the size on disk and the stored size.
inline std::int64_t SizeBeforeCompression(const CFile* file) {
    if (file->GetUncompressedSize()) return file->GetUncompressedSize();
    if (file->GetFileSize()) return file->GetFileSize();
    return file->GetDataSize();
}

// Whether an entry holds data that can be written as a data block.
inline bool HoldsData(const CFile* file) {
    return file->GetData() && file->GetDataSize() > 0;
}

// Drops the entry's data and puts back what locates its block in the package file: the
// stored size and compression the files list gave it.
inline void ForgetBlock(CFile* file, std::int64_t storedSize, int storedCompression) {
    file->DeleteData();
    file->SetDataSize(storedSize);
    file->SetCompressionType(storedCompression);
}

// Whether the entry's block can be read again from `packageFile`, the file its package was
// read from (empty when it was not).
inline bool ReadsAgain(const CFile* file, const String& packageFile) {
    return file->GetDataOffset() >= 0 && !packageFile.empty();
}

// Whether an entry of Files gets a line in the files section (and so a data block).
// Evaluated after the entry was loaded and compressed.
inline bool IsListed(const CFile* file) {
    return HoldsData(file) && !GetFileTypeString(file->GetFileType()).empty();
}

inline bool IsDefaultLanguage(const String& language) {
    return language == "Default" || language == "0";
}

// Key of an entry for the replacement rule: type, folder and name, letters A-Z folded. The
// folder's length is part of the key, so folder "a" with "bc.xml" and folder "ab" with
// "c.xml" stay apart.
inline std::string FileKey(const CFile* file) {
    const String dir = file->GetDir();
    return std::to_string(file->GetFileType()) + ':' + std::to_string(dir.size()) + ':' +
           FoldAscii(dir) + FoldAscii(file->GetName());
}

// An entry raises the index's flag when its type, name or folder changes.
inline void WatchFileKey(CFile* file, const std::shared_ptr<bool>& stale) {
    file->WatchKey(stale);
}

inline const String& NameLanguageKey(const SNames* n) {
    return n->Language;
}
inline const String& TextLanguageKey(const SInstallText* t) {
    return t->Language;
}
inline const String& SettingKey(const SSettingType* s) {
    return s->Key;
}

// The package's lists by key, so that adding records one line at a time stays linear in
// the number of lines.
struct PackageIndexes {
    CKeyIndex<CFile, FileKey, WatchFileKey> files;  // entries by type, folder and name
    CKeyIndex<SNames, NameLanguageKey> names;
    CKeyIndex<SInstallText, TextLanguageKey> install;
    CKeyIndex<SInstallText, TextLanguageKey> uninstall;
    CKeyIndex<SSettingType, SettingKey> settings;
};

}  // namespace zep

#endif  // ZEP_LIBRARY_PACKAGEINTERNAL_H
