// Installing the files of a package into a game folder.
//
// Each carried file is planned, then applied. Planning decides what becomes of it: its
// place, whether it is written or the installed copy is kept because it is newer, whether
// the installed copy has to come out of its Disabled folder, and what the installed list
// does with the entry. It reads the game folder (versions of installed scripts) but never
// changes it. Applying does the disk work in order (move, folder, write) and hands every
// entry it touches over once: to the installed list, back to the package, or released.
// A file is planned only after the one before it was applied, because its version check
// reads what that one may have written, and a stopped installation leaves the files after
// it untouched. A package with a place outside the game folder is refused before any.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Bytes.h"
#include "FilePlacement.h"
#include "IOUtil.h"
#include "InstallLists.h"
#include "InstallObserver.h"
#include "InstallRules.h"
#include "PackageBlocks.h"
#include "PackageInternal.h"
#include "Platform.h"
#include "SafeWrite.h"
#include "TextUtil.h"
#include "ZepFile.h"
#include "ZepFormat.h"

namespace {

using zep::AlwaysEnabled;
using zep::EnabledPath;
using zep::InstalledCopyIsNewer;
using zep::InstalledIndex;
using zep::MoveFailure;
using zep::PackagePlaces;

// What the installed list does with an entry.
enum class Listing {
    kNone,     // there is no list
    kAppend,   // the entry is added to it
    kAlready,  // the list holds the entry already
    kMatched,  // the list holds another entry of the same place (Step::match)
};

// What installing one entry comes to, decided before anything is written.
struct Step {
    CListNode<CFile>* node = nullptr;  // the entry's place in Files
    CFile* entry = nullptr;
    // The entry while it is in flight, when the package owns it (empty when the list does).
    std::unique_ptr<CFile> owned;
    String place;  // below the game folder, for messages
    String path;   // where it is written (game folder, place)
    bool write = true;
    Listing listing = Listing::kNone;
    CFile* match = nullptr;
    // The match's move out of its Disabled folder; both empty when it stays where it is.
    String moveFrom;
    String moveTo;
    // Large zlib data is inflated piece by piece straight into its file (or onto the end of
    // its archive's data file) when written, never held whole; `stated` is the size it
    // decodes to.
    bool streams = false;
    uint64_t stated = 0;
    // The entry's block lies in the package file: whether read for this step or held, it
    // is let go afterwards, with the sizes and compression the files list gave it (placing
    // the entry measures its file in the game folder instead).
    bool letGo = false;
    std::int64_t storedSize = 0;
    int storedCompression = COMPRESS_NONE;
    std::int64_t storedUncompressed = 0;
    // What was written: its plain size and CRC-64, counted while writing.
    uint64_t writtenSize = 0;
    uint64_t crc = 0;
    // Planning stopped here: the code for LastError and why.
    int error = ZEPERR_NONE;
    std::string message;
};

// How much of a script too large to hold is searched for its version: its first MiB.
constexpr size_t kVersionHead = size_t{1} << 20;

constexpr char kOutside[] = "refused: its place lies outside the game folder";
constexpr char kSameName[] =
    "refused: Windows takes the two for one file, their names differing only in case";

// One installation of a package: plans and applies its entries one after the other.
// Plain files are written through temporaries and made final in batches (one sync for
// many files); a batch is made final before anything reads or moves what it holds: before
// a place of the batch is planned or written again, before an archive entry is written and
// before an installed copy is moved out of its Disabled folder.
class Installation {
  public:
    // Outcomes go to `observer` when there is one, else to `outcomes` (may be null).
    Installation(CBaseFile* package, const String& game, CProgressInfo* progress,
                 CLinkList<CFile>* installed, bool enabled, std::vector<SInstallOutcome>* outcomes,
                 zep::InstallObserver* observer)
        : observer_(observer),
          package_(package),
          prefix_(game.empty() ? String() : game + "/"),
          progress_(progress),
          enabled_(enabled),
          patchPackage_(package->IsPatch()),
          outcomes_(observer ? nullptr : outcomes),
          index_(installed),
          places_(*package->GetFiles()) {
        // What the observer journaled for the batch goes first.
        if (observer_)
            batch_.SetBeforeFinish([this] {
                if (settled_.ok()) settled_ = observer_->Settle();
                return settled_.ok();
            });
    }

