// CMultiZepFile: the entries, the values text that lists them, the header line, the writer
// of the multi-package file, and finding and removing entries. Reading a multi-package
// file and what builds on it is MultiZepReader.cpp.

#include "MultiZepFile.h"

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "Compression.h"
#include "IOUtil.h"
#include "PlatformStreams.h"
#include "SafeWrite.h"
#include "Status.h"
#include "TextUtil.h"

using zep::Status;

namespace {
// ParseHeader takes these six fields by position, split at ';': magic, format version, compression
// of the values text, its plain length, its stored length, and the selection flag. A change of
// order or count here needs the same change there.
constexpr const char kMultiHeaderFormat[] = "%s;%.2f;%d;%d;%d;%d\n";
// The header states the values text's lengths as 32-bit numbers.
constexpr size_t kMaxStoredLength = 0x7FFFFFFF;
}  // namespace

SMultiZepFile::~SMultiZepFile() {
    delete[] Data;
    delete Package;
}

CMultiZepFile::CMultiZepFile() = default;

CMultiZepFile::~CMultiZepFile() = default;

bool CMultiZepFile::Keep(const Status& status) {
    m_sLastErrorMessage = status.message();
    return status.ok();
}

// Numbers count from 1, unlike the index RemoveFile takes. An entry outside the list is described
// by name alone, so the pointer must not be null but need not belong here.
std::string CMultiZepFile::Describe(const SMultiZepFile* entry) const {
    int number = 1;
    for (CListNode<SMultiZepFile>* node = m_lFiles->Front(); node; node = node->next, ++number)
        if (node->data == entry)
            return "entry " + std::to_string(number) + " '" + zep::Escaped(entry->FileName) + "'";
    return "entry '" + zep::Escaped(entry->FileName) + "'";
}

// Compares addresses and never looks into `entry`, so two entries with the same file name stay
// distinct.
bool CMultiZepFile::Holds(const SMultiZepFile* entry) const {
    for (CListNode<SMultiZepFile>* node = m_lFiles->Front(); node; node = node->next)
        if (node->data == entry) return true;
    return false;
}

// A name already in the list is not refused; it gives a second entry. Write rejects the entry
// until its Data or Package is set, and its Size must be set as well.
SMultiZepFile* CMultiZepFile::AddFileEntry(String filename) {
    auto* entry = new (std::nothrow) SMultiZepFile();
    if (!entry) return nullptr;
    entry->FileName = filename;
    entry->Selected = true;
    m_lFiles.Adopt(entry);
    return entry;
}

// The counterpart of ParseValueLine. A selected 120-byte entry gives "ZepFile:
// 1:120:a.zep:Tool|Ann|1.2". Nothing is escaped here, so Write checks the texts before calling
// this.
String CMultiZepFile::CreateData() {
    String text;
    if (!m_sName.empty()) text += "Name: " + m_sName + "\n";
    for (CListNode<SMultiZepFile>* node = m_lFiles->Front(); node; node = node->next) {
        const SMultiZepFile* e = node->data;
        text += "ZepFile: ";
        text += e->Selected ? "1:" : "0:";
        text += e->Size;
        text += ":" + e->FileName;
        // The package name decides for all three values: without it, author and version are left
        // out even when they are set.
        if (!e->PackageName.empty())
            text += ":" + e->PackageName + "|" + e->Author + "|" + e->Version;
        text += "\n";
    }
    return text;
}

namespace {

// Why a text would not read back from the values text as written: every line ends at a
// line feed, and an entry's file name is a field that ends at ':' (a carriage return is
// refused there too, as in any name a package writes). Empty when it reads back.
std::string ValuesTextRefusal(const String& text, bool fileName) {
    if (fileName && text.find(':') != std::string::npos) return "':'";
    if (text.find_first_of(fileName ? "\r\n" : "\n") != std::string::npos) return "a line break";
    return std::string();
}

}  // namespace

