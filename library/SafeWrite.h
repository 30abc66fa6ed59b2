// Where the library may write and how: names taken from files checked before they are
// joined to a chosen folder, folders opened one name at a time so that no symbolic link
// leads a write outside it, and files written whole through a temporary that is renamed
// over the target, so a failed or interrupted write never leaves a cut-off file.
#ifndef ZEP_LIBRARY_SAFEWRITE_H
#define ZEP_LIBRARY_SAFEWRITE_H

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "IOUtil.h"
#include "Platform.h"
#include "Status.h"
#include "XString.h"

namespace zep {

// The library's one rule for names taken from a file or a request. True when a relative
// name stays inside the folder it is put under: it holds no control byte (NUL, 0x01-0x1F,
// 0x7F), and after "\" becomes "/" it is not absolute, has no drive letter and no ".."
// part. Empty is allowed (the folder itself).
bool IsSafeRelativePath(const String& name);

// The same rule for a place a file is written to below a chosen folder: besides, no part
// is empty ("", "a/", "a//b" are refused), and a place inside an archive ("archive::name")
// must be such a place in both parts.
bool IsSafeTarget(const String& relative);

// A relative path in the one form paths are kept in: "\\" becomes "/", empty and "." parts
// are dropped ("./a//b/" is "a/b"). False (and `normal` untouched) when the path breaks the
// rule above or nothing is left.
bool NormalRelativePath(const String& path, std::string* normal);

// True when the system opens `path` as it is written: it holds no NUL byte, which would
// end the name early. Paths the caller chose are opened only then.
bool OpensAsWritten(const std::string& path);

// A place of a list that a file system ignoring case takes for an earlier one.
struct CaseCollision {
    size_t first;  // the index of the earliest place of that file
    size_t later;  // the index of the place that collides with it
};
// Every place of `places` (relative targets) that a file system ignoring case, as
// Windows' do, takes for an earlier one although their bytes differ ("Data/A.txt" and
// "data/a.TXT"), in the order of `places`; empty when there are none. The same place
// written twice is no collision. For a place inside an archive ("a.cat::x") only the
// archive's path ignores case.
std::vector<CaseCollision> FindCaseCollisions(const std::vector<std::string>& places);

// Why the system cannot hold the place `relative` (a target IsSafeTarget allows) as
// written: the first part of its path on disk that the system refuses, quoted, and why
// ("'CON.txt' is a device name on Windows, not a file"); empty when it holds every part.
// A name inside an archive ("a.cat::CON") is no file name and is not asked about.
std::string PlaceRefusal(const String& relative);

// Joins a folder chosen by the caller with a relative name taken from a file. False
// (and no path) when the name would lead outside the folder.
bool SafeJoin(const String& dir, const String& name, String* out);

// Makes every folder of the path that is missing (mode 0755, less the umask). True when the
// whole path exists as folders afterwards; an empty path is true.
bool MakeDirectories(const std::string& path);

// Opens the folder `relative` below the chosen folder `base`, one name at a time, making
// the folders that are missing (mode 0755, less the umask). A symbolic link on the way is
// followed only when the folder it leads to lies inside `base`, or when `followLinks`
// allows any; otherwise the result names the link and nothing is made behind it. The test
// is made on the folder that was opened, so a link put in place meanwhile cannot slip past.
// `relative` must be safe (IsSafeRelativePath); empty means `base` itself.
// With `make` false nothing is made: a missing folder is a failure.
Status OpenFolderBeneath(const std::string& base, const std::string& relative, bool followLinks,
                         platform::Folder* out, bool make = true);

// Removes temporaries of the atomic writer in the folder that were left by a process that
// no longer runs (killed in the middle of a write). Those of running processes stay.
void RemoveStaleTemporaries(platform::Native folder);

// Writes a file through a temporary in the target's folder: Open gives the stream,
// Commit flushes, syncs, closes and renames it over the target (a CommitBatch in use
// takes the sync and rename over, together for many files). Destroying the writer without a
// successful Commit removes the temporary and leaves an existing target untouched. The target's own
// name is never followed: a symbolic link there is replaced by the file, not written
// through. A target that exists and is neither a regular file, a link nor a folder (a
// device, a pipe) is written in place: renaming over it would replace the device instead
// of writing to it. Temporaries are named ".zeptmp-<pid>-..."; opening a writer first
// clears the folder of those that dead processes left behind.
class AtomicFileWriter {
  public:
    AtomicFileWriter() = default;
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // Null when the temporary cannot be created. The folders of `path` are the caller's
    // choice and are followed as they are.
    FILE* Open(const String& path);
    // The file `relative` below the chosen folder `base`, whose folders are made as needed
    // and checked as OpenFolderBeneath checks them.
    // With `makeFolders` false, missing folders are a failure.
    Status OpenBeneath(const String& base, const String& relative, bool followLinks,
                       bool makeFolders = true);
    // The file `name` (one name, no folder part) in the open folder `folder`: the writer
    // works on its own copy of the descriptor, so nothing is looked up by path again.
    // Null when the name is no plain name or the temporary cannot be created.
    FILE* OpenAt(platform::Native folder, const std::string& name);
    FILE* Stream() const { return m_stream; }
    // True only when every byte reached the disk and the rename succeeded. The bytes are
    // synced before the rename, so after a crash the name holds the old file or the new
    // one, never a part. While a CommitBatch is in use on this thread, the temporary is
    // handed to it instead (closed, not yet synced or renamed): true then means it was
    // written whole, and the batch's Finish() tells whether it was made final.
    bool Commit();

