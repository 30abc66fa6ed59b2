#ifndef ZEP_ZEPFILE_H
#define ZEP_ZEPFILE_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "File.h"
#include "OwningList.h"
#include "ProgressInfo.h"
#include "XString.h"
#include "lists.h"

namespace zep {
class PackageReader;
class PackageWriter;
struct PackageIndexes;
}  // namespace zep

// Magic texts of the first line of new-format package files.
constexpr const char* ZEP_MAGIC = "ZEPBrenik";
constexpr const char* MULTIZEP_MAGIC = "MZEPBrenik";
// Format version that the writers put in header lines; later versions are refused.
constexpr float ZEP_FORMAT_VERSION = 4.0f;

// What CBaseFile::CheckFile finds on a file's first line.
constexpr int ZEP_FILE_NONE = 0;     // neither (or the file cannot be opened)
constexpr int ZEP_FILE_PACKAGE = 1;  // a single package
constexpr int ZEP_FILE_MULTI = 2;    // a multi-package

// How much CZepFile::ReadFile reads. Any other value reads as ZEP_READ_FILES does.
constexpr int ZEP_READ_ALL = 0;     // everything, with the data of the icon and every file
constexpr int ZEP_READ_FILES = 1;   // header, values and the file entries without their data
constexpr int ZEP_READ_VALUES = 2;  // header line and values
constexpr int ZEP_READ_HEADER = 3;  // the header line only

// Error codes kept in CBaseFile::LastError.
constexpr int ZEPERR_NONE = 0;
constexpr int ZEPERR_UNCOMPRESS = 4;
constexpr int ZEPERR_WRITEFILE = 5;
constexpr int ZEPERR_CREATEDIR = 6;
constexpr int ZEPERR_NUMFILES = 7;

// The package name in one language.
struct SNames {
    String Language;
    String Name;
};

// Install or uninstall notes for one language.
struct SInstallText {
    String Language;
    String Before;
    String After;
};

// The name and description of a custom ware in one language.
struct SWaresText {
    int Language = 0;
    String Name;
    String Description;
};

// A custom ware; owns its texts.
struct SWares {
    SWares() = default;
    ~SWares();
    SWares(const SWares&) = delete;
    SWares& operator=(const SWares&) = delete;

    String ID;
    char Type = 0;
    std::int64_t Value1 = 0;
    int Value2 = 0;
    int Value3 = 0;
    int Value4 = 0;
    CLinkList<SWaresText> Texts;
};

constexpr int SETTING_INTEGER = 0;
constexpr int SETTING_STRING = 1;
constexpr int SETTING_CHECK = 2;

// A typed setting; the kind is told by Type.
struct SSettingType {
    explicit SSettingType(int type) : Type(type) {}
    virtual ~SSettingType() = default;
    String Key;
    int Type;
};
struct SSettingInteger : SSettingType {
    SSettingInteger() : SSettingType(SETTING_INTEGER) {}
    int Value = 0;
};
struct SSettingString : SSettingType {
    SSettingString() : SSettingType(SETTING_STRING) {}
    String Value;
};
struct SSettingCheck : SSettingType {
    SSettingCheck() : SSettingType(SETTING_CHECK) {}
    bool Value = false;
};

// What installing a package did with one of its files (CBaseFile::InstallFiles).
constexpr int INSTALL_WRITTEN = 0;     // written to Path
constexpr int INSTALL_KEPT_NEWER = 1;  // not written: the copy installed at Path is newer
// Not written: the installed copy, which is newer, came out of its Disabled folder to Path.
constexpr int INSTALL_MOVED_FROM_DISABLED = 2;
constexpr int INSTALL_FAILED = 3;  // the installation stopped at this file; Message says why
struct SInstallOutcome {
    String Path;  // where the file is, or was to be written: game folder, place, name
    int Action = INSTALL_WRITTEN;
    std::string Message;  // why it failed, or what else went wrong; empty otherwise
};

