// The package record: construction, names and install texts per language, and the
// list of carried files.

#include <cstdint>
#include <memory>

#include "PackageInternal.h"
#include "ZepFile.h"

// ---------------------------------------------------------------------------
// CBaseFile: construction and whole record

CBaseFile::CBaseFile() : m_indexes(std::make_unique<zep::PackageIndexes>()) {
    SetDefaults();
}

// The lists release what they hold.
CBaseFile::~CBaseFile() = default;

// Releases the carried files, the icon and the install texts. The package name, author, names per
// language and compression settings stay as they are.
void CBaseFile::Delete() {
    m_lFiles.Clear();
    m_pIconFile.reset();
    ClearInstallTexts();
}

// Resets the compression choices, error, game version, signed flag and icon. The lists are not
// touched, so this alone does not empty a record.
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
    m_lInstallText.Clear();
    m_lUninstallText.Clear();
}

// A bar separates name, author and version in the ZepFile lines of a multi-package, so it is taken
// out here and in SetAuthor.
void CBaseFile::SetName(String name) {
    m_sName = name.Remove('|');
}

void CBaseFile::SetAuthor(String author) {
    m_sAuthor = author.Remove('|');
}

void CBaseFile::SetIcon(CFile* icon, String ext) {
    // The record takes ownership of icon. Resetting the pointer to the object it already holds
    // would delete that object and keep a dangling pointer, hence the test; passing the same icon
    // again just changes the extension.
    if (icon != m_pIconFile.get()) m_pIconFile.reset(icon);
    m_sIconExt = ext;
}

// ---------------------------------------------------------------------------
// Names per language

void CBaseFile::AddLanguageName(String language, String name) {
    // A language already listed gets its name replaced in place, so no second record is added for
    // it.
    if (SNames* same = m_indexes->names.Find(m_lNames.list(), language)) {
        same->Name = name;
        return;
    }
    m_lNames.Adopt(new SNames{language, name});
    m_indexes->names.Appended(m_lNames.list(), m_lNames->Back()->data);
}

String CBaseFile::GetLanguageName(String language) {
    for (CListNode<SNames>* node = m_lNames->Front(); node; node = node->next)
        if (node->data->Language == language) return node->data->Name;
    // A language without a name of its own falls back to the package name.
    return m_sName;
}

void CBaseFile::ClearNames() {
    m_lNames.Clear();
}

// ---------------------------------------------------------------------------
// Install and uninstall texts

SInstallText* CBaseFile::AddInstallText(bool before, bool install, String language, String text) {
    CLinkList<SInstallText>& list = install ? m_lInstallText.list() : m_lUninstallText.list();
    SInstallText* record = nullptr;
    if (language == "0") {
        // The default language takes the first record, whatever its language.
        if (list.Front()) {
            record = list.Front()->data;
        } else {
            record = new SInstallText{language, "", ""};
            list.push_front(record);
        }
    } else {
        auto& index = install ? m_indexes->install : m_indexes->uninstall;
        record = index.Find(list, language);
        if (!record) {
            record = new SInstallText{language, "", ""};
            list.push_back(record);
            index.Appended(list, record);
        }
    }
    // One call sets one side and leaves the other alone, so a before text and an after text for
    // the same language, given in two calls, end up in one record.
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
void AddWholeText(zep::COwningList<SInstallText>& texts, SInstallText* text) {
    if (!text) return;
    // Without this check the loop below would release text itself, since its language matches its
    // own, and the list would then adopt a dangling pointer.
    for (CListNode<SInstallText>* node = texts->Front(); node; node = node->next)
        if (node->data == text) return;  // already held
    CListNode<SInstallText>* node = texts->Front();
    while (node) {
        // Release takes the node out of the list, so its successor has to be read first.
        CListNode<SInstallText>* following = node->next;
        if (node->data->Language == text->Language) texts.Release(node->data);
        node = following;
    }
    texts.Adopt(text);
}

}  // namespace

void CBaseFile::AddInstallText(SInstallText* text) {
    AddWholeText(m_lInstallText, text);
}

void CBaseFile::AddUninstallText(SInstallText* text) {
    AddWholeText(m_lUninstallText, text);
}

// Compares the language as given; there is no fallback to the default language here. The record
// returned stays owned by the list, and null means there is none.
SInstallText* CBaseFile::FindInstallText(bool install, String language) {
    const CLinkList<SInstallText>& list = install ? m_lInstallText.list() : m_lUninstallText.list();
    for (CListNode<SInstallText>* node = list.Front(); node; node = node->next)
        if (node->data->Language == language) return node->data;
    return nullptr;
}

void CBaseFile::RemoveInstallText(bool install, String language) {
    SInstallText* text = FindInstallText(install, language);
    if (text) (install ? m_lInstallText : m_lUninstallText).Release(text);
}