  private:
    FILE* OpenIn(platform::Folder folder, const std::string& name);
    void Discard();

    FILE* m_stream = nullptr;
    platform::Folder m_folder;
    std::string m_name;
    std::string m_temp;
};

// Commits of atomic writers made final together: where many files are written, one sync
// per file system and one per folder replace a sync per file (which costs about a
// millisecond each on a real disk). Commit() of a writer on a thread where the batch is in
// use (see Use) closes the temporary and hands it over; Finish() then syncs every held
// temporary, renames them in the order they were committed and syncs their folders. A
// crash or kill at any point leaves each name with its old file or its new one. Only for
// files nothing reads back before the batch finishes. The destructor finishes.
class CommitBatch {
  public:
    CommitBatch() = default;
    ~CommitBatch();
    CommitBatch(const CommitBatch&) = delete;
    CommitBatch& operator=(const CommitBatch&) = delete;

    // Puts the batch in use on this thread for the scope of the object.
    class Use {
      public:
        explicit Use(CommitBatch* batch);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

      private:
        CommitBatch* m_previous;
    };

    // Makes every held file final. False when a sync or a rename failed: the temporaries
    // not renamed are removed, the files renamed before stay.
    bool Finish();
    // Runs `before` first whenever the batch is made final (also when it is full, and when
    // it holds nothing); when it fails, no temporary is renamed and all are removed.
    void SetBeforeFinish(std::function<bool()> before) { m_before = std::move(before); }

  private:
    friend class AtomicFileWriter;
    static CommitBatch* InUse();
    // Takes a written, closed temporary of `folder`. False (and the temporary removed)
    // when it cannot be held.
    bool Hold(platform::Folder folder, const std::string& temp, const std::string& name);

    struct Held {
        size_t folder;  // index in m_folders
        std::string temp;
        std::string name;
    };
    struct Folder {
        platform::Folder fd;
        platform::FileId id;
    };
    std::vector<Folder> m_folders;  // each folder once
    std::vector<Held> m_held;
    bool m_failed = false;
    std::function<bool()> m_before;
};

// Writes `n` bytes as the whole content of `path` through AtomicFileWriter: either the
// complete file is there afterwards, or what was there before stays untouched.
Status WriteWholeFile(const String& path, const void* data, size_t n);
// The same for the file `relative` below the chosen folder `base` (OpenBeneath).
Status WriteWholeFileBeneath(const String& base, const String& relative, const void* data, size_t n,
                             bool followLinks, bool makeFolders = true);
// The same for the file `name` in the open folder `folder` (OpenAt); messages name the file
// as `shown`.
Status WriteWholeFileAt(platform::Native folder, const std::string& name, const String& shown,
                        const void* data, size_t n);

}  // namespace zep

#endif  // ZEP_LIBRARY_SAFEWRITE_H
