#include "MultiZepFile.h"

#include <cstdio>
#include <vector>

#include "IOUtil.h"

namespace {
constexpr const char kMultiHeaderFormat[] = "%s;%.2f;%d;%d;%d;%d\n";
constexpr size_t kMaxStoredLength = 0x7FFFFFFF;
}  // namespace

SMultiZepFile::~SMultiZepFile() {
    delete[] Data;
    delete Package;
}

CMultiZepFile::CMultiZepFile() = default;

CMultiZepFile::~CMultiZepFile() {
    ClearFiles();
}

SMultiZepFile* CMultiZepFile::AddFileEntry(String filename) {
    auto* entry = new SMultiZepFile();
    entry->FileName = filename;
    entry->Selected = true;
    m_lFiles.push_back(entry);
    return entry;
}

String CMultiZepFile::CreateData() {
    String text;
    if (!m_sName.empty()) text += "Name: " + m_sName + "\n";
    for (CListNode<SMultiZepFile>* node = m_lFiles.Front(); node; node = node->next) {
        const SMultiZepFile* e = node->data;
        text += "ZepFile: ";
        text += e->Selected ? "1:" : "0:";
        text += e->Size;
        text += ":" + e->FileName;
        if (!e->PackageName.empty())
            text += ":" + e->PackageName + "|" + e->Author + "|" + e->Version;
        text += "\n";
    }
    return text;
}

bool CMultiZepFile::WriteFile(String path) {
    // Every entry must be able to produce its bytes, else the sizes in the values text
    // would point the reader at the wrong places.
    for (CListNode<SMultiZepFile>* node = m_lFiles.Front(); node; node = node->next) {
        const SMultiZepFile* e = node->data;
        if (!e->Data && !e->Package) return false;
        if (e->Data && e->Size < 0) return false;
    }

    String text = CreateData();
    // The header states the lengths as 32-bit numbers.
    if (text.size() > kMaxStoredLength) return false;
    const auto* plain = reinterpret_cast<const unsigned char*>(text.data());
    std::vector<unsigned char> packed;
    bool compressed =
        (m_iDataCompression == COMPRESS_ZLIB || m_iDataCompression == COMPRESS_LZMA) &&
        zep::CompressWithCapacity(plain, text.size(), &packed);
    const unsigned char* block = compressed ? packed.data() : plain;
    size_t blockSize = compressed ? packed.size() : text.size();

    zep::AtomicFileWriter writer;
    FILE* stream = writer.Open(path);
    if (!stream) return false;
    if (fprintf(stream, kMultiHeaderFormat, MULTIZEP_MAGIC, static_cast<double>(ZEP_FORMAT_VERSION),
                compressed ? COMPRESS_ZLIB : COMPRESS_NONE, static_cast<int>(text.size()),
                static_cast<int>(blockSize), m_bAllowSelection ? 1 : 0) < 0)
        return false;
    if (!zep::WriteBE32(stream, static_cast<uint32_t>(text.size()))) return false;
    if (!zep::WriteAll(stream, block, blockSize)) return false;

    for (CListNode<SMultiZepFile>* node = m_lFiles.Front(); node; node = node->next) {
        SMultiZepFile* e = node->data;
        if (e->Data) {
            if (!zep::WriteAll(stream, e->Data, static_cast<size_t>(e->Size))) return false;
            continue;
        }
        // The package must come out exactly as long as the size stated for it.
        long start = ftell(stream);
        if (start < 0 || !e->Package->WriteData(stream, nullptr)) return false;
        if (ftell(stream) - start != e->Size) return false;
    }
    return writer.Commit();
}

SMultiZepFile* CMultiZepFile::FindFile(String filename) {
    for (CListNode<SMultiZepFile>* node = m_lFiles.Front(); node; node = node->next)
        if (node->data->FileName == filename) return node->data;
    return nullptr;
}

bool CMultiZepFile::RemoveFile(int index) {
    SMultiZepFile* entry = m_lFiles.Get(index);
    if (!entry) return false;
    m_lFiles.erase(index + 1);
    delete entry;
    return true;
}

bool CMultiZepFile::RemoveFile(SMultiZepFile* entry) {
    int index = 0;
    for (CListNode<SMultiZepFile>* node = m_lFiles.Front(); node; node = node->next, ++index)
        if (node->data == entry) return RemoveFile(index);
    return false;
}

void CMultiZepFile::ClearFiles() {
    for (CListNode<SMultiZepFile>* node = m_lFiles.Front(); node; node = node->next)
        delete node->data;
    m_lFiles.destroy();
}

// ---- Reading: filled in with the multi-package reader ----

bool CMultiZepFile::ReadFile(String, bool) {
    return false;
}
bool CMultiZepFile::ParseHeader(String) {
    return false;
}
bool CMultiZepFile::ParseValueLine(String) {
    return false;
}
void CMultiZepFile::ReadValues(String) {}
bool CMultiZepFile::ReadAllZep(int) {
    return false;
}
bool CMultiZepFile::ReadZep(SMultiZepFile*, int) {
    return false;
}
bool CMultiZepFile::ReadAllFilesToMemory() {
    return false;
}
bool CMultiZepFile::ReadFileToMemory(SMultiZepFile*) {
    return false;
}
bool CMultiZepFile::ExtractData(SMultiZepFile*) {
    return false;
}
bool CMultiZepFile::ExtractFile(SMultiZepFile*, String) {
    return false;
}
bool CMultiZepFile::ExtractAll(String) {
    return false;
}
bool CMultiZepFile::SplitMulti(String, String) {
    return false;
}
bool CMultiZepFile::AddFile(String, bool) {
    return false;
}