    // Installs every entry in order; false when one stopped the installation (error() and
    // message() tell why). The lists are settled either way.
    bool Run() {
        CLinkList<CFile>& files = *package_->GetFiles();
        if (enabled_) zep::NumberFakePatches(files, prefix_);
        bool complete = RefuseUnsafePlaces(files);
        for (CListNode<CFile>* node = files.Front(); node && complete;) {
            CListNode<CFile>* following = node->next;  // applying may drop the node
            Step step = Plan(node);
            complete = Apply(step);
            LetGo(step);
            node = following;
        }
        // What was written before a failure is made final too, as each file was written
        // whole (a game folder's command then takes it out again).
        if (const zep::Status made = FinishBatch(); complete && !made.ok()) {
            complete = false;
            error_ = ZEPERR_WRITEFILE;
            message_ = made.message();
        }
        places_.Finish(index_, complete, package_->GetPackageFilename());
        return complete;
    }

    int error() const { return error_; }
    const std::string& message() const { return message_; }

  private:
    Step Plan(CListNode<CFile>* node);
    std::string Prepare(Step& step);
    bool Apply(Step& step);
    zep::Status Write(Step& step, zep::platform::Native folder, const String& name,
                      bool* refusedLink);
    void LetGo(Step& step);
    FILE* PackageFile();
    void HandOver(Step& step);
    bool Stop(Step& step, int error, std::string message);
    void Record(const String& path, int action, std::string message);
    zep::Status FinishBatch();

    // The folder `relative` below the game folder, made when missing and `make`, opened
    // and checked once per installation: every file of a folder is written through what
    // was opened then.
    zep::Status OpenFolder(const std::string& relative, bool make, zep::platform::Native* out) {
        auto cached = folders_.find(relative);
        if (cached == folders_.end()) {
            zep::platform::Folder opened;
            if (zep::Status s = zep::OpenFolderBeneath(
                    prefix_.empty() ? std::string() : prefix_.substr(0, prefix_.size() - 1),
                    relative, package_->GetFollowLinks(), &opened, make);
                !s.ok())
                return s;
            cached = folders_.emplace(relative, std::move(opened)).first;
        }
        *out = cached->second.get();
        return zep::Status::OK();
    }

    // The place below the game folder of a path of the installation.
    std::string PlaceOfPath(const String& path) const {
        return path.compare(0, prefix_.size(), prefix_) == 0 ? path.substr(prefix_.size())
                                                             : std::string(path);
    }

    Step Refuse(Step step, int error, const std::string& why) {
        step.error = error;
        step.message = zep::Escaped(step.place) + ": " + why;
        return step;
    }

    // Whether the place Plan gives the entry follows the path rule: a patch package's mods
    // go to Mods/Patch whatever folder they name, so only their names count there.
    bool PlaceIsSafe(const CFile* file) const {
        if (patchPackage_ && file->GetFileType() == FILETYPE_MOD)
            return zep::IsSafeTarget(file->GetName());
        return zep::IsSafeTarget(file->GetNameDirectory(package_));
    }

    // The place Plan gives the entry, for comparing places before planning.
    String PlaceOf(const CFile* file) const {
        if (patchPackage_ && file->GetFileType() == FILETYPE_MOD)
            return "Mods/Patch/" + file->GetName();
        return file->GetNameDirectory(package_);
    }

    // Stops at the entry of `node` before anything is written, `message` telling why.
    bool RefuseFirst(CListNode<CFile>* node, std::string message) {
        Step step;
        step.node = node;
        step.entry = node->data;
        step.place = node->data->GetNameDirectory(package_);
        step.path = prefix_ + step.place;
        return Stop(step, ZEPERR_WRITEFILE, std::move(message));
    }