bool CBaseFile::IsThereInstallText(bool install) {
    const CLinkList<SInstallText>& list = install ? m_lInstallText.list() : m_lUninstallText.list();
    // Two or more records count as text without a look inside; a single one counts only if its
    // before or after text is filled.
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
        if (result.empty() && zep::IsDefaultLanguage(text->Language)) result = value;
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

CListNode<CFile>* CBaseFile::FindSameEntry(const CFile* file) {
    return m_indexes->files.FindNode(m_lFiles.list(), zep::FileKey(file));
}

// Tells a caller which entry AddFile would delete for this file, so that pointers to it can be
// dropped beforehand. Null means nothing would be lost, also when file itself is the entry already
// held.
CFile* CBaseFile::EntryReplacedBy(const CFile* file) {
    CListNode<CFile>* same = file ? FindSameEntry(file) : nullptr;
    return same && same->data != file ? same->data : nullptr;
}

void CBaseFile::AddFile(CFile* file) {
    if (!file) return;
    if (CListNode<CFile>* same = FindSameEntry(file)) {
        CFile* old = same->data;
        // The index is told while the node is still in the list; after the removal, same can no
        // longer be used.
        m_indexes->files.Removing(m_lFiles.list(), same);
        m_lFiles->remove(same, true);
        // Adding an object that is already held just moves it to the end, so it must not be
        // deleted here.
        if (old != file) delete old;
    }
    m_lFiles.Adopt(file);
    m_indexes->files.Appended(m_lFiles.list(), file);
}

CFile* CBaseFile::AddFile(String path, String dir, int type) {
    auto* file = new CFile(path);
    // AddFile searches for an equal entry from the file as it then stands, so directory and type
    // are set before the call. The returned pointer stays owned by the record.
    file->SetDir(dir);
    file->SetFileType(type);
    AddFile(file);
    return file;
}

CFile* CBaseFile::FindFile(String filename, int type, String dir) {
    // The search name is cut to its last path part in lower case: "Scripts\Setup.XML" becomes
    // "setup.xml". The directory gets no such treatment and is compared as given.
    String name = filename.lower().FindReplace("\\", "/");
    name = name.GetToken(name.NumToken('/'), '/');
    for (CListNode<CFile>* node = m_lFiles->Front(); node; node = node->next) {
        CFile* file = node->data;
        if (file->GetFileType() != type) continue;
        if (file->GetDir() != dir) continue;
        if (file->GetName().lower() == name) return file;
    }
    return nullptr;
}

CFile* CBaseFile::FindFileAt(int type, int index) {
    // index counts from 0 among files of this type alone; a negative or too large one finds
    // nothing and gives null.
    int seen = 0;
    for (CListNode<CFile>* node = m_lFiles->Front(); node; node = node->next) {
        if (node->data->GetFileType() != type) continue;
        if (seen == index) return node->data;
        ++seen;
    }
    return nullptr;
}

bool CBaseFile::RemoveFile(int index) {
    if (index < 0 || index >= m_lFiles->size()) return false;
    delete m_lFiles->Get(index);
    // Get counts from 0 but erase counts from 1, so the first file is Get(0) and erase(1). The
    // file is deleted before its node goes, while the index still leads to it.
    m_lFiles->erase(index + 1);
    return true;
}

bool CBaseFile::RemoveFile(CFile* file) {
    int index = 0;
    for (CListNode<CFile>* node = m_lFiles->Front(); node; node = node->next, ++index)
        if (node->data == file) return RemoveFile(index);
    return false;
}

bool CBaseFile::RemoveFile(String filename, int type) {
    // Finds a file only if its directory is empty; one stored under a directory has to be removed
    // by pointer or by index.
    CFile* file = FindFile(filename, type, "");
    if (!file) return false;
    return RemoveFile(file);
}

void CBaseFile::RemoveAllFiles(int type) {
    // FILETYPE_NONE stands for every type here, not for files that have that type.
    if (type == FILETYPE_NONE) {
        m_lFiles.Clear();
        return;
    }
    CListNode<CFile>* node = m_lFiles->Front();
    while (node) {
        CListNode<CFile>* following = node->next;
        if (node->data->GetFileType() == type) {
            delete node->data;
            m_lFiles->remove(node, true);
        }
        node = following;
    }
}

int CBaseFile::CountFiles(int type) {
    int count = 0;
    for (CListNode<CFile>* node = m_lFiles->Front(); node; node = node->next)
        if (node->data->GetFileType() == type) ++count;
    return count;
}

bool CBaseFile::AnyFileType(int type) {
    return CountFiles(type) > 0;
}

std::int64_t CBaseFile::GetFullFileSize() {
    // Starts from a fixed 1000 bytes on top of the contents, so a record with no files and no icon
    // reports 1000.
    std::int64_t size = 1000;
    for (CListNode<CFile>* node = m_lFiles->Front(); node; node = node->next)
        size += zep::SizeBeforeCompression(node->data);
    if (m_pIconFile) size += zep::SizeBeforeCompression(m_pIconFile.get());
    return size;
}

void CBaseFile::CompressAllFiles(int compressionType) {
    for (CListNode<CFile>* node = m_lFiles->Front(); node; node = node->next)
        node->data->CompressData(compressionType, nullptr);
}

String CBaseFile::GetNameValidFile() {
    // Leaves out the characters Windows does not allow in file names, without a replacement: "A:
    // B/C?" becomes "A BC". A name made of nothing else gives an empty result; m_sName itself is
    // unchanged.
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
