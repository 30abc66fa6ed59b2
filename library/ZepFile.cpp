#include "ZepFile.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "7Decoder.h"
#include "IOUtil.h"

namespace {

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
String EncodeValue(const String& value) {
    String v = value;
    return v.FindReplace("\n", "<br>");
}

String DecodeValue(const String& value) {
    String v = value;
    return v.FindReplace("<br>", "\n");
}

// Header lines of a package file are short; a stream without line ends stops here.
constexpr size_t kMaxHeaderLine = 64 * 1024;

// Lengths in package files are 32-bit.
constexpr long kMaxBlock = 0xFFFFFFFFL - 4;

// Size of an entry before compression: the first non-zero of the recorded uncompressed
// size, the size on disk and the stored size.
long SizeBeforeCompression(const CFile* file) {
    if (file->GetUncompressedSize()) return file->GetUncompressedSize();
    if (file->GetFileSize()) return file->GetFileSize();
    return file->GetDataSize();
}

// Whether an entry holds data that can be written as a data block.
bool HoldsData(const CFile* file) {
    return file->GetData() && file->GetDataSize() > 0;
}

// Whether an entry of Files gets a line in the files section (and so a data block).
// Evaluated after the entry was loaded and compressed.
bool IsListed(const CFile* file) {
    return HoldsData(file) && !GetFileTypeString(file->GetFileType()).empty();
}

bool IsDefaultLanguage(const String& language) {
    return language == "Default" || language == "0";
}

}  // namespace

SWares::~SWares() {
    ReleaseAll(Texts);
}

// ---------------------------------------------------------------------------
// CBaseFile: construction and whole record

CBaseFile::CBaseFile() {
    SetDefaults();
}

CBaseFile::~CBaseFile() {
    ReleaseAll(m_lFiles);
    ReleaseAll(m_lNames);
    ClearInstallTexts();
}

void CBaseFile::Delete() {
    ReleaseAll(m_lFiles);
    m_pIconFile.reset();
    ClearInstallTexts();
}

void CBaseFile::SetDefaults() {
    m_iValueCompression = COMPRESS_ZLIB;
    m_iFilesCompression = COMPRESS_ZLIB;
    m_iDataCompression = COMPRESS_ZLIB;
    // The record owns its icon, so dropping the reference releases it.
    m_pIconFile.reset();
    m_iLastError = 0;
    m_iGameVersion = 0;
    m_bSigned = false;
}

void CBaseFile::ClearInstallTexts() {
    ReleaseAll(m_lInstallText);
    ReleaseAll(m_lUninstallText);
}

void CBaseFile::SetName(String name) {
    m_sName = name.Remove('|');
}

void CBaseFile::SetAuthor(String author) {
    m_sAuthor = author.Remove('|');
}

void CBaseFile::SetIcon(CFile* icon, String ext) {
    if (icon != m_pIconFile.get()) m_pIconFile.reset(icon);
    m_sIconExt = ext;
}

// ---------------------------------------------------------------------------
// Names per language

void CBaseFile::AddLanguageName(String language, String name) {
    if (SNames* same = m_namesIndex.Find(m_lNames, language)) {
        same->Name = name;
        return;
    }
    auto* entry = new SNames;
    entry->Language = language;
    entry->Name = name;
    m_lNames.push_back(entry);
    m_namesIndex.Appended(m_lNames, entry);
}

String CBaseFile::GetLanguageName(String language) {
    for (CListNode<SNames>* node = m_lNames.Front(); node; node = node->next)
        if (node->data->Language == language) return node->data->Name;
    return m_sName;
}

void CBaseFile::ClearNames() {
    ReleaseAll(m_lNames);
}

// ---------------------------------------------------------------------------
// Install and uninstall texts

SInstallText* CBaseFile::AddInstallText(bool before, bool install, String language, String text) {
    CLinkList<SInstallText>& list = install ? m_lInstallText : m_lUninstallText;
    SInstallText* record = nullptr;
    if (language == "0") {
        // The default language takes the first record, whatever its language.
        if (list.Front()) {
            record = list.Front()->data;
        } else {
            record = new SInstallText;
            record->Language = language;
            list.push_front(record);
        }
    } else {
        auto& index = install ? m_installIndex : m_uninstallIndex;
        record = index.Find(list, language);
        if (!record) {
            record = new SInstallText;
            record->Language = language;
            list.push_back(record);
            index.Appended(list, record);
        }
    }
    if (before)
        record->Before = text;
    else
        record->After = text;
    return record;
}

SInstallText* CBaseFile::AddInstallBeforeText(String language, String text) {
    return AddInstallText(true, true, language, text);
}
SInstallText* CBaseFile::AddInstallAfterText(String language, String text) {
    return AddInstallText(false, true, language, text);
}
SInstallText* CBaseFile::AddUninstallBeforeText(String language, String text) {
    return AddInstallText(true, false, language, text);
}
SInstallText* CBaseFile::AddUninstallAfterText(String language, String text) {
    return AddInstallText(false, false, language, text);
}

namespace {

// Appends an owned record, replacing (and releasing) other records of the same language.
void AddWholeText(CLinkList<SInstallText>& list, SInstallText* text) {
    if (!text) return;
    CListNode<SInstallText>* node = list.Front();
    while (node) {
        CListNode<SInstallText>* following = node->next;
        if (node->data == text) return;  // already held
        node = following;
    }
    node = list.Front();
    while (node) {
        CListNode<SInstallText>* following = node->next;
        if (node->data->Language == text->Language) {
            delete node->data;
            list.remove(node, true);
        }
        node = following;
    }
    list.push_back(text);
}

}  // namespace

void CBaseFile::AddInstallText(SInstallText* text) {
    AddWholeText(m_lInstallText, text);
}

void CBaseFile::AddUninstallText(SInstallText* text) {
    AddWholeText(m_lUninstallText, text);
}

SInstallText* CBaseFile::FindInstallText(bool install, String language) {
    CLinkList<SInstallText>& list = install ? m_lInstallText : m_lUninstallText;
    for (CListNode<SInstallText>* node = list.Front(); node; node = node->next)
        if (node->data->Language == language) return node->data;
    return nullptr;
}

void CBaseFile::RemoveInstallText(bool install, String language) {
    SInstallText* text = FindInstallText(install, language);
    if (text) ReleaseOne(install ? m_lInstallText : m_lUninstallText, text);
}

bool CBaseFile::IsThereInstallText(bool install) {
    CLinkList<SInstallText>& list = install ? m_lInstallText : m_lUninstallText;
    if (list.size() > 1) return true;
    if (list.size() == 1) {
        SInstallText* text = list.Front()->data;
        return !text->Before.empty() || !text->After.empty();
    }
    return false;
}

namespace {

// The text to show for a language: the last non-empty text in that language, else the
// first non-empty text of the default language, else empty.
String ChooseText(CLinkList<SInstallText>* list, const String& language, bool before) {
    String result;
    if (!list) return result;
    for (CListNode<SInstallText>* node = list->Front(); node; node = node->next) {
        const SInstallText* text = node->data;
        const String& value = before ? text->Before : text->After;
        if (text->Language == language && !value.empty()) result = value;
        if (result.empty() && IsDefaultLanguage(text->Language)) result = value;
    }
    return result;
}

}  // namespace