    // A place outside the game folder refuses the whole package before anything is
    // written, as Plan would refuse it when it came to that entry; so do a place the
    // system cannot hold as written and two places that are one file where names ignore
    // case. False after a refusal.
    bool RefuseUnsafePlaces(CLinkList<CFile>& files) {
        std::vector<CListNode<CFile>*> nodes;
        std::vector<std::string> places;
        for (CListNode<CFile>* node = files.Front(); node; node = node->next) {
            if (!PlaceIsSafe(node->data))
                return RefuseFirst(
                    node, zep::Escaped(node->data->GetNameDirectory(package_)) + ": " + kOutside);
            const std::string place = PlaceOf(node->data);
            if (const std::string why = zep::PlaceRefusal(place); !why.empty())
                return RefuseFirst(node, zep::Escaped(place) + ": refused: " + why);
            nodes.push_back(node);
            places.push_back(place);
        }
        if (!zep::platform::NamesIgnoreCase()) return true;
        const std::vector<zep::CaseCollision> same = zep::FindCaseCollisions(places);
        if (same.empty()) return true;
        const zep::CaseCollision& c = same.front();
        return RefuseFirst(nodes[c.later], zep::Escaped(places[c.first]) + " and " +
                                               zep::Escaped(places[c.later]) + ": " + kSameName);
    }