// The common package record: descriptive values, names and install notes per language,
// the carried files with the icon, and the header values of the package file. It owns
// everything it holds; whatever is removed from it is released.
class CBaseFile {
  public:
    CBaseFile();
    virtual ~CBaseFile();
    CBaseFile(const CBaseFile&) = delete;
    CBaseFile& operator=(const CBaseFile&) = delete;

    // Virtual operations, in this order.
    // The values section as text: a "Key: value" line for the name, author, version and
    // game version, and for every other value that is set.
    virtual String CreateValuesLine();
    // Remove the entry from Files and delete it: the one at `index` (from 0), the one given
    // (false, and nothing deleted, when it is not an entry of this package), or the first
    // of `type` in no folder named like the last part of `filename` (ignoring case). False
    // when there is no such entry.
    virtual bool RemoveFile(int index);
    virtual bool RemoveFile(CFile* file);
    virtual bool RemoveFile(String filename, int type);
    virtual bool IsPatch() { return false; }
    // Takes one line of the values section into the record; false (nothing changed) for a
    // key it does not know.
    virtual bool ParseValueLine(String line);
    virtual int GetType() { return 0; }
    // Releases the carried files, the icon and the install texts.
    virtual void Delete();
    // Compression types back to zlib, icon released, LastError, game version and Signed
    // cleared; the other values are kept.
    virtual void SetDefaults();

    // Header values.
    float GetFileVersion() const { return m_fFileVersion; }
    int GetValuesCompression() const { return m_iValueCompression; }
    std::int64_t GetValuesSize() const { return m_lValueCompressionSize; }
    int GetNumFiles() const { return m_iNumFiles; }
    std::int64_t GetFilesSize() const { return m_lFilesCompressionSize; }
    std::int64_t GetTotalDataSize() const { return m_lTotalDataSize; }
    int GetFilesCompression() const { return m_iFilesCompression; }
    int GetDataCompression() const { return m_iDataCompression; }
    void SetFileVersion(float v) { m_fFileVersion = v; }
    void SetValuesCompression(int c) { m_iValueCompression = c; }
    void SetFilesCompression(int c) { m_iFilesCompression = c; }
    void SetDataCompression(int c) { m_iDataCompression = c; }

    // Values.
    String GetName() const { return m_sName; }
    String GetVersion() const { return m_sVersion; }
    String GetAuthor() const { return m_sAuthor; }
    String GetWebSite() const { return m_sWebSite; }
    String GetWebAddress() const { return m_sWebAddress; }
    String GetEmail() const { return m_sEmail; }
    String GetWebMirror1() const { return m_sWebMirror1; }
    String GetWebMirror2() const { return m_sWebMirror2; }
    String GetDescription() const { return m_sDescription; }
    String GetCreationDate() const { return m_sCreationDate; }
    int GetGameVersion() const { return m_iGameVersion; }
    bool GetSigned() const { return m_bSigned; }
    int GetLastError() const { return m_iLastError; }
    // What went wrong in the last failed read, check, write, extraction or installation,
    // naming what and where ("files section: 2 entries listed, the FileHeader line states
    // 3"); empty when the last one succeeded or said nothing more than its code.
    std::string GetLastErrorMessage() const { return m_sLastErrorMessage; }
    String GetPackageFilename() const { return m_sPackageFilename; }
    // Whether writing the package's files below a chosen folder may follow a folder link
    // that leads outside it (and append to an archive data file that is a link). Off by
    // default: such a link is refused and named.
    void SetFollowLinks(bool follow) { m_bFollowLinks = follow; }
    bool GetFollowLinks() const { return m_bFollowLinks; }

    void SetName(String name);
    void SetAuthor(String author);
    void SetVersion(String v) { m_sVersion = v; }
    void SetCreationDate(String d) { m_sCreationDate = d; }
    void SetDescription(String d) { m_sDescription = d; }
    void SetWebAddress(String a) { m_sWebAddress = a; }
    void SetWebMirror1(String a) { m_sWebMirror1 = a; }
    void SetWebMirror2(String a) { m_sWebMirror2 = a; }
    void SetWebSite(String a) { m_sWebSite = a; }
    void SetEmail(String a) { m_sEmail = a; }
    void SetGameVersion(int v) { m_iGameVersion = v; }
    // Sets the code and clears the message.
    void SetLastError(int e) { SetLastError(e, std::string()); }
    void SetPackageFilename(String f) { m_sPackageFilename = f; }