String CBaseFile::GetBeforeText(CLinkList<SInstallText>* list, String language) {
    return ChooseText(list, language, true);
}

String CBaseFile::GetAfterText(CLinkList<SInstallText>* list, String language) {
    return ChooseText(list, language, false);
}

// ---------------------------------------------------------------------------
// Carried files

namespace {

// Key of an entry for the replacement rule: type, folder and name, letters A-Z folded.
std::string FileKey(const CFile* file) {
    std::string key = std::to_string(file->GetFileType());
    const String dir = file->GetDir();
    const String name = file->GetName();
    key += ':' + std::to_string(dir.size()) + ':';
    for (const std::string* part :
         {static_cast<const std::string*>(&dir), static_cast<const std::string*>(&name)})
        for (char c : *part) key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return key;
}

}  // namespace

void CBaseFile::RebuildFileIndex() {
    m_fileIndex.clear();
    m_fileIndexAmbiguous = false;
    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next) {
        if (!m_fileIndex.emplace(FileKey(node->data), node).second) m_fileIndexAmbiguous = true;
        node->data->WatchKey(m_fileIndexStale);
    }
    *m_fileIndexStale = false;
    m_fileIndexChanges = m_lFiles.Changes();
}

CListNode<CFile>* CBaseFile::FindSameEntry(const CFile* file) {
    if (*m_fileIndexStale || m_fileIndexChanges != m_lFiles.Changes()) RebuildFileIndex();
    if (m_fileIndexAmbiguous) {
        for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next) {
            const CFile* old = node->data;
            if (old->GetFileType() == file->GetFileType() && old->GetName() == file->GetName() &&
                old->GetDir() == file->GetDir())
                return node;
        }
        return nullptr;
    }
    auto found = m_fileIndex.find(FileKey(file));
    return found == m_fileIndex.end() ? nullptr : found->second;
}

void CBaseFile::AddFile(CFile* file) {
    if (!file) return;
    if (CListNode<CFile>* same = FindSameEntry(file)) {
        CFile* old = same->data;
        m_lFiles.remove(same, true);
        if (old != file) delete old;
    }
    CListNode<CFile>* node = m_lFiles.push_back(file);
    if (m_fileIndexAmbiguous) return;  // rebuilt (and found ambiguous) at the next use
    // Keep the index current: the new entry takes the key of the one it replaced.
    m_fileIndex[FileKey(file)] = node;
    file->WatchKey(m_fileIndexStale);
    m_fileIndexChanges = m_lFiles.Changes();
}

CFile* CBaseFile::AddFile(String path, String dir, int type) {
    auto* file = new CFile(path);
    file->SetDir(dir);
    file->SetFileType(type);
    AddFile(file);
    return file;
}

CFile* CBaseFile::FindFile(String filename, int type, String dir) {
    String name = filename.lower().FindReplace("\\", "/");
    name = name.GetToken(name.NumToken('/'), '/');
    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next) {
        CFile* file = node->data;
        if (file->GetFileType() != type) continue;
        if (file->GetDir() != dir) continue;
        if (file->GetName().lower() == name) return file;
    }
    return nullptr;
}

CFile* CBaseFile::FindFileAt(int type, int index) {
    int seen = 0;
    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next) {
        if (node->data->GetFileType() != type) continue;
        if (seen == index) return node->data;
        ++seen;
    }
    return nullptr;
}

bool CBaseFile::RemoveFile(int index) {
    if (index < 0 || index >= m_lFiles.size()) return false;
    delete m_lFiles.Get(index);
    m_lFiles.erase(index + 1);
    return true;
}

bool CBaseFile::RemoveFile(CFile* file) {
    int index = 0;
    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next, ++index)
        if (node->data == file) return RemoveFile(index);
    return false;
}

bool CBaseFile::RemoveFile(String filename, int type) {
    CFile* file = FindFile(filename, type, "");
    if (!file) return false;
    return RemoveFile(file);
}

void CBaseFile::RemoveAllFiles(int type) {
    CListNode<CFile>* node = m_lFiles.Front();
    while (node) {
        CListNode<CFile>* following = node->next;
        if (type == FILETYPE_NONE || node->data->GetFileType() == type) {
            delete node->data;
            m_lFiles.remove(node, true);
        }
        node = following;
    }
}

int CBaseFile::CountFiles(int type) {
    int count = 0;
    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next)
        if (node->data->GetFileType() == type) ++count;
    return count;
}

bool CBaseFile::AnyFileType(int type) {
    return CountFiles(type) > 0;
}

long CBaseFile::GetFullFileSize() {
    long size = 1000;
    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next)
        size += SizeBeforeCompression(node->data);
    if (m_pIconFile) size += SizeBeforeCompression(m_pIconFile.get());
    return size;
}

void CBaseFile::CompressAllFiles(int compressionType) {
    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next)
        node->data->CompressData(compressionType, nullptr);
}

String CBaseFile::GetNameValidFile() {
    String name;
    for (char c : m_sName) {
        switch (c) {
            case ':':
            case '/':
            case '\\':
            case '*':
            case '?':
            case '"':
            case '<':
            case '>':
            case '|':
                break;
            default:
                name += c;
        }
    }
    return name;
}

// ---------------------------------------------------------------------------
// Values section

String CBaseFile::CreateValuesLine() {
    String text;
    auto always = [&text](const char* key, const String& value) {
        text += key;
        text += EncodeValue(value);
        text += "\n";
    };
    auto ifSet = [&always](const char* key, const String& value) {
        if (!value.empty()) always(key, value);
    };
    always("Name: ", m_sName);
    always("Author: ", m_sAuthor);
    always("Version: ", m_sVersion);
    ifSet("Date: ", m_sCreationDate);
    ifSet("WebAddress: ", m_sWebAddress);
    ifSet("WebSite: ", m_sWebSite);
    ifSet("Email: ", m_sEmail);
    ifSet("WebMirror1: ", m_sWebMirror1);
    ifSet("WebMirror2: ", m_sWebMirror2);
    ifSet("Desc: ", m_sDescription);
    always("GameVersion: ", String::Number(m_iGameVersion));

    auto texts = [&ifSet](CLinkList<SInstallText>& list, const char* afterKey,
                          const char* beforeKey) {
        for (CListNode<SInstallText>* node = list.Front(); node; node = node->next) {
            const SInstallText* t = node->data;
            if (!t->After.empty()) ifSet(afterKey, t->Language + "|" + t->After);
            if (!t->Before.empty()) ifSet(beforeKey, t->Language + "|" + t->Before);
        }
    };
    texts(m_lUninstallText, "UninstallAfter: ", "UninstallBefore: ");
    texts(m_lInstallText, "InstallAfter: ", "InstallBefore: ");

    for (CListNode<SNames>* node = m_lNames.Front(); node; node = node->next)
        always("ScriptName: ", node->data->Language + ":" + node->data->Name);
    return text;
}