    zep::InstallObserver* observer_;
    CBaseFile* package_;
    String prefix_;
    CProgressInfo* progress_;
    bool enabled_;
    bool patchPackage_;
    std::vector<SInstallOutcome>* outcomes_;
    InstalledIndex index_;
    PackagePlaces places_;
    int error_ = ZEPERR_NONE;
    std::string message_;
    // The package file, opened when an entry's block is first read from it.
    zep::FileHandle packageFile_;
    bool packageOpened_ = false;
    // The folders opened so far, by their path below the game folder.
    std::map<std::string, zep::platform::Folder> folders_;
    // The first failure of the observer's Settle: no file is made final after it.
    zep::Status settled_;
    // Written files not yet final, and the paths they (and moves) took in this batch.
    zep::CommitBatch batch_;
    std::unordered_set<std::string> batched_;
};

// Makes the batch final: what the observer was told first (also when no file is held: a
// move it was asked for), then the files.
zep::Status Installation::FinishBatch() {
    const bool made = batch_.Finish();
    batched_.clear();
    if (!settled_.ok()) return settled_;
    if (!made) return zep::Status::IOError("the files written cannot be made final");
    return zep::Status::OK();
}

FILE* Installation::PackageFile() {
    if (!packageOpened_) {
        packageOpened_ = true;
        const String path = package_->GetPackageFilename();
        if (!path.empty()) packageFile_ = zep::FileHandle::Open(path, "rb");
    }
    return packageFile_.get();
}

// Gets the entry's data ready to be written: plain in memory (read from the package file
// first when the entry does not hold its block), or, for large zlib data, left as it is to
// be inflated piece by piece when written; a script's version is then read from its first
// part. Empty when ready, else why not.
std::string Installation::Prepare(Step& step) {
    CFile* file = step.entry;
    step.stated = static_cast<uint64_t>(std::max(file->GetUncompressedSize(), std::int64_t{0}));
    step.streams = zep::InflatesInPieces(file);
    step.storedSize = file->GetDataSize();
    step.storedCompression = file->GetCompressionType();
    step.storedUncompressed = file->GetUncompressedSize();
    step.letGo = zep::ReadsAgain(file, package_->GetPackageFilename());
    const bool fromPackage = !zep::HoldsData(file) && file->GetDataOffset() >= 0;
    if (fromPackage && !PackageFile()) {
        const String path = package_->GetPackageFilename();
        return "cannot read its data: " + (path.empty()
                                               ? String("the package was not read from a file")
                                               : path + ": cannot be opened");
    }
    if (step.streams) {
        const int type = file->GetFileType();
        if (type == FILETYPE_SCRIPT || type == FILETYPE_UNINSTALL) {
            zep::Bytes head;
            if (!zep::InflateHeadOf(file, PackageFile(), step.stated, kVersionHead, &head).ok())
                return "cannot decompress its data";
            file->SetScriptVersion(
                ReadScriptVersionFromData(head.data(), static_cast<std::int64_t>(head.size())));
        }
        return std::string();
    }
    if (fromPackage) {
        if (const zep::Status read = zep::format::LoadDataBlockAt(PackageFile(), file); !read.ok())
            return "cannot read its data: " + read.message();
    }
    // zlib data must decode to the size the files list states; fewer bytes are damage too.
    if (!file->UncompressData(progress_) ||
        (step.storedCompression == COMPRESS_ZLIB &&
         static_cast<uint64_t>(file->GetDataSize()) != step.stated))
        return "cannot decompress its data";
    return std::string();
}

// Lets go of the entry's block once it was written (or not), when the package file holds
// it: memory stays near one entry however many a package carries, and the entry can be
// read again.
void Installation::LetGo(Step& step) {
    if (!step.letGo || !step.entry) return;
    zep::ForgetBlock(step.entry, step.storedSize, step.storedCompression);
    step.entry->SetUncompressedSize(step.storedUncompressed);
    step.letGo = false;
}

// Decides what becomes of the entry at `node`. Prepares the entry itself (its data, its
// place in the game folder) but writes nothing and changes neither list.
Step Installation::Plan(CListNode<CFile>* node) {
    Step step;
    step.node = node;
    CFile* file = step.entry = node->data;
    if (!index_.Holds(file)) step.owned.reset(file);
    step.place = file->GetNameDirectory(package_);
    step.path = prefix_ + step.place;
    const bool entryEnabled = enabled_ || AlwaysEnabled(file, patchPackage_);
    if (progress_) progress_->DoingFile(file);

    package_->SetLastError(ZEPERR_UNCOMPRESS);
    if (const std::string why = Prepare(step); !why.empty())
        return Refuse(std::move(step), ZEPERR_UNCOMPRESS, why);
    package_->SetLastError(ZEPERR_NONE);

    // A script is not written over an installed copy with a higher version. Places come
    // from the package: none may lie outside the game folder.
    if (file->ReadScriptVersion() != 0) {
        if (!zep::IsSafeTarget(step.place))
            return Refuse(std::move(step), ZEPERR_WRITEFILE, kOutside);
        // The copy there may be one this installation wrote: it is read once final.
        if (batched_.count(step.path))
            if (const zep::Status made = FinishBatch(); !made.ok())
                return Refuse(std::move(step), ZEPERR_WRITEFILE, made.message());
        step.write = !InstalledCopyIsNewer(file, step.path);
    }

    if (patchPackage_ && file->GetFileType() == FILETYPE_MOD) file->SetDir("Patch");
    step.place = file->GetNameDirectory(package_);
    if (!zep::IsSafeTarget(step.place)) return Refuse(std::move(step), ZEPERR_WRITEFILE, kOutside);
    file->SetFilename(prefix_ + step.place);
    if (!entryEnabled) {
        // An entry placed in the game folder itself gets "Disabled" below it, not at the
        // root of the file system.
        const String full = file->GetFullDir();
        file->SetFullDir(full.empty() ? String("Disabled") : full + "/Disabled");
    }
    step.path = file->GetFilePointer();

    if (!index_.Active()) return step;
    if (file->GetFileType() == FILETYPE_README || file->IsFakePatch()) {
        step.listing = index_.Holds(file) ? Listing::kAlready : Listing::kAppend;
        return step;
    }
    CFile* found = index_.Match(file);
    if (!found) {
        step.listing = Listing::kAppend;
    } else if (found == file) {
        step.listing = Listing::kAlready;
    } else {
        step.listing = Listing::kMatched;
        step.match = found;
        if (!found->CompareNew(file)) step.write = false;
        if (enabled_) EnabledPath(found, &step.moveFrom, &step.moveTo);
    }
    return step;
}

// Does what the step says, in order: the installed copy comes out of its Disabled folder,
// the lists take their entries, the folder is made and the file written.
bool Installation::Apply(Step& step) {
    if (step.error != ZEPERR_NONE) return Stop(step, step.error, std::move(step.message));
    CFile* file = step.entry;
    std::string note;
    bool moved = false;
    if (!step.moveFrom.empty()) {
        zep::Status movedUp = FinishBatch();
        if (!movedUp.ok())
            return Stop(step, ZEPERR_WRITEFILE, step.place + ": " + movedUp.message());
        if (observer_)
            movedUp = observer_->Move(PlaceOfPath(step.moveFrom), PlaceOfPath(step.moveTo));
        else if (zep::Status replaced = zep::platform::Replace(step.moveFrom, step.moveTo);
                 !replaced.ok())
            movedUp = MoveFailure(step.moveFrom, step.moveTo, replaced);
        if (movedUp.ok()) {
            batched_.insert(step.moveTo);  // the observer may make the move with the batch
            step.match->SetFilename(step.moveTo);
            index_.Refile(step.match);
            moved = true;
        } else {
            // The installed copy stays where it is, and the entry that records it too. When
            // the package's file is written in its place, the old copy is only left behind
            // (said in the outcome); otherwise the file is not enabled as asked: a failure.
            std::string why = "cannot move " + step.moveFrom + " out of its Disabled folder to " +
                              step.moveTo + ": " + movedUp.message();
            if (!step.write) return Stop(step, ZEPERR_WRITEFILE, step.place + ": " + why);
            note = std::move(why);
        }
    }
    if (step.write && step.match) step.match->SetCreationTime(file->GetCreationTime());
    HandOver(step);

    if (!step.write) {
        // The copy that stays is the installed entry's, where it is now, or the one on disk.
        if (step.match)
            Record(step.match->GetFilePointer(),
                   moved ? INSTALL_MOVED_FROM_DISABLED : INSTALL_KEPT_NEWER, "");
        else
            Record(step.path, INSTALL_KEPT_NEWER, "");
        return true;
    }
    // An archive is read before it is added to, and a place is written once per batch:
    // what the batch holds is made final first.
    const bool plain = step.path.find("::") == std::string::npos;
    if (!plain || batched_.count(step.path))
        if (const zep::Status made = FinishBatch(); !made.ok())
            return Stop(step, ZEPERR_WRITEFILE, step.place + ": " + made.message());
    // What lies at the place is kept before it is written over.
    if (observer_) {
        if (const zep::Status kept = observer_->BeforeWrite(file, PlaceOfPath(step.path));
            !kept.ok())
            return Stop(step, ZEPERR_WRITEFILE, step.place + ": " + kept.message());
    }
    // The folders below the game folder (an archive's too) are made one by one, and a
    // symbolic link among them that leads outside the game folder is refused unless the
    // package allows it. The file is then written through the folder that was checked.
    const size_t archive = step.path.find("::");
    const String onDisk = step.path.substr(0, archive);
    const size_t slash = onDisk.rfind('/');
    const String folder = slash == std::string::npos ? String() : String(onDisk.substr(0, slash));
    String name = slash == std::string::npos ? onDisk : String(onDisk.substr(slash + 1));
    if (archive != std::string::npos) name += step.path.substr(archive);
    zep::platform::Native made = zep::platform::kNone;
    const zep::Status opened =
        OpenFolder(folder.size() > prefix_.size() ? folder.substr(prefix_.size()) : std::string(),
                   archive == std::string::npos, &made);
    if (opened.code() == zep::Status::Code::kRefused ||
        opened.code() == zep::Status::Code::kInvalidArgument)
        return Stop(step, ZEPERR_WRITEFILE, step.place + ": " + opened.message());
    if (!opened.ok() && archive == std::string::npos)
        return Stop(step, ZEPERR_CREATEDIR, step.place + ": cannot make the folder " + folder);
    bool refusedLink = false;
    zep::Status written = opened;
    if (opened.ok()) {
        std::optional<zep::CommitBatch::Use> batched;
        if (plain) batched.emplace(&batch_);
        written = Write(step, made, name, &refusedLink);
        if (plain) batched_.insert(step.path);
    }
    if (refusedLink) return Stop(step, ZEPERR_WRITEFILE, step.place + ": " + written.message());
    if (written.code() == zep::Status::Code::kCorruption)
        return Stop(step, ZEPERR_UNCOMPRESS, step.place + ": cannot decompress its data");
    if (!written.ok())
        return Stop(step, ZEPERR_WRITEFILE, step.place + ": cannot write " + step.path);
    if (observer_) observer_->Written(file, PlaceOfPath(step.path), step.writtenSize, step.crc);
    Record(step.path, INSTALL_WRITTEN, std::move(note));
    return true;
}

// Writes the entry into the open folder `folder` (WriteEntryAt), counting its bytes.
zep::Status Installation::Write(Step& step, zep::platform::Native folder, const String& name,
                                bool* refusedLink) {
    zep::EntryWrite how{step.entry, step.streams ? PackageFile() : nullptr, step.streams,
                        step.stated, package_->GetFollowLinks()};
    return zep::WriteEntryAt(how, folder, name, step.path, refusedLink, &step.writtenSize,
                             &step.crc);
}

// Gives the entry, and the installed entry it replaces, each to its one owner.
void Installation::HandOver(Step& step) {
    switch (step.listing) {
        case Listing::kNone:
            (void)step.owned.release();  // the package keeps it
            break;
        case Listing::kAppend:
            index_.Append(step.owned.release());
            break;
        case Listing::kAlready:
            break;
        case Listing::kMatched:
            if (step.write) {
                // The entry takes the installed one's nodes. The package keeps the one it
                // replaces when one of its places holds it; otherwise it is released.
                std::unique_ptr<CFile> replaced = index_.Replace(step.match, step.entry);
                (void)step.owned.release();  // listed now
                if (replaced && places_.Holds(replaced.get())) (void)replaced.release();
            } else {
                // The installed copy stays, and the package holds its entry instead of
                // this one, which is released (unless the list holds it).
                places_.HoldInstead(step.node, step.match);
                if (step.owned) step.entry = nullptr;
                step.owned.reset();
            }
            break;
    }
}

// Ends the installation at this step: the entry stays where it is, LastError and the
// message say why.
bool Installation::Stop(Step& step, int error, std::string message) {
    (void)step.owned.release();  // back to the package, unless already handed over
    error_ = error;
    message_ = std::move(message);
    Record(step.path, INSTALL_FAILED, message_);
    return false;
}

// An outcome goes to the one channel there is: the observer (which hears of writes through
// Written, and of failures through the result), or the list of outcomes.
void Installation::Record(const String& path, int action, std::string message) {
    if (observer_ && (action == INSTALL_KEPT_NEWER || action == INSTALL_MOVED_FROM_DISABLED))
        observer_->Kept(PlaceOfPath(path), action);
    if (outcomes_) outcomes_->push_back({path, action, std::move(message)});
}

}  // namespace

