// An installation that tells someone of each change it is about to make in the game
// folder, so that what lies there can be kept first and every change recorded.
#ifndef ZEP_LIBRARY_INSTALLOBSERVER_H
#define ZEP_LIBRARY_INSTALLOBSERVER_H

#include <cstddef>
#include <string>
#include <vector>

#include "Status.h"
#include "XString.h"
#include "ZepFile.h"
#include "lists.h"

namespace zep {

// Paths are the installation's own: the game folder, "/", the place (an archive place
// written "archive.cat::name").
class InstallObserver {
  public:
    virtual ~InstallObserver() = default;
    // `entry` is about to be written to `path`. A failure stops the installation there
    // (LastError 5) with its message.
    virtual Status BeforeWrite(const CFile* entry, const String& path) = 0;
    // Moves an installed copy out of its Disabled folder: does the move itself.
    virtual Status Move(const String& from, const String& to) = 0;
    // `entry` was written to `path`: the plain bytes when they were held whole, else null.
    virtual void Written(const CFile* entry, const String& path, const unsigned char* data,
                         size_t size) = 0;
};

// CBaseFile::InstallFiles with `observer` told of every change; on failure `error` and
// `message` get what InstallFiles sets LastError and its message to.
bool InstallObserved(CBaseFile* package, const String& game, CProgressInfo* progress,
                     CLinkList<CFile>* installed, bool enabled,
                     std::vector<SInstallOutcome>* outcomes, InstallObserver* observer, int* error,
                     std::string* message);

}  // namespace zep

#endif  // ZEP_LIBRARY_INSTALLOBSERVER_H