bool CBaseFile::ParseValueLine(String line) {
    String key = line.GetToken(1, ' ');
    String value = line.GetToken(2, -1, ' ');

    struct TextKey {
        const char* key;
        String* field;
    };
    const TextKey plain[] = {
        {"Name:", &m_sName},
        {"Author:", &m_sAuthor},
        {"Version:", &m_sVersion},
        {"Date:", &m_sCreationDate},
        {"WebAddress:", &m_sWebAddress},
        {"WebSite:", &m_sWebSite},
        {"Email:", &m_sEmail},
        {"WebMirror1:", &m_sWebMirror1},
        {"WebMirror2:", &m_sWebMirror2},
    };
    if (key == "GameVersion:") {
        m_iGameVersion = value.ToInt();
        return true;
    }
    for (const TextKey& k : plain) {
        if (key == k.key) {
            *k.field = value;
            return true;
        }
    }
    if (key == "Desc:") {
        m_sDescription = DecodeValue(value);
        return true;
    }

    struct NoteKey {
        const char* key;
        bool before;
        bool install;
    };
    const NoteKey notes[] = {
        {"UninstallAfter:", false, false},
        {"UninstallBefore:", true, false},
        {"InstallAfter:", false, true},
        {"InstallBefore:", true, true},
    };
    for (const NoteKey& k : notes) {
        if (key == k.key) {
            AddInstallText(k.before, k.install, value.GetToken(1, '|'), value.GetToken(2, -1, '|'));
            return true;
        }
    }
    if (key == "ScriptName:") {
        AddLanguageName(value.GetToken(1, ':'), value.GetToken(2, -1, ':'));
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Files section

String CBaseFile::CreateFilesLine(bool count, CProgressInfo* progress) {
    String text;
    if (count) {
        m_iNumFiles = 0;
        m_lTotalDataSize = 0;
    }

    // Data that cannot be compressed is still carried: it is listed as it is held, and
    // field 4 always names the entry's own compression. Only entries sourced from disk
    // are ever loaded from disk; package data never names a file to read.
    if (CFile* icon = m_pIconFile.get()) {
        if (!icon->GetData() && icon->HasSourcePath()) icon->ReadFromFile();
        icon->CompressData(m_iDataCompression, progress);
        if (HoldsData(icon)) {
            text += String("Icon:") + String(icon->GetDataSize() + 4) + ":" +
                    String(SizeBeforeCompression(icon)) + ":" + String(icon->GetCompressionType()) +
                    ":" + m_sIconExt + "\n";
            if (count) {
                ++m_iNumFiles;
                m_lTotalDataSize += icon->GetDataSize() + 4;
            }
        }
    }

    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next) {
        CFile* file = node->data;
        if (progress) progress->DoingFile(file);
        if (!file->GetData() && file->HasSourcePath()) {
            if (!file->ReadFromFile() && file->GetLastError() == 1 && !file->CompressFile(progress))
                continue;
        }
        if (!HoldsData(file)) continue;
        file->CompressData(m_iDataCompression, progress);
        if (!IsListed(file)) continue;

        String type = GetFileTypeString(file->GetFileType());
        if (file->GetShared()) type = "$" + type;
        text += type + ":" + String(file->GetDataSize() + 4) + ":" +
                String(SizeBeforeCompression(file)) + ":" + String(file->GetCompressionType()) +
                ":" + String(static_cast<long>(file->GetCreationTime())) + ":" +
                (file->GetCompressedToFile() ? "1" : "0") + ":" + file->GetName();
        if (!file->GetDir().empty()) text += ":" + file->GetDir();
        text += "\n";
        if (count) {
            ++m_iNumFiles;
            m_lTotalDataSize += file->GetDataSize() + 4;
        }
    }
    return text;
}

// ---------------------------------------------------------------------------
// Header lines and recognition

String CBaseFile::GetEndOfLine(FILE* stream, int* line, bool upper) {
    String result;
    int c = fgetc(stream);
    if (c == EOF || c == 0xFF) return result;
    while (c != '\r' && c != '\n' && c != EOF) {
        result += static_cast<char>(c);
        if (result.size() >= kMaxHeaderLine) break;
        c = fgetc(stream);
    }
    if (line) ++*line;
    if (upper) result.ToUpper();
    return result;
}

int CBaseFile::CheckFile(String path, float* version) {
    FILE* stream = fopen(path.FindReplace("\\", "/").c_str(), "rb");
    if (!stream) return 0;
    String line = GetEndOfLine(stream, nullptr, false);
    fclose(stream);
    if (version) *version = line.GetToken(2, ';').ToFloat();
    String magic = line.GetToken(1, ';');
    if (magic == ZEP_MAGIC) return 1;
    if (magic == MULTIZEP_MAGIC) return 2;
    return 0;
}

// ---------------------------------------------------------------------------
// CZepFile: construction and whole record

CZepFile::CZepFile() = default;

CZepFile::~CZepFile() {
    ClearWares();
    ClearSettings();
}

void CZepFile::Delete() {
    ClearWares();
    ClearNames();
    ClearSettings();
    CBaseFile::Delete();
}

void CZepFile::SetDefaults() {
    m_bPackageUpdate = false;
    m_bCustomStart = false;
    m_bPatch = false;
    m_bForceProfile = false;
    m_pLastWare = nullptr;
    CBaseFile::SetDefaults();
}

// ---------------------------------------------------------------------------
// Script type, the other mod, checks

void CZepFile::SetAnotherMod(String name, String author) {
    m_sOtherName = name;
    m_sOtherAuthor = author;
}

bool CZepFile::IsAnotherMod() const {
    return !m_sOtherName.empty() && !m_sOtherAuthor.empty();
}

bool CZepFile::IsMatchingMod(String mod) {
    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next) {
        CFile* file = node->data;
        if (file->GetFileType() != FILETYPE_MOD || file->IsFakePatch()) continue;
        if (file->GetBaseName() == mod) return true;
    }
    return false;
}

bool CZepFile::UpdateSigned() {
    if (!m_lWares.empty() || m_bPatch || m_bCustomStart) {
        m_bSigned = false;
        return m_bSigned;
    }
    m_bSigned = true;
    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next) {
        switch (node->data->GetFileType()) {
            case FILETYPE_EXTRA:
            case FILETYPE_TEXT:
            case FILETYPE_SOUND:
            case FILETYPE_SCREEN:
            case FILETYPE_README:
                break;
            default:
                m_bSigned = false;
                return m_bSigned;
        }
    }
    return m_bSigned;
}

bool CZepFile::CheckValidReadmes() {
    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next) {
        CFile* file = node->data;
        if (file->GetFileType() == FILETYPE_README && file->CheckValidFilePointer()) return true;
    }
    return false;
}

int CZepFile::CheckValidCustomStart() {
    if (!IsAnotherMod()) return 1;
    static const std::string kSuffix = ".initplayership";
    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next) {
        CFile* file = node->data;
        if (file->GetFileType() != FILETYPE_SCRIPT) continue;
        std::string name = file->GetName().lower();
        size_t dot = name.rfind('.');
        if (dot != std::string::npos) name.resize(dot);
        if (name.size() >= kSuffix.size() &&
            name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
            return 0;
    }
    return 2;
}

// ---------------------------------------------------------------------------
// Wares

void CZepFile::AddWare(String definition) {
    auto* ware = new SWares;
    String type = definition.GetToken(1, ':');
    ware->Type = type.empty() ? 0 : type[0];
    ware->Value1 = definition.GetToken(2, ':').ToLong();
    ware->Value2 = definition.GetToken(3, ':').ToInt();
    ware->Value3 = definition.GetToken(4, ':').ToInt();
    ware->ID = definition.GetToken(5, ':');
    ware->Value4 = definition.GetToken(6, ':').ToInt();
    m_lWares.push_back(ware);
    m_pLastWare = ware;
}