// Goes over the entries twice: the first pass refuses what cannot be listed or written before a
// file is opened, the second writes the packages. Returning before Commit leaves `path` as it was,
// so a failure can return at once.
Status CMultiZepFile::Write(const String& path) {
    if (const std::string holds = ValuesTextRefusal(m_sName, false); !holds.empty())
        return Status::InvalidArgument("the multi-package's name holds " + holds +
                                       ", which its list of packages cannot carry");
    // Every entry must be able to produce its bytes, else the sizes in the values text
    // would point the reader at the wrong places.
    for (CListNode<SMultiZepFile>* node = m_lFiles->Front(); node; node = node->next) {
        const SMultiZepFile* e = node->data;
        const std::pair<const char*, const String*> texts[] = {{"file name", &e->FileName},
                                                               {"package name", &e->PackageName},
                                                               {"author", &e->Author},
                                                               {"version", &e->Version}};
        // The address comparison picks out the file name, the one text that gets the stricter
        // rule.
        for (const auto& [what, text] : texts)
            if (const std::string holds = ValuesTextRefusal(*text, text == &e->FileName);
                !holds.empty())
                return Status::InvalidArgument(Describe(e) + ": its " + what + " holds " + holds +
                                               ", which the list of packages cannot carry");
        if (!e->Data && !e->Package)
            return Status::InvalidArgument(Describe(e) + ": holds neither its bytes nor a package");
        // Size is converted to size_t when Data is written, where -1 would become a huge length.
        // For a Package, the comparison with the written length catches a wrong Size instead.
        if (e->Data && e->Size < 0)
            return Status::InvalidArgument(Describe(e) + ": size " + std::to_string(e->Size) +
                                           " is negative");
    }

    String text = CreateData();
    // Both lengths are printed with %d after a cast to int, which a longer text would not fit.
    if (text.size() > kMaxStoredLength)
        return Status::InvalidArgument("the values text of " + std::to_string(text.size()) +
                                       " bytes is too long for the header");
    const auto* plain = reinterpret_cast<const unsigned char*>(text.data());
    std::vector<unsigned char> packed;
    // When no compression is chosen or compressing fails, the text is stored plain and the header
    // says so. Choosing LZMA also gives a zlib block, so values read as LZMA are written back as
    // zlib.
    bool compressed =
        (m_iDataCompression == COMPRESS_ZLIB || m_iDataCompression == COMPRESS_LZMA) &&
        zep::CompressWithCapacity(plain, text.size(), &packed);
    // Points into `text` or `packed`, so neither may change until the block is written.
    const unsigned char* block = compressed ? packed.data() : plain;
    size_t blockSize = compressed ? packed.size() : text.size();

    zep::AtomicFileWriter writer;
    FILE* stream = writer.Open(path);
    if (!stream) return Status::IOError(path + ": cannot create a file in its folder");
    const Status writeFailed = Status::IOError(path + ": writing failed");
    // The plain length goes out twice: in the header line and as four bytes before the block,
    // which is the one the reader decodes zlib with. The stored length tells it where the block
    // ends and the first package starts.
    if (fprintf(stream, kMultiHeaderFormat, MULTIZEP_MAGIC, static_cast<double>(ZEP_FORMAT_VERSION),
                compressed ? COMPRESS_ZLIB : COMPRESS_NONE, static_cast<int>(text.size()),
                static_cast<int>(blockSize), m_bAllowSelection ? 1 : 0) < 0 ||
        !zep::WriteBE32(stream, static_cast<uint32_t>(text.size())) ||
        !zep::WriteAll(stream, block, blockSize))
        return writeFailed;

    // Must follow the same order as CreateData, because the reader finds each package by adding up
    // the sizes before it: if the first starts at 300 with Size 100, the second is read from 400.
    for (CListNode<SMultiZepFile>* node = m_lFiles->Front(); node; node = node->next) {
        SMultiZepFile* e = node->data;
        // Data takes precedence over Package, so changes made to a Package are not written while
        // the entry still holds Data.
        if (e->Data) {
            if (!zep::WriteAll(stream, e->Data, static_cast<size_t>(e->Size))) return writeFailed;
            continue;
        }
        // The package must come out exactly as long as the size stated for it.
        const std::int64_t start = zep::platform::Tell(stream);
        if (start < 0) return writeFailed;
        if (!e->Package->WriteData(stream, nullptr))
            return Status::IOError(Describe(e) + ": " + e->Package->GetLastErrorMessage());
        const long long written = zep::platform::Tell(stream) - start;
        // The list with the sizes is already in the stream, so a difference cannot be corrected
        // here. With 118 stated and 120 written, the next package would be read two bytes too
        // early.
        if (written != e->Size)
            return Status::InvalidArgument(Describe(e) + ": the package came out " +
                                           std::to_string(written) + " bytes, not the " +
                                           std::to_string(e->Size) + " stated for it");
    }
    if (!writer.Commit()) return writeFailed;
    return Status::OK();
}

