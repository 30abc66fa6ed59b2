// Installing the files of a package into a game folder.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "7Decoder.h"
#include "IOUtil.h"
#include "PackageInternal.h"
#include "ZepFile.h"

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
    static std::string Key(const CFile* file) { return zep::FileKey(file); }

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
    if (enabled) NumberFakePatches(m_lFiles.list(), prefix);
    const bool patchPackage = IsPatch();
    Holdings holdings(&m_lFiles.list(), installed);

    auto stop = [this, &holdings](int error) {
        m_iLastError = error;
        holdings.HandOver();
        return false;
    };

    for (CListNode<CFile>* node = m_lFiles->Front(); node; node = node->next) {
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
            if (!zep::IsSafeTarget(file->GetNameDirectory(this))) return stop(ZEPERR_WRITEFILE);
            CFile copy;
            copy.SetFileType(file->GetFileType());
            copy.SetFilename(prefix + file->GetNameDirectory(this));
            if (copy.CheckValidFilePointer())
                write = copy.ReadScriptVersion() <= file->GetScriptVersion();
        }

        if (patchPackage && file->GetFileType() == FILETYPE_MOD) file->SetDir("Patch");
        const String relative = file->GetNameDirectory(this);
        if (!zep::IsSafeTarget(relative)) return stop(ZEPERR_WRITEFILE);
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

    for (CListNode<CFile>* node = m_lFiles->Front(); node; node = node->next)
        node->data->DeleteData();
    holdings.HandOver();
    return true;
}