    // Icon: the record owns it. SetIcon releases the previous icon.
    CFile* GetIcon() const { return m_pIconFile.get(); }
    String GetIconExt() const { return m_sIconExt; }
    void SetIcon(CFile* icon, String ext);

    // Lists. The record owns what they hold: an element put in is released by the record.
    CLinkList<CFile>* GetFiles() { return &m_lFiles.list(); }
    CLinkList<SNames>* GetNames() { return &m_lNames.list(); }
    CLinkList<SInstallText>* GetInstallText() { return &m_lInstallText.list(); }
    CLinkList<SInstallText>* GetUninstallText() { return &m_lUninstallText.list(); }

    // Names per language.
    void AddLanguageName(String language, String name);
    String GetLanguageName(String language);
    void ClearNames();

    // Install and uninstall texts.
    SInstallText* AddInstallText(bool before, bool install, String language, String text);
    SInstallText* AddInstallBeforeText(String language, String text);
    SInstallText* AddInstallAfterText(String language, String text);
    SInstallText* AddUninstallBeforeText(String language, String text);
    SInstallText* AddUninstallAfterText(String language, String text);
    void AddInstallText(SInstallText* text);
    void AddUninstallText(SInstallText* text);
    SInstallText* FindInstallText(bool install, String language);
    void RemoveInstallText(bool install, String language);
    bool IsThereInstallText(bool install);
    String GetBeforeText(CLinkList<SInstallText>* list, String language);
    String GetAfterText(CLinkList<SInstallText>* list, String language);

    // Carried files. AddFile takes the entry over; one of the same type, folder and name
    // already held is replaced and deleted.
    void AddFile(CFile* file);
    // The entry AddFile(file) would replace; null when there is none.
    CFile* EntryReplacedBy(const CFile* file);
    CFile* AddFile(String path, String dir, int type);
    CFile* FindFile(String filename, int type, String dir);
    CFile* FindFileAt(int type, int index);
    void RemoveAllFiles(int type);
    int CountFiles(int type);
    bool AnyFileType(int type);
    std::int64_t GetFullFileSize();
    void CompressAllFiles(int compressionType);
    String GetNameValidFile();

    // The files section as text, one line per entry that holds data, the icon first. An
    // entry with a source file and no data is loaded from disk first, and each is
    // compressed with DataCompression (kept plain when that does not shrink it), so the
    // entries are changed; one that holds no data afterwards, or whose type has no name,
    // is left out. With `count`, NumFiles and TotalDataSize are recomputed from the lines
    // written. `progress` hears of each carried file (not the icon).
    String CreateFilesLine(bool count, CProgressInfo* progress);

    // Package file recognition from the first line: ZEP_FILE_NONE (also for a file that
    // cannot be opened), ZEP_FILE_PACKAGE or ZEP_FILE_MULTI; *version (when given) gets
    // the line's version field.
    static int CheckFile(String path, float* version);
    // Reads one header line (up to CR, LF or end of stream, the terminator consumed),
    // upper-cased when `upper`; *line (when given) counts the lines read.
    static String GetEndOfLine(FILE* stream, int* line, bool upper);