void CZepFile::AddWare(SWares* ware) {
    if (!ware) return;
    ware->ID = ware->ID.Remove(' ').upper();
    for (CListNode<SWares>* node = m_lWares.Front(); node; node = node->next) {
        if (node->data == ware) return;  // already held
    }
    for (CListNode<SWares>* node = m_lWares.Front(); node; node = node->next) {
        SWares* old = node->data;
        if (old->ID == ware->ID) {
            if (old == m_pLastWare) m_pLastWare = nullptr;
            m_lWares.remove(node, true);
            delete old;
            break;
        }
    }
    m_lWares.push_back(ware);
}

SWares* CZepFile::FindWare(String id) {
    for (CListNode<SWares>* node = m_lWares.Front(); node; node = node->next) {
        SWares* ware = node->data;
        ware->ID.ToUpper();
        if (ware->ID == id) return ware;
    }
    return nullptr;
}

void CZepFile::RemoveWare(String id) {
    SWares* ware = FindWare(id);
    if (!ware) return;
    if (ware == m_pLastWare) m_pLastWare = nullptr;
    ReleaseOne(m_lWares, ware);
}

void CZepFile::ClearWares() {
    ReleaseAll(m_lWares);
    m_pLastWare = nullptr;
}

void CZepFile::AddWareText(String definition) {
    if (!m_pLastWare) return;
    auto* text = new SWaresText;
    text->Language = definition.GetToken(1, ' ').ToInt();
    String rest = definition.GetToken(2, -1, ' ');
    text->Name = rest.GetToken(1, '|');
    text->Description = rest.GetToken(2, -1, '|');
    m_pLastWare->Texts.push_back(text);
}

void CZepFile::AddWareText(SWares* ware, int language, String name, String description) {
    if (!ware) return;
    for (CListNode<SWaresText>* node = ware->Texts.Front(); node; node = node->next) {
        if (node->data->Language == language) {
            node->data->Name = name;
            node->data->Description = description;
            return;
        }
    }
    auto* text = new SWaresText;
    text->Language = language;
    text->Name = name;
    text->Description = description;
    ware->Texts.push_back(text);
}

void CZepFile::RemoveWareText(String id, int language) {
    SWares* ware = FindWare(id);
    if (!ware) return;
    for (CListNode<SWaresText>* node = ware->Texts.Front(); node; node = node->next) {
        if (node->data->Language == language) {
            ReleaseOne(ware->Texts, node->data);
            return;
        }
    }
}

void CZepFile::ClearWareText(SWares* ware) {
    if (ware) ReleaseAll(ware->Texts);
}

void CZepFile::ClearWareText(String id) {
    ClearWareText(FindWare(id));
}

// ---------------------------------------------------------------------------
// Settings

SSettingType* CZepFile::AddSetting(String key, int type) {
    key.RemoveChar('|');
    if (m_settingsIndex.Find(m_lSettings, key)) return nullptr;
    SSettingType* setting = nullptr;
    switch (type) {
        case SETTING_INTEGER:
            setting = new SSettingInteger;
            break;
        case SETTING_STRING:
            setting = new SSettingString;
            break;
        case SETTING_CHECK:
            setting = new SSettingCheck;
            break;
        default:
            return nullptr;
    }
    setting->Key = key;
    m_lSettings.push_back(setting);
    m_settingsIndex.Appended(m_lSettings, setting);
    return setting;
}

void CZepFile::ConvertSetting(SSettingType* setting, String value) {
    if (!setting) return;
    switch (setting->Type) {
        case SETTING_INTEGER:
            static_cast<SSettingInteger*>(setting)->Value = value.ToInt();
            break;
        case SETTING_STRING:
            static_cast<SSettingString*>(setting)->Value = value;
            break;
        case SETTING_CHECK:
            static_cast<SSettingCheck*>(setting)->Value = value.ToBool();
            break;
        default:
            break;
    }
}

String CZepFile::GetSetting(SSettingType* setting) {
    if (!setting) return String();
    switch (setting->Type) {
        case SETTING_INTEGER:
            return String::Number(static_cast<SSettingInteger*>(setting)->Value);
        case SETTING_STRING:
            return static_cast<SSettingString*>(setting)->Value;
        case SETTING_CHECK:
            return static_cast<SSettingCheck*>(setting)->Value ? "1" : "0";
        default:
            return String();
    }
}

void CZepFile::ClearSettings() {
    ReleaseAll(m_lSettings);
}

// ---------------------------------------------------------------------------
// Values section of a script package

String CZepFile::CreateValuesLine() {
    String text = CBaseFile::CreateValuesLine();
    auto line = [&text](const String& key, const String& value) {
        text += key;
        text += EncodeValue(value);
        text += "\n";
    };
    if (!m_sOtherAuthor.empty() && !m_sOtherName.empty())
        line("AnotherMod: ", m_sOtherAuthor + "|" + m_sOtherName);
    if (m_bCustomStart) text += "CustomStart\n";
    if (m_bPackageUpdate) text += "PackageUpdate\n";
    if (m_bPatch) text += "Patch\n";
    if (m_bForceProfile) text += "ForceProfile\n";
    if (!m_sScriptType.empty()) line("ScriptType: ", m_sScriptType);

    for (CListNode<SSettingType>* node = m_lSettings.Front(); node; node = node->next) {
        SSettingType* s = node->data;
        line("Setting: ", String::Number(s->Type) + "|" + s->Key + "|" + GetSetting(s));
    }
    for (CListNode<SWares>* node = m_lWares.Front(); node; node = node->next) {
        const SWares* w = node->data;
        line("Ware: ", String(w->Type) + ":" + String::Number(w->Value1) + ":" +
                           String::Number(w->Value2) + ":" + String::Number(w->Value3) + ":" +
                           w->ID + ":" + String::Number(w->Value4));
        for (CListNode<SWaresText>* t = w->Texts.Front(); t; t = t->next)
            line("WareText: ", String::Number(t->data->Language) + " " + t->data->Name + "|" +
                                   t->data->Description);
    }
    return text;
}

bool CZepFile::ParseValueLine(String line) {
    String key = line.GetToken(1, ' ');
    String value = line.GetToken(2, -1, ' ');

    if (key == "AnotherMod:") {
        m_sOtherAuthor = value.GetToken(1, '|');
        m_sOtherName = value.GetToken(2, -1, '|');
        return true;
    }
    if (line == "CustomStart") {
        m_bCustomStart = true;
        return true;
    }
    if (line == "PackageUpdate") {
        m_bPackageUpdate = true;
        return true;
    }
    if (line == "Patch") {
        m_bPatch = true;
        return true;
    }
    if (line == "ForceProfile") {
        m_bForceProfile = true;
        return true;
    }
    if (key == "ScriptType:") {
        m_sScriptType = value;
        return true;
    }
    if (key == "Ware:") {
        AddWare(value);
        return true;
    }
    if (key == "WareText:" && m_pLastWare) {
        AddWareText(value);
        return true;
    }
    if (key == "Setting:") {
        int type = value.GetToken(1, '|').ToInt();
        SSettingType* setting = AddSetting(value.GetToken(2, '|'), type);
        if (setting) ConvertSetting(setting, value.GetToken(3, -1, '|'));
        return true;
    }
    return CBaseFile::ParseValueLine(line);
}