// Writes each carried file into its place below `game`, plain, enabled or into a
// "Disabled" folder, keeping `installed` (may be null) up to date. LastError tells where
// it stopped: 4 uncompressing, 6 making the folder, 5 writing (also for an entry whose
// place would lie outside the game folder, and for an installed copy that should have
// been kept but could not be moved out of its Disabled folder).
//
// Ownership: when it returns (successfully or not), every entry the installed list holds
// is owned by that list alone and has left Files; Files keeps (and owns) only the entries
// the list does not hold. An installed entry replaced in the list by a newer package entry,
// and a package entry replaced in Files by the installed one it does not supersede, are
// released unless the other list holds them.
bool CBaseFile::InstallFiles(String game, CProgressInfo* progress, CLinkList<CFile>* installed,
                             bool enabled) {
    return InstallFiles(game, progress, installed, enabled, nullptr);
}

bool CBaseFile::InstallFiles(String game, CProgressInfo* progress, CLinkList<CFile>* installed,
                             bool enabled, std::vector<SInstallOutcome>* outcomes) {
    Installation installation(this, game, progress, installed, enabled, outcomes, nullptr);
    if (!installation.Run()) {
        SetLastError(installation.error(), installation.message());
        return false;
    }
    SetLastError(m_iLastError, "");
    return true;
}

bool zep::InstallObserved(CBaseFile* package, const String& game, CProgressInfo* progress,
                          CLinkList<CFile>* installed, bool enabled, InstallObserver* observer,
                          int* error, std::string* message) {
    Installation installation(package, game, progress, installed, enabled, nullptr, observer);
    if (installation.Run()) return true;
    *error = installation.error();
    *message = installation.message();
    return false;
}
