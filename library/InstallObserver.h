// An installation that tells someone of each change it is about to make in the game
// folder, so that what lies there can be kept first and every change recorded.
#ifndef ZEP_LIBRARY_INSTALLOBSERVER_H
#define ZEP_LIBRARY_INSTALLOBSERVER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Status.h"
#include "XString.h"
#include "ZepFile.h"
#include "lists.h"

namespace zep {

// Places are below the game folder, "/"-separated as the installation writes them (an
// archive entry "archive.cat::name"). A plain file is written through a temporary that is
// renamed into its place in a batch with others: the observer's Settle comes first, so
// that what it journaled for the batch is on the disk before the batch is.
class InstallObserver {
  public:
    virtual ~InstallObserver() = default;
    // `entry` is about to be written to `place`. A failure stops the installation there
    // (LastError 5) with its message.
    virtual Status BeforeWrite(const CFile* entry, const std::string& place) = 0;
    // Moves an installed copy out of its Disabled folder: does the move itself.
    virtual Status Move(const std::string& from, const std::string& to) = 0;
    // `entry` was written to `place`, `size` plain bytes with the CRC-64 `crc` (LZMA's);
    // a plain file is at its place once the batch is made final.
    virtual void Written(const CFile* entry, const std::string& place, uint64_t size,
                         uint64_t crc) = 0;
    // The installed copy at `place` stays, being newer: INSTALL_KEPT_NEWER, or
    // INSTALL_MOVED_FROM_DISABLED when it was moved out of its Disabled folder first.
    virtual void Kept(const std::string& place, int action) = 0;
    // Makes what was told so far safe to build on before a batch of written files is made
    // final; a failure stops the installation.
    virtual Status Settle() = 0;
};

// CBaseFile::InstallFiles with `observer` told of every change and every outcome but a
// failure; on failure `error` and `message` get what InstallFiles sets LastError and its
// message to.
bool InstallObserved(CBaseFile* package, const String& game, CProgressInfo* progress,
                     CLinkList<CFile>* installed, bool enabled, InstallObserver* observer,
                     int* error, std::string* message);

}  // namespace zep

#endif  // ZEP_LIBRARY_INSTALLOBSERVER_H