    // Loads the data block of the icon and of every entry that holds none from the package
    // file named by PackageFilename. Nothing is reported: an entry whose block cannot be
    // read stays without data, and nothing is loaded when the file does not open.
    void ReadAllFilesToMemory();
    // Decompresses every entry's block in place, in order; an LZMA entry that does not
    // decode in memory is decoded into the folder "temp" instead (its FullDir becomes
    // "temp"). False at the first entry that does not decode (GetLastErrorMessage names
    // it): the entries before it stay decompressed.
    bool UncompressAllFiles(CProgressInfo* progress);
    // Adds the file on disk as an entry of `type` in folder `dir`, loaded and compressed
    // with DataCompression, replacing an entry of the same place. Null when the file cannot
    // be read or compressed (GetLastErrorMessage says which): the package is unchanged.
    // The returned entry is the package's.
    CFile* AppendFile(String file, int type, String dir, CProgressInfo* progress);
    // The same, but the entry is added (replacing one of the same place) before it is
    // loaded and stays when that fails, without data; true when it was loaded and
    // compressed.
    bool AddFileNow(String file, String dir, int type, CProgressInfo* progress);

    // Installation into a game folder. An entry whose data block is not held is read from
    // the package file when it is installed and let go again afterwards; zlib data that
    // decodes to more than 64 MiB is inflated piece by piece into its file, or onto the
    // end of its archive's data file (packed on the way when its name asks for it), and a
    // script that large has its version read from its first MiB.
    bool InstallFiles(String game, CProgressInfo* progress, CLinkList<CFile>* installed,
                      bool enabled);
    // The same; appends to `outcomes` (may be null) one outcome per file it got to, in the
    // order of Files, the last one INSTALL_FAILED when it stopped.
    bool InstallFiles(String game, CProgressInfo* progress, CLinkList<CFile>* installed,
                      bool enabled, std::vector<SInstallOutcome>* outcomes);

  protected:
    friend class zep::PackageReader;
    friend class zep::PackageWriter;

    void ClearInstallTexts();
    // Sets LastError and the message that GetLastErrorMessage returns.
    void SetLastError(int code, std::string message) {
        m_iLastError = code;
        m_sLastErrorMessage = std::move(message);
    }
    // Keeps the message of an operation that sets no code: cleared on success.
    void SetLastErrorMessage(std::string message) { m_sLastErrorMessage = std::move(message); }
    // The node of the first entry with the same type, name and folder as `file`
    // (ignoring case), or null.
    CListNode<CFile>* FindSameEntry(const CFile* file);

    float m_fFileVersion = 0;
    int m_iValueCompression = COMPRESS_ZLIB;
    std::int64_t m_lValueCompressionSize = 0;
    int m_iNumFiles = 0;
    std::int64_t m_lFilesCompressionSize = 0;
    std::int64_t m_lTotalDataSize = 0;
    int m_iFilesCompression = COMPRESS_ZLIB;
    int m_iDataCompression = COMPRESS_ZLIB;

    String m_sName;
    String m_sVersion;
    String m_sAuthor;
    String m_sWebSite;
    String m_sWebAddress;
    String m_sEmail;
    String m_sWebMirror1;
    String m_sWebMirror2;
    String m_sDescription;
    String m_sCreationDate;

    std::unique_ptr<CFile> m_pIconFile;
    String m_sIconExt;
    int m_iLastError = 0;
    std::string m_sLastErrorMessage;
    String m_sPackageFilename;
    bool m_bFollowLinks = false;

    zep::COwningList<CFile> m_lFiles;
    zep::COwningList<SNames> m_lNames;
    zep::COwningList<SInstallText> m_lInstallText;
    zep::COwningList<SInstallText> m_lUninstallText;

    int m_iGameVersion = 0;
    bool m_bSigned = false;

    // Files, names, install texts and settings by key: a package file may hold any number
    // of them, and each is added after a lookup for its key.
    std::unique_ptr<zep::PackageIndexes> m_indexes;
};

// What CZepFile::CheckValidCustomStart finds. A custom start for another mod needs a
// script whose name (without its extension) ends in ".initplayership".
enum class CustomStartCheck {
    kHasStartScript = 0,    // the package is for another mod and carries such a script
    kNotForAnotherMod = 1,  // the package names no other mod (name and author): nothing to check
    kNoStartScript = 2,     // the package is for another mod but carries no such script
};