// ---------------------------------------------------------------------------
// Files section of a script package

bool CZepFile::ParseFilesLine(String line) {
    if (line.find(':') == std::string::npos) return false;
    String type = line.GetToken(1, ':');
    int stored = line.GetToken(2, ':').ToInt();
    int before = line.GetToken(3, ':').ToInt();
    int compression = line.GetToken(4, ':').ToInt();

    if (type == "Icon") {
        m_sIconExt = line.GetToken(5, ':');
        auto icon = std::make_unique<CFile>();
        icon->SetDataSize(static_cast<long>(stored) - 4);
        icon->SetCompressionType(compression);
        icon->SetUncompressedSize(before);
        m_pIconFile = std::move(icon);
        return true;
    }

    long created = line.GetToken(5, ':').ToLong();
    bool toFile = line.GetToken(6, ':').ToInt() == 1;
    String name = line.GetToken(7, ':');
    String dir = line.GetToken(8, ':');
    if (name.empty()) return true;

    bool shared = false;
    if (!type.empty() && type[0] == '$') {
        type = type.substr(1);
        shared = true;
    }
    int fileType = GetFileTypeFromString(type);
    if (fileType == FILETYPE_NONE) return false;

    auto* file = new CFile;
    file->SetFileType(fileType);
    file->SetCreationTime(static_cast<time_t>(created));
    file->SetName(name);
    file->SetDir(dir);
    file->SetDataSize(static_cast<long>(stored) - 4);
    file->SetCompressionType(compression);
    file->SetUncompressedSize(before);
    file->SetShared(shared);
    file->SetCompressedToFile(toFile);
    m_lFiles.push_back(file);
    return true;
}

// ---------------------------------------------------------------------------
// Package writer

namespace {

// A text section as stored: zlib output when asked for and it fits the capacity rule,
// otherwise the plain text.
struct Section {
    std::vector<unsigned char> compressed;
    bool isCompressed = false;
    const unsigned char* data = nullptr;
    size_t size = 0;
};

Section PackSection(const String& text, bool compress) {
    Section s;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (compress && !text.empty() && zep::CompressWithCapacity(bytes, text.size(), &s.compressed)) {
        s.isCompressed = true;
        s.data = s.compressed.data();
        s.size = s.compressed.size();
    } else {
        s.data = bytes;
        s.size = text.size();
    }
    return s;
}

// Four-byte length of the text before compression, then the stored block.
bool WriteSection(FILE* stream, const String& text, const Section& s) {
    return zep::WriteBE32(stream, static_cast<uint32_t>(text.size())) &&
           zep::WriteAll(stream, s.data, s.size);
}

// Four-byte size before compression, then the stored data.
bool WriteDataBlock(FILE* stream, const CFile* file) {
    return zep::WriteBE32(stream, static_cast<uint32_t>(SizeBeforeCompression(file))) &&
           zep::WriteAll(stream, file->GetData(), static_cast<size_t>(file->GetDataSize()));
}

bool FitsBlock(size_t n) {
    return n <= static_cast<size_t>(kMaxBlock);
}

}  // namespace

bool CZepFile::WriteData(FILE* stream, CProgressInfo* progress) {
    if (!stream) return false;
    // LZMA is never written: a request for it gives zlib.
    const int vc = m_iValueCompression == COMPRESS_LZMA ? COMPRESS_ZLIB : m_iValueCompression;

    const String values = CreateValuesLine();
    if (!FitsBlock(values.size())) return false;
    const Section valuesBlock = PackSection(values, vc == COMPRESS_ZLIB);
    if (fprintf(stream, "%s;%.2f;%d;%ld\n", ZEP_MAGIC, static_cast<double>(ZEP_FORMAT_VERSION),
                valuesBlock.isCompressed ? 1 : 0, static_cast<long>(valuesBlock.size)) < 0 ||
        ferror(stream))
        return false;
    if (!WriteSection(stream, values, valuesBlock)) return false;

    const String files = CreateFilesLine(true, progress);
    if (!FitsBlock(files.size())) return false;
    const Section filesBlock = PackSection(files, vc == COMPRESS_ZLIB);
    m_lFilesCompressionSize = static_cast<long>(filesBlock.size);
    if (fprintf(stream, "FileHeader;%d;%ld;%ld;%d;%d\n", m_iNumFiles,
                static_cast<long>(filesBlock.size), m_lTotalDataSize,
                filesBlock.isCompressed ? 1 : 0, m_iDataCompression) < 0)
        return false;
    if (!WriteSection(stream, files, filesBlock)) return false;

    // The data blocks follow in the order of the lines of the files section.
    if (CFile* icon = m_pIconFile.get(); icon && HoldsData(icon)) {
        if (!WriteDataBlock(stream, icon)) return false;
    }
    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next) {
        if (!IsListed(node->data)) continue;
        if (!WriteDataBlock(stream, node->data)) return false;
    }
    // Buffered bytes can still fail on their way out; only a flushed stream tells.
    return fflush(stream) == 0 && !ferror(stream);
}

bool CZepFile::WriteFile(String path, CProgressInfo* progress) {
    zep::AtomicFileWriter writer;
    FILE* stream = writer.Open(path);
    if (!stream) return false;
    if (!WriteData(stream, progress)) return false;  // the writer drops the temporary
    return writer.Commit();
}

// ---------------------------------------------------------------------------
// Package reader

namespace {

struct StreamCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using Stream = std::unique_ptr<FILE, StreamCloser>;

// Calls `each` for every non-empty line of `text`, in order, in one pass.
template <class F>
void ForEachLine(const String& text, F each) {
    const size_t n = text.size();
    size_t start = 0;
    while (start < n) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = n;
        if (end > start) each(String(text.data() + start, end - start));
        start = end + 1;
    }
}

// Reads a text section: the four-byte length before compression, then `stored` bytes,
// decoded as `compression` says. False when the file does not hold the section. When the
// bytes do not decode, `decoded` is false and the section is to be skipped.
bool ReadSection(FILE* stream, long stored, int compression, String* text, bool* decoded) {
    *decoded = false;
    uint32_t length = 0;
    if (stored < 0 || !zep::ReadBE32(stream, &length)) return false;
    std::unique_ptr<unsigned char[]> block = zep::ReadExact(stream, static_cast<size_t>(stored));
    if (!block) return false;
    const size_t n = static_cast<size_t>(stored);

    if (compression == COMPRESS_ZLIB) {
        std::unique_ptr<unsigned char[]> out;
        size_t produced = 0;
        if (!zep::UncompressZlib(block.get(), n, length, &out, &produced)) return true;
        *text = String(reinterpret_cast<const char*>(out.get()), produced);
    } else if (compression == COMPRESS_LZMA) {
        unsigned long produced = 0;
        std::unique_ptr<unsigned char[]> out(LZMADecode_C(block.get(), n, &produced, nullptr));
        if (!out) return true;
        *text = String(reinterpret_cast<const char*>(out.get()), produced);
    } else {
        *text = String(reinterpret_cast<const char*>(block.get()), n);
    }
    *decoded = true;
    return true;
}

// Loads an entry's data block from the stream. A block the file does not hold leaves the
// entry without data but with the size and compression its files line recorded, so that
// the blocks after it can still be found.
bool LoadBlock(CFile* file, FILE* stream) {
    const long size = file->GetDataSize();
    const int compression = file->GetCompressionType();
    if (file->ReadFromFile(stream, size, true)) return true;
    file->SetDataSize(size);
    file->SetCompressionType(compression);
    return false;
}

