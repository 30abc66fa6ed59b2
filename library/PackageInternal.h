// Helpers shared by the sources of the package record (CBaseFile, CZepFile): release of
// owning lists, the encoding of values that hold line feeds, and the entry predicates the
// writer and reader agree on.
#ifndef ZEP_LIBRARY_PACKAGEINTERNAL_H
#define ZEP_LIBRARY_PACKAGEINTERNAL_H

#include <string>

#include "File.h"
#include "TextUtil.h"
#include "XString.h"
#include "lists.h"

namespace zep {

// Releases every element of an owning list and empties it.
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

// Header lines of a package file are short; a stream without line ends stops here.
constexpr size_t kMaxHeaderLine = 64 * 1024;

// Lengths in package files are 32-bit.
constexpr long kMaxBlock = 0xFFFFFFFFL - 4;

// Size of an entry before compression: the first non-zero of the recorded uncompressed
// size, the size on disk and the stored size.
inline long SizeBeforeCompression(const CFile* file) {
    if (file->GetUncompressedSize()) return file->GetUncompressedSize();
    if (file->GetFileSize()) return file->GetFileSize();
    return file->GetDataSize();
}

// Whether an entry holds data that can be written as a data block.
inline bool HoldsData(const CFile* file) {
    return file->GetData() && file->GetDataSize() > 0;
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

}  // namespace zep

#endif  // ZEP_LIBRARY_PACKAGEINTERNAL_H