// The script package: a package record with a script type, a link to another mod, four
// flags, custom wares with texts per language and typed settings. Owns its wares and
// settings.
class CZepFile : public CBaseFile {
  public:
    CZepFile();
    ~CZepFile() override;

    String CreateValuesLine() override;
    bool ParseValueLine(String line) override;
    bool IsPatch() override { return m_bPatch; }
    int GetType() override { return 1; }
    void Delete() override;
    void SetDefaults() override;

    // Reading (virtual, in this order). `mode` is one of the ZEP_READ_ depths.
    // Reads the package file at `path` as ReadFile(stream) does; on success PackageFilename
    // becomes `path`, the file later blocks are loaded from. False also when it does not
    // open (the message says so).
    virtual bool ReadFile(String path, int mode, CProgressInfo* progress);
    // Each non-empty line of a values text, or of a files text, through ParseValueLine or
    // ParseFilesLine: values are set or added, entries appended.
    virtual void ReadValues(String text);
    virtual void ReadFiles(String text);
    // Loads the data block of `file`, an entry of this package, from PackageFilename; true
    // at once when it holds data already. False (GetLastErrorMessage says why) when it is no
    // entry of this package or its block cannot be read; the entry then holds no data.
    virtual bool ReadFileToMemory(CFile* file);
    // Reads the package at the stream's position into this record, as deep as `mode` asks:
    // header values, then values (added to those held), then the file entries (replacing
    // Files, each with the place of its block), then with ZEP_READ_ALL every block. Sizes
    // are checked against the bytes the stream holds before anything is allocated. False at
    // the first problem, with GetLastErrorMessage naming what and where, and LastError
    // ZEPERR_NUMFILES when the entries listed disagree with the FileHeader line; the record
    // keeps what was read before it. `progress` is not used.
    virtual bool ReadFile(FILE* stream, int mode, CProgressInfo* progress);
    // Writes the entry's data, decompressed, below `dir`: at its place in the game folder
    // with `withGameFolder` ("Scripts/a.xml", or into an archive for "x.cat::name"), else
    // under its name alone. The file is written through a temporary and appears whole or
    // not at all; a place the path rule refuses, and a folder link leading outside `dir`
    // (unless FollowLinks), is refused. A block not held is loaded from PackageFilename and
    // stays held, except zlib data over 64 MiB bound for a file on disk, which is inflated
    // piece by piece. False with GetLastErrorMessage naming the entry and why.
    virtual bool ExtractFile(CFile* file, String dir, bool withGameFolder, CProgressInfo* progress);
    // The same for the entry at `index` (from 0); false when there is none.
    virtual bool ExtractFile(int index, String dir, bool withGameFolder, CProgressInfo* progress);
    // Extracts every entry in order and stops at the first failure; a place the path rule
    // refuses refuses the whole package before anything is written.
    virtual bool ExtractAll(String dir, bool withGameFolder, CProgressInfo* progress);
    // Extracts the given entries, in the given order, as ExtractFile does each, reading
    // their blocks in that order and decoding them on the worker pool a few entries ahead
    // of the writing. Unlike ExtractAll it goes on after a failure. `done`, when set, is
    // told of each entry in order once it is written (empty reason) or has failed (why).
    // Blocks loaded here are released again. Returns how many entries failed.
    int ExtractFiles(const std::vector<CFile*>& files, String dir, bool withGameFolder,
                     const std::function<void(CFile*, const std::string& failure)>& done);
    // The header line into FileVersion (whenever the magic is there), the values
    // compression and size; false for a line that is not a package header of a version
    // this library reads, or is malformed.
    virtual bool ParseHeader(String line);
    // The FileHeader line into NumFiles, FilesSize, TotalDataSize and the two compression
    // types; false (nothing changed) for a malformed line.
    virtual bool ParseFileHeader(String line);
    // One line of the files section: the icon (replacing the one held) or a new entry
    // appended to Files, without data. True, with nothing added, for a line that names no
    // file; false for a malformed line or when memory ran out.
    virtual bool ParseFilesLine(String line);