// Releases an entry's data block and keeps what locates it in the package file.
void ReleaseBlock(CFile* file) {
    const long size = file->GetDataSize();
    const int compression = file->GetCompressionType();
    file->DeleteData();
    file->SetDataSize(size);
    file->SetCompressionType(compression);
}

// Records where each data block starts, from the stream's position after the files
// section: the icon's block first, then one per entry in list order. The on-demand
// loaders go straight to these places, so an entry whose size changed since (after
// uncompressing, say) never shifts where the others are looked for.
void RecordBlockOffsets(FILE* stream, CFile* icon, CLinkList<CFile>& files) {
    off_t pos = ftello(stream);
    auto place = [&pos](CFile* file) {
        const long size = file->GetDataSize();
        if (pos < 0 || size < 0 || pos > LONG_MAX - 4 - size) {
            pos = -1;
            file->SetDataOffset(-1);
            return;
        }
        file->SetDataOffset(static_cast<long>(pos));
        pos += 4 + size;
    };
    if (icon) place(icon);
    for (CListNode<CFile>* node = files.Front(); node; node = node->next) place(node->data);
}

// Loads an entry's block from the place the reader recorded for it. False for an entry
// that did not come from the package file or whose block the file does not hold.
bool LoadBlockAt(CFile* file, FILE* stream) {
    if (file->GetDataOffset() < 0 ||
        fseeko(stream, static_cast<off_t>(file->GetDataOffset()), SEEK_SET) != 0)
        return false;
    return LoadBlock(file, stream);
}

Stream OpenPackage(const String& path) {
    if (path.empty()) return nullptr;
    return Stream(fopen(path.c_str(), "rb"));
}

// Whether a path below a chosen folder, taken from a package, stays inside that folder.
// A target inside an archive ("archive::name") must be safe in both parts: the archive's
// path and the name inside it.
bool IsSafeTarget(const String& relative) {
    const size_t sep = relative.find("::");
    if (sep == std::string::npos) return zep::IsSafeRelativePath(relative);
    const String archive = relative.substr(0, sep);
    const String inner = relative.substr(sep + 2);
    return !archive.empty() && !inner.empty() && zep::IsSafeRelativePath(archive) &&
           zep::IsSafeRelativePath(inner);
}

// The path below the chosen folder that extraction writes an entry to.
String ExtractTarget(const CFile* file, CBaseFile* package, bool withGameFolder) {
    String relative = withGameFolder ? file->GetNameDirectory(package) : file->GetName();
    return relative.FindReplace("\\", "/");
}

// Writes an entry's data, uncompressed, below `dir`. The entry itself is not changed.
bool WriteUncompressed(CFile* file, CBaseFile* package, String dir, bool withGameFolder,
                       CProgressInfo* progress) {
    long size = 0;
    unsigned char* bytes = file->UncompressData(&size, progress);
    if (bytes) {
        // A plain entry hands out its own block; anything else is a copy for us to free.
        std::unique_ptr<unsigned char[]> copy(bytes != file->GetData() ? bytes : nullptr);
        // An empty result would make the writer fall back on the stored (compressed) block.
        if (size <= 0) return false;
        return file->WriteToDir(dir, package, withGameFolder, "", bytes, size);
    }
    if (file->GetCompressionType() == COMPRESS_LZMA)
        return file->UncompressToFile(dir, package, withGameFolder, progress);
    return false;
}

}  // namespace

bool CZepFile::ParseHeader(String line) {
    if (!(line.GetToken(1, ';') == ZEP_MAGIC)) return false;
    m_fFileVersion = line.GetToken(2, ';').ToFloat();
    // Later format versions are refused (and so is a version that is not a number).
    if (!(m_fFileVersion <= ZEP_FORMAT_VERSION)) return false;
    m_iValueCompression = line.GetToken(3, ';').ToInt();
    m_lValueCompressionSize = line.GetToken(4, ';').ToLong();
    return true;
}

bool CZepFile::ParseFileHeader(String line) {
    if (!(line.GetToken(1, ';') == "FileHeader")) return false;
    m_iNumFiles = line.GetToken(2, ';').ToInt();
    m_lFilesCompressionSize = line.GetToken(3, ';').ToLong();
    m_lTotalDataSize = line.GetToken(4, ';').ToLong();
    m_iFilesCompression = line.GetToken(5, ';').ToInt();
    m_iDataCompression = line.GetToken(6, ';').ToInt();
    return true;
}

void CZepFile::ReadValues(String text) {
    ForEachLine(text, [this](const String& line) { ParseValueLine(line); });
}

void CZepFile::ReadFiles(String text) {
    ForEachLine(text, [this](const String& line) { ParseFilesLine(line); });
}

bool CZepFile::ReadFile(String path, int mode, CProgressInfo* progress) {
    path.FindReplace("\\", "/");
    Stream stream(fopen(path.c_str(), "rb"));
    if (!stream) return false;
    const bool ok = ReadFile(stream.get(), mode, progress);
    if (ok) m_sPackageFilename = path;
    return ok;
}

// Reads one package from the stream's position. Depth: 3 the header line, 2 also the
// values, 0 everything with the data blocks, any other value the files without data.
// Sizes taken from the file are checked against what it holds before anything is
// allocated; with mode 0, a data block cut short makes the read fail.
bool CZepFile::ReadFile(FILE* stream, int mode, CProgressInfo* progress) {
    (void)progress;
    if (!stream) return false;
    m_iLastError = ZEPERR_NONE;
    if (!ParseHeader(GetEndOfLine(stream, nullptr, false))) return false;
    if (mode == 3) return true;

    String text;
    bool decoded = false;
    if (m_lValueCompressionSize != 0) {
        if (!ReadSection(stream, m_lValueCompressionSize, m_iValueCompression, &text, &decoded))
            return false;
        if (decoded) ReadValues(text);
    }
    if (mode == 2) return true;

    if (!ParseFileHeader(GetEndOfLine(stream, nullptr, false))) return false;
    // The line always has the files length after it: one that runs into the end of the
    // file was cut short, and its numbers cannot be trusted.
    if (feof(stream)) return false;
    ReleaseAll(m_lFiles);
    if (m_lFilesCompressionSize != 0) {
        if (!ReadSection(stream, m_lFilesCompressionSize, m_iFilesCompression, &text, &decoded))
            return false;
        if (decoded) ReadFiles(text);
    }
    const int count = m_lFiles.size() + (m_pIconFile ? 1 : 0);
    if (count != m_iNumFiles) {
        m_iLastError = ZEPERR_NUMFILES;
        return false;
    }
    RecordBlockOffsets(stream, m_pIconFile.get(), m_lFiles);
    if (mode != 0) return true;

    // Blocks follow in the order of the lines: the icon's first. After a block the file
    // does not hold, the later ones cannot be found either.
    if (m_pIconFile && !LoadBlock(m_pIconFile.get(), stream)) return false;
    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next)
        if (!LoadBlock(node->data, stream)) return false;
    return true;
}

