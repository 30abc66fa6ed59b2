// The archives of a game folder within a command: entries copied out, set and taken out,
// and the copies that let an undo put an archive back whatever state its data file was
// left in (J2's "archive" op).

#include <algorithm>
#include <cstdint>
#include <memory>

#include "CatFile.h"
#include "GameJournal.h"
#include "SafeWrite.h"

namespace zep {

namespace {

// The data file beside an archive's index file.
std::string DataFileOf(const std::string& cat) {
    return cat.substr(0, cat.rfind('.')) + ".dat";
}

}  // namespace

// An archive place's archive, opened in its folder below the game folder.
struct GameTransaction::PlacedArchive {
    CCatFile cat;
    std::string inner;   // the entry's name as the place gives it
    std::string packed;  // the name it is stored under when packed
};

Status GameTransaction::OpenArchive(const std::string& place, bool create,
                                    PlacedArchive* archive) const {
    const size_t sep = place.find("::");
    const std::string catPath = place.substr(0, sep);
    archive->inner = place.substr(sep + 2);
    archive->packed = archive->cat.PckChangeExtension(archive->inner);
    platform::Native folder = platform::kNone;
    std::string name;
    if (Status s = OpenParent(catPath, create, &folder, &name); !s.ok()) return s;
    archive->cat.SetFollowLinks(followLinks_);
    const int opened = archive->cat.OpenIn(folder, game_ + "/" + catPath, CATREAD_INDEX, create);
    if (opened == CATERR_NONE || opened == CATERR_CREATED) return Status::OK();
    if (!create && (opened == CATERR_NOCATFILE || opened == CATERR_NODATFILE))
        return Status::NotFound(game_ + "/" + catPath + ": no such archive");
    return Status::IOError(archive->cat.GetLastErrorMessage().empty()
                               ? game_ + "/" + catPath + ": cannot be opened"
                               : archive->cat.GetLastErrorMessage());
}

Status GameTransaction::CaptureEntry(const std::string& place, const std::string& into,
                                     std::string* entry, bool* found) {
    *found = false;
    entry->clear();
    if (Status s = Settle(); !s.ok()) return s;
    PlacedArchive archive;
    const Status opened = OpenArchive(place, false, &archive);
    if (!opened.ok() && opened.code() != Status::Code::kNotFound) return opened;
    SInCatFile* stored = nullptr;
    if (opened.ok()) {
        stored = archive.cat.FindData(archive.inner);
        if (!stored) stored = archive.cat.FindData(archive.packed);
    }
    if (stored) {
        std::uint64_t size = 0;
        std::unique_ptr<unsigned char[]> bytes(archive.cat.ReadData(stored, &size));
        if (!bytes && stored->Size > 0)
            return Status::IOError(game_ + "/" + place + ": the entry cannot be read");
        if (Status s = WriteCopy(into, bytes.get(), static_cast<size_t>(size)); !s.ok()) return s;
        *found = true;
        *entry = stored->FileName;
    }
    return Status::OK();
}

Status GameTransaction::SetEntry(const std::string& place, const std::string& from,
                                 const std::string& entry) const {
    PlacedArchive archive;
    const Status opened = OpenArchive(place, !from.empty(), &archive);
    if (opened.code() == Status::Code::kNotFound) return Status::OK();  // nothing to take out
    if (!opened.ok()) return opened;
    for (const std::string& name : {archive.inner, archive.packed})
        if (archive.cat.FindData(name) && !archive.cat.RemoveFile(name))
            return Status::IOError(archive.cat.GetLastErrorMessage());
    if (from.empty()) return Status::OK();
    std::string bytes;
    if (Status s = ReadWhole(OpenForReading(from), game_ + "/" + from, &bytes); !s.ok()) return s;
    // The bytes go back as they were stored: packed data stays packed, plain stays plain.
    if (!archive.cat.AppendData(reinterpret_cast<unsigned char*>(bytes.data()),
                                static_cast<std::uint64_t>(bytes.size()), entry, false))
        return Status::IOError(archive.cat.GetLastErrorMessage());
    return Status::OK();
}

Status GameTransaction::ReplaceEntry(const std::string& place, const std::string& from,
                                     const std::string& entry) {
    if (Status s = Settle(); !s.ok()) return s;
    if (Status s = GuardArchive(place); !s.ok()) return s;
    return SetEntry(place, from, entry);
}

Status GameTransaction::WriteCopy(const std::string& path, const void* data, size_t size) {
    if (Status s = Journal({OpKind::kNew, path, "", ""}); !s.ok()) return s;
    if (Status s = Settle(); !s.ok()) return s;
    // Its bytes are synced before its name is made; the sync of the line that names it
    // keeps the name too, names reaching the disk in order (O4).
    return WriteWholeFileBeneath(game_, path, data, size, false);
}

Status GameTransaction::GuardArchive(const std::string& place) {
    PlacedArchive archive;
    const Status opened = OpenArchive(place, false, &archive);
    if (opened.code() == Status::Code::kNotFound) return Status::OK();  // a new one: "new" ops
    if (!opened.ok()) return opened;
    const std::string cat = place.substr(0, place.find("::"));
    const std::string dat = DataFileOf(cat);
    // Everything from the first byte the change may move to the end of the data file.
    std::int64_t at = 0;
    for (CListNode<SInCatFile>* n = archive.cat.GetFiles()->Front(); n; n = n->next)
        at = std::max(at, n->data->Offset + n->data->Size);
    for (const std::string& name : {archive.inner, archive.packed})
        if (SInCatFile* stored = archive.cat.FindData(name)) at = std::min(at, stored->Offset);
    std::string index, tail;
    if (Status s = ReadWhole(OpenForReading(cat), game_ + "/" + cat, &index); !s.ok()) return s;
    if (Status s = ReadFrom(dat, at, &tail); !s.ok()) return s;
    const std::string indexCopy = NewTrashName(), tailCopy = NewTrashName();
    if (Status s = WriteCopy(indexCopy, index.data(), index.size()); !s.ok()) return s;
    if (Status s = WriteCopy(tailCopy, tail.data(), tail.size()); !s.ok()) return s;
    Op op{OpKind::kArchive, cat, indexCopy, tailCopy};
    op.at = at;
    if (Status s = Journal(op); !s.ok()) return s;
    return Durable();
}

Status GameTransaction::ReadFrom(const std::string& path, std::int64_t at,
                                 std::string* bytes) const {
    platform::Native folder = platform::kNone;
    std::string name;
    platform::File file;
    Status s = OpenParent(path, false, &folder, &name);
    if (s.ok())
        s = platform::OpenFileAt(folder, name, platform::OpenMode::kRead, platform::Links::kRefuse,
                                 &file);
    char buffer[1 << 16];
    for (size_t got = 1; s.ok() && got > 0; at += static_cast<std::int64_t>(got)) {
        s = platform::ReadAt(file.get(), buffer, sizeof buffer, at, &got);
        if (s.ok()) bytes->append(buffer, got);
    }
    if (!s.ok()) return Status::IOError(game_ + "/" + path + ": cannot be read: " + s.message());
    return Status::OK();
}

Status GameTransaction::RestoreArchive(const Op& op) const {
    // Idempotent, so that an undo stopped part way can be run again: the data file gets
    // its old tail back and its old length, then the index its old bytes.
    std::string index, tail;
    if (Status s = ReadWhole(OpenForReading(op.to), game_ + "/" + op.to, &index); !s.ok()) return s;
    if (Status s = ReadWhole(OpenForReading(op.name), game_ + "/" + op.name, &tail); !s.ok())
        return s;
    const std::string dat = DataFileOf(op.from);
    platform::Native folder = platform::kNone;
    std::string name;
    platform::File file;
    Status s = OpenParent(dat, false, &folder, &name);
    if (s.ok())
        s = platform::OpenFileAt(folder, name, platform::OpenMode::kReadWriteMaking,
                                 platform::Links::kRefuse, &file);
    if (s.ok()) s = platform::WriteAt(file.get(), tail.data(), tail.size(), op.at);
    if (s.ok()) s = platform::Truncate(file.get(), op.at + static_cast<std::int64_t>(tail.size()));
    if (s.ok()) s = platform::SyncData(file.get());
    if (!s.ok()) return Status::IOError(game_ + "/" + dat + ": cannot be put back: " + s.message());
    return WriteWholeFileBeneath(game_, op.from, index.data(), index.size(), followLinks_);
}

bool GameTransaction::Holds(const std::string& place) const {
    if (place.find("::") == std::string::npos) return Exists(place);
    PlacedArchive archive;
    return OpenArchive(place, false, &archive).ok() &&
           (archive.cat.FindData(archive.inner) || archive.cat.FindData(archive.packed));
}

bool GameTransaction::ArchiveIsEmpty(const std::string& cat) const {
    PlacedArchive archive;
    if (!OpenArchive(cat + "::x", false, &archive).ok()) return true;
    return archive.cat.GetFiles()->empty();
}

}  // namespace zep