    // Writing.
    // Writes the whole package at the stream's position: header line, values section,
    // files section (made by CreateFilesLine, which loads and compresses the entries) and
    // the data blocks, then flushes. False with GetLastErrorMessage naming the part; the
    // bytes written before the failure stay in the stream.
    bool WriteData(FILE* stream, CProgressInfo* progress);
    // Writes the package to `path` atomically: into a temporary beside it, synced to the
    // disk and renamed over `path` only when whole, so `path` holds the old file or the new
    // one, never a part, and no temporary stays after a failure. (A device, such as
    // /dev/null, is written in place.) False with GetLastErrorMessage saying why.
    bool WriteFile(String path, CProgressInfo* progress);

    // Reads the whole package file and checks every part of it: the header line, the
    // values section, each line of the files section, every data block (there, of the size
    // its line states, decoding to the size stated) and that nothing follows the last one.
    // Unlike ReadFile it does not stop at the first problem: each one found is appended to
    // `problems` (when given) as a text that names its place ("data block 3
    // (Scripts/a.xml): zlib stream damaged"). True when there is none. The package is left
    // holding the values and the file entries without their data, as ReadFile leaves it
    // at ZEP_READ_FILES; `progress` hears of every entry whose block is checked.
    bool CheckPackage(String path, std::vector<std::string>* problems, CProgressInfo* progress);
    // The same for the package in the next `length` bytes of `stream` from its position,
    // as a multi-package holds one, leaving the stream after them; a negative length runs
    // to the end of the stream.
    bool CheckPackage(FILE* stream, long long length, std::vector<std::string>* problems,
                      CProgressInfo* progress);

    // Script type and the other mod.
    String GetScriptType() const { return m_sScriptType; }
    void SetScriptType(String type) { m_sScriptType = type; }
    String GetAnotherModName() const { return m_sOtherName; }
    String GetAnotherModAuthor() const { return m_sOtherAuthor; }
    void SetAnotherMod(String name, String author);
    bool IsAnotherMod() const;
    bool IsMatchingMod(String mod);

    // Flags.
    bool GetPackageUpdate() const { return m_bPackageUpdate; }
    bool GetCustomStart() const { return m_bCustomStart; }
    bool GetPatch() const { return m_bPatch; }
    bool GetForceProfile() const { return m_bForceProfile; }
    void SetPackageUpdate(bool b) { m_bPackageUpdate = b; }
    void SetCustomStart(bool b) { m_bCustomStart = b; }
    void SetPatch(bool b) { m_bPatch = b; }
    void SetForceProfile(bool b) { m_bForceProfile = b; }

    // Wares.
    CLinkList<SWares>* GetWares() { return &m_lWares.list(); }
    SWares* GetLastWare() const { return m_pLastWare; }
    void AddWare(String definition);
    void AddWare(SWares* ware);
    SWares* FindWare(String id);
    void RemoveWare(String id);
    void ClearWares();
    void AddWareText(String definition);
    void AddWareText(SWares* ware, int language, String name, String description);
    void RemoveWareText(String id, int language);
    void ClearWareText(SWares* ware);
    void ClearWareText(String id);

    // Settings.
    CLinkList<SSettingType>* GetSettings() { return &m_lSettings.list(); }
    SSettingType* AddSetting(String key, int type);
    void ConvertSetting(SSettingType* setting, String value);
    String GetSetting(SSettingType* setting);
    void ClearSettings();

    // Checks.
    bool UpdateSigned();
    bool CheckValidReadmes();
    CustomStartCheck CheckValidCustomStart();

  private:
    String m_sOtherAuthor;
    String m_sOtherName;
    String m_sScriptType;
    bool m_bPackageUpdate = false;
    bool m_bCustomStart = false;
    bool m_bPatch = false;
    bool m_bForceProfile = false;
    zep::COwningList<SWares> m_lWares;
    zep::COwningList<SSettingType> m_lSettings;
    SWares* m_pLastWare = nullptr;
};

#endif