bool CZepFile::ReadFileToMemory(CFile* file) {
    if (!file) return false;
    if (HoldsData(file)) return true;
    bool member = false;
    for (CListNode<CFile>* node = m_lFiles.Front(); node && !member; node = node->next)
        member = node->data == file;
    if (!member) return false;  // not an entry of this package
    Stream stream = OpenPackage(m_sPackageFilename);
    return stream && LoadBlockAt(file, stream.get());
}

void CBaseFile::ReadAllFilesToMemory() {
    Stream stream = OpenPackage(m_sPackageFilename);
    if (!stream) return;
    // An entry whose block the file does not hold stays without data.
    if (m_pIconFile && !HoldsData(m_pIconFile.get())) LoadBlockAt(m_pIconFile.get(), stream.get());
    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next)
        if (!HoldsData(node->data)) LoadBlockAt(node->data, stream.get());
}

bool CBaseFile::UncompressAllFiles(CProgressInfo* progress) {
    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next) {
        CFile* file = node->data;
        if (progress) progress->DoingFile(file);
        if (file->UncompressData(progress)) continue;
        if (file->GetCompressionType() != COMPRESS_LZMA) return false;
        if (!file->UncompressToFile("temp", this, false, progress)) return false;
        file->SetFullDir("temp");
    }
    return true;
}

bool CZepFile::ExtractFile(CFile* file, String dir, bool withGameFolder, CProgressInfo* progress) {
    if (!file) return false;
    if (!IsSafeTarget(ExtractTarget(file, this, withGameFolder))) return false;
    if (!ReadFileToMemory(file)) return false;
    return WriteUncompressed(file, this, dir, withGameFolder, progress);
}

bool CZepFile::ExtractFile(int index, String dir, bool withGameFolder, CProgressInfo* progress) {
    if (index < 0 || index >= m_lFiles.size()) return false;
    return ExtractFile(m_lFiles.Get(index), dir, withGameFolder, progress);
}