bool CMultiZepFile::WriteFile(String path) {
    return Keep(Write(path));
}

SMultiZepFile* CMultiZepFile::FindFile(String filename) {
    for (CListNode<SMultiZepFile>* node = m_lFiles->Front(); node; node = node->next)
        if (node->data->FileName == filename) return node->data;
    return nullptr;
}

bool CMultiZepFile::RemoveFile(int index) {
    SMultiZepFile* entry = m_lFiles->Get(index);
    if (!entry)
        return Keep(Status::NotFound("no entry " + std::to_string(index) + " among " +
                                     std::to_string(m_lFiles->size())));
    // Get counts from 0 but erase from 1, so index 2 is erased as 3. The entry was fetched
    // beforehand because its node is gone after this.
    m_lFiles->erase(index + 1);
    delete entry;
    return Keep(Status::OK());
}

bool CMultiZepFile::RemoveFile(SMultiZepFile* entry) {
    int index = 0;
    // Returns straight after the removal, so the loop never steps on from a node that was erased.
    for (CListNode<SMultiZepFile>* node = m_lFiles->Front(); node; node = node->next, ++index)
        if (node->data == entry) return RemoveFile(index);
    return Keep(Status::NotFound("the entry is not one of this multi-package's"));
}

// The name, the header values and the name of the file read all stay.
void CMultiZepFile::ClearFiles() {
    m_lFiles.Clear();
}

bool CMultiZepFile::ParseHeader(String line) {
    // Checked before any member is set, so a line with another magic changes nothing.
    if (!(line.GetToken(1, ';') == MULTIZEP_MAGIC)) return false;
    m_fVersion = line.GetToken(2, ';').ToFloat();
    // Later format versions are refused (and so is a version that is not a number).
    if (!(m_fVersion <= ZEP_FORMAT_VERSION)) return false;
    m_iDataCompression = line.GetToken(3, ';').ToInt();
    // Taken without a range check. Read refuses a negative stored length; the plain length is only
    // kept for its getter.
    m_lDataSize = line.GetToken(4, ';').ToLong();
    m_lDataCompressedSize = line.GetToken(5, ';').ToLong();
    m_bAllowSelection = line.GetToken(6, ';').ToInt() != 0;
    return true;
}

bool CMultiZepFile::ParseValueLine(String line) {
    const String key = line.GetToken(1, ' ');
    // Takes the rest of the line, spaces included, so "Name: My Tools" gives "My Tools".
    const String value = line.GetToken(2, -1, ' ');
    if (key == "Name:") {
        m_sName = value;
        return true;
    }
    if (!(key == "ZepFile:")) return false;

    auto* entry = new (std::nothrow) SMultiZepFile();
    if (!entry) return false;
    entry->Selected = value.GetToken(1, ':').ToInt() != 0;
    // A negative Size is accepted here and refused by Read, which also sets Offset once the whole
    // list is known.
    entry->Size = value.GetToken(2, ':').ToLong();
    entry->FileName = value.GetToken(3, ':');
    // Runs to the end of the line, so a ':' in the package name, author or version is kept.
    const String rest = value.GetToken(4, -1, ':');
    if (!rest.empty()) {
        entry->PackageName = rest.GetToken(1, '|');
        entry->Author = rest.GetToken(2, '|');
        // The version takes all that follows the second '|': "Tool|Ann|1.2|b" gives version
        // "1.2|b".
        entry->Version = rest.GetToken(3, -1, '|');
    }
    m_lFiles.Adopt(entry);
    return true;
}

// Adds to the entries already there, so Read empties the list first. Results of ParseValueLine are
// ignored, which lets lines with an unknown key pass.
void CMultiZepFile::ReadValues(String text) {
    zep::ForEachLine(text, [this](std::string_view line, int) {
        if (!line.empty()) ParseValueLine(String(line.data(), line.size()));
    });
}