// Extracts every carried file in one pass over the package file. A block loaded here is
// released again once written, so memory stays near the largest single entry; entries
// that held data before are left as they were.
bool CZepFile::ExtractAll(String dir, bool withGameFolder, CProgressInfo* progress) {
    Stream stream = OpenPackage(m_sPackageFilename);
    if (!stream) return false;

    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next) {
        CFile* file = node->data;
        if (progress) progress->DoingFile(file);
        if (!IsSafeTarget(ExtractTarget(file, this, withGameFolder))) return false;

        const bool loadHere = !HoldsData(file);
        if (loadHere && !LoadBlockAt(file, stream.get())) return false;

        const String folder = file->GetDirectory(this);
        String path;
        if (!folder.empty() && folder.find("::") == std::string::npos &&
            zep::SafeJoin(dir, folder, &path))
            CreateDirectory(path);

        const bool written = WriteUncompressed(file, this, dir, withGameFolder, progress);
        if (loadHere) ReleaseBlock(file);
        if (!written) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Adding files from disk

CFile* CBaseFile::AppendFile(String file, int type, String dir, CProgressInfo* progress) {
    CFile* entry = AddFile(file, dir, type);
    if (entry->ReadFromFile()) {
        if (entry->CompressData(m_iDataCompression, progress)) return entry;
    } else if (entry->GetLastError() == 1 && entry->CompressFile(progress)) {
        return entry;
    }
    m_lFiles.remove(entry, true);
    delete entry;
    return nullptr;
}

bool CBaseFile::AddFileNow(String file, String dir, int type, CProgressInfo* progress) {
    CFile* entry = AddFile(file, dir, type);
    entry->ReadFromFile();
    return entry->CompressData(m_iDataCompression, progress);
}

// ---------------------------------------------------------------------------
// Installation

namespace {

// Who holds which entry during one installation, and the installed entries by type,
// folder and name as MatchFile compares them. Kept in step with every change the
// installation makes to either list, so that no step walks a list: a package of n files
// installs in time linear in n, not quadratic.
class Holdings {
  public:
    Holdings(CLinkList<CFile>* files, CLinkList<CFile>* installed)
        : files_(files), installed_(installed) {
        for (CListNode<CFile>* node = files_->Front(); node; node = node->next)
            ++inFiles_[node->data];
        if (installed_)
            for (CListNode<CFile>* node = installed_->Front(); node; node = node->next)
                installedAt_[node->data].push_back(node);
        Rebuild();
    }

    bool Installed(const CFile* file) const { return installedAt_.count(file) != 0; }

    // The first installed entry that matches `file` (MatchFile), or none.
    CFile* Match(const CFile* file) {
        if (!installed_) return nullptr;
        // The entry itself may be installed already and have moved since it was filed.
        if (Installed(file) && keyOf_[file] != Key(file)) Rebuild();
        auto found = byKey_.find(Key(file));
        return found == byKey_.end() ? nullptr : found->second;
    }

    void Install(CFile* file) {
        installedAt_[file].push_back(installed_->push_back(file));
        const std::string key = Key(file);
        keyOf_[file] = key;
        byKey_.emplace(key, file);  // an earlier entry of the same key stays first
    }

    // The installed entry `from` is replaced by `to` wherever the list holds it.
    void Switch(CFile* from, CFile* to) {
        auto at = installedAt_.find(from);
        if (at == installedAt_.end() || from == to) return;
        std::vector<CListNode<CFile>*> nodes = std::move(at->second);
        installedAt_.erase(at);
        for (CListNode<CFile>* node : nodes) installed_->Set(node, to);
        std::vector<CListNode<CFile>*>& toNodes = installedAt_[to];
        toNodes.insert(toNodes.end(), nodes.begin(), nodes.end());
        const std::string key = keyOf_[from];
        keyOf_.erase(from);
        if (key != Key(to)) {
            Rebuild();
            return;
        }
        // `to` takes the place of `from`, which was filed under the same key.
        keyOf_[to] = key;
        auto filed = byKey_.find(key);
        if (filed != byKey_.end() && filed->second == from) filed->second = to;
    }

    // An installed entry was moved on disk (MoveOutOfDisabled); its key may have changed.
    void Moved(const CFile* file) {
        if (keyOf_[file] != Key(file)) Rebuild();
    }

    // The package's list holds `to` at `node` instead of its entry.
    void SetFile(CListNode<CFile>* node, CFile* to) {
        Drop(inFiles_, node->data);
        files_->Set(node, to);
        ++inFiles_[to];
    }

    // Releases an entry that neither side references any more.
    void ReleaseIfUnreferenced(CFile* file) {
        if (!inFiles_.count(file) && !Installed(file)) delete file;
    }

    // Entries the installed list holds leave the package's list (without being
    // released): from now on the installed list owns them.
    void HandOver() {
        if (!installed_) return;
        CListNode<CFile>* node = files_->Front();
        while (node) {
            CListNode<CFile>* following = node->next;
            if (Installed(node->data)) {
                Drop(inFiles_, node->data);
                files_->remove(node, true);
            }
            node = following;
        }
    }

  private:
    static std::string Key(const CFile* file) { return FileKey(file); }

    static void Drop(std::unordered_map<const CFile*, int>& counts, const CFile* file) {
        auto found = counts.find(file);
        if (found != counts.end() && --found->second <= 0) counts.erase(found);
    }

    // Files every installed entry under its current key; the first of a key wins, as a
    // walk of the list finds it.
    void Rebuild() {
        byKey_.clear();
        keyOf_.clear();
        if (!installed_) return;
        for (CListNode<CFile>* node = installed_->Front(); node; node = node->next) {
            const std::string key = Key(node->data);
            keyOf_[node->data] = key;
            byKey_.emplace(key, node->data);
        }
    }

    CLinkList<CFile>* files_;
    CLinkList<CFile>* installed_;
    std::unordered_map<const CFile*, int> inFiles_;
    // The installed list's nodes of each entry it holds.
    std::unordered_map<const CFile*, std::vector<CListNode<CFile>*>> installedAt_;
    std::unordered_map<std::string, CFile*> byKey_;
    std::unordered_map<const CFile*, std::string> keyOf_;
};

String PatchName(int number, const char* ext) {
    char name[32];
    snprintf(name, sizeof(name), "%02d.%s", number, ext);
    return name;
}

bool OpensForUpdate(const String& path) {
    FILE* f = fopen(path.c_str(), "rb+");
    if (!f) return false;
    fclose(f);
    return true;
}

// Gives the package's fake-patch cat files (and a dat file for each) the next free patch
// numbers of the game folder.
void NumberFakePatches(CLinkList<CFile>& files, const String& prefix) {
    int number = 1;
    while (number < 99 && OpensForUpdate(prefix + PatchName(number, "cat"))) ++number;
    for (CListNode<CFile>* node = files.Front(); node; node = node->next) {
        CFile* cat = node->data;
        if (!cat->IsFakePatch() || !cat->CheckFileExt("cat")) continue;
        for (CListNode<CFile>* other = files.Front(); other; other = other->next) {
            CFile* dat = other->data;
            if (dat != cat && dat->IsFakePatch() && dat->CheckFileExt("dat")) {
                dat->SetName(PatchName(number, "dat"));
                break;
            }
        }
        cat->SetName(PatchName(number, "cat"));
        ++number;
    }
}

// Whether an entry goes in enabled when the package is installed disabled.
bool AlwaysEnabled(CFile* file, bool patchPackage) {
    switch (file->GetFileType()) {
        case FILETYPE_UNINSTALL:
        case FILETYPE_README:
            return true;
        case FILETYPE_EXTRA:
            return file->GetDir().FindReplace("\\", "/").lower().rfind("extras/", 0) == 0;
        case FILETYPE_MOD:
            return patchPackage && !file->IsFakePatch();
        default:
            return false;
    }
}

// An installed copy in a "Disabled" folder moves up one folder, and the installed entry
// follows it. A failed rename is not reported.
void MoveOutOfDisabled(CFile* installed) {
    const String path = installed->GetFilePointer();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    const String folder = path.substr(0, slash);
    const String lower = folder.lower();
    const size_t last = folder.rfind('/');
    const String lastPart = last == std::string::npos ? lower : String(lower.substr(last + 1));
    if (lastPart.compare("disabled") != 0 && lower.find("/disabled/") == std::string::npos) return;
    const String target = last == std::string::npos
                              ? installed->GetName()
                              : String(folder.substr(0, last)) + "/" + installed->GetName();
    rename(path.c_str(), target.c_str());
    installed->SetFilename(target);
}

}  // namespace

// Writes each carried file into its place below `game`, plain, enabled or into a
// "Disabled" folder, keeping `installed` (may be null) up to date. LastError tells where
// it stopped: 4 uncompressing, 6 making the folder, 5 writing (also for an entry whose
// place would lie outside the game folder).
//
// Ownership: entries are shared between the package's Files and the installed list while
// this runs. When it returns (successfully or not), every entry the installed list holds
// is owned by that list alone and has left Files; Files keeps (and owns) only the entries
// the list does not hold. An installed entry replaced in the list by a newer package
// entry (Switch), and a package entry replaced in Files by the installed one it does not
// supersede, are deleted here unless still referenced by either list.
bool CBaseFile::InstallFiles(String game, CProgressInfo* progress, CLinkList<CFile>* installed,
                             bool enabled) {
    const String prefix = game.empty() ? String() : game + "/";
    if (enabled) NumberFakePatches(m_lFiles, prefix);
    const bool patchPackage = IsPatch();
    Holdings holdings(&m_lFiles, installed);

    auto stop = [this, &holdings](int error) {
        m_iLastError = error;
        holdings.HandOver();
        return false;
    };

    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next) {
        CFile* file = node->data;
        const bool entryEnabled = enabled || AlwaysEnabled(file, patchPackage);
        if (progress) progress->DoingFile(file);

        m_iLastError = ZEPERR_UNCOMPRESS;
        if (!file->UncompressData(progress)) return stop(ZEPERR_UNCOMPRESS);
        m_iLastError = ZEPERR_NONE;

        // A script is not written over an installed copy with a higher version. Places
        // come from the package: none may lie outside the game folder.
        bool write = true;
        if (file->ReadScriptVersion() != 0) {
            if (!IsSafeTarget(file->GetNameDirectory(this))) return stop(ZEPERR_WRITEFILE);
            CFile copy;
            copy.SetFileType(file->GetFileType());
            copy.SetFilename(prefix + file->GetNameDirectory(this));
            if (copy.CheckValidFilePointer())
                write = copy.ReadScriptVersion() <= file->GetScriptVersion();
        }

        if (patchPackage && file->GetFileType() == FILETYPE_MOD) file->SetDir("Patch");
        const String relative = file->GetNameDirectory(this);
        if (!IsSafeTarget(relative)) return stop(ZEPERR_WRITEFILE);
        file->SetFilename(prefix + relative);
        if (!entryEnabled) {
            // An entry placed in the game folder itself gets "Disabled" below it, not at the
            // root of the file system.
            const String full = file->GetFullDir();
            file->SetFullDir(full.empty() ? String("Disabled") : full + "/Disabled");
        }

        CFile* match = nullptr;
        if (installed) {
            if (file->GetFileType() == FILETYPE_README || file->IsFakePatch()) {
                if (!holdings.Installed(file)) holdings.Install(file);
            } else {
                CFile* found = holdings.Match(file);
                if (!found) {
                    holdings.Install(file);
                } else if (found != file) {
                    if (!found->CompareNew(file)) write = false;
                    if (enabled) {
                        MoveOutOfDisabled(found);
                        holdings.Moved(found);
                    }
                    if (write) found->SetCreationTime(file->GetCreationTime());
                    match = found;
                }
            }
        }

        if (write) {
            if (match) {
                holdings.Switch(match, file);
                holdings.ReleaseIfUnreferenced(match);
                match = nullptr;
            }
            const String target = file->GetFilePointer();
            const size_t slash = target.rfind('/');
            const String folder =
                slash == std::string::npos ? String() : String(target.substr(0, slash));
            m_iLastError = ZEPERR_CREATEDIR;
            if (!folder.empty() && folder.find("::") == std::string::npos &&
                !CreateDirectory(folder))
                return stop(ZEPERR_CREATEDIR);
            m_iLastError = ZEPERR_WRITEFILE;
            if (!file->WriteFilePointer(nullptr, 0)) return stop(ZEPERR_WRITEFILE);
            m_iLastError = ZEPERR_NONE;
        }

        if (match) {
            // The installed copy stays; the package keeps the installed entry instead.
            holdings.SetFile(node, match);
            holdings.ReleaseIfUnreferenced(file);
        }
    }

    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next)
        node->data->DeleteData();
    holdings.HandOver();
    return true;
}
