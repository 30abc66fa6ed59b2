// Stopping a command right after any change it makes to the file system, as a kill would:
// the tests of a game folder's transactions stop each command at every such point and
// check what the next command makes of the folder.
#ifndef ZEP_TESTS_SUPPORT_KILL_AFTER_H
#define ZEP_TESTS_SUPPORT_KILL_AFTER_H

#include <atomic>

#include "Platform.h"

namespace zeptest {

// The variable through which zeptool_killable (zeptool built for the tests) takes the
// number of changes after which it kills itself.
inline constexpr char kKillAfterVariable[] = "ZEP_TEST_KILL_AFTER";

// While it lives, the process kills itself (no clean-up, as SIGKILL) right after its
// `count`-th change through the library's platform layer: a file made, bytes written, a
// file cut, a rename, a removal, a folder made. Syncs are not counted: a kill after one
// leaves what a kill before it leaves.
class KillAfterChanges : public zep::platform::Watcher {
  public:
    explicit KillAfterChanges(long long count)
        : count_(count), previous_(zep::platform::Watch(this)) {}
    ~KillAfterChanges() override { zep::platform::Watch(previous_); }
    KillAfterChanges(const KillAfterChanges&) = delete;
    KillAfterChanges& operator=(const KillAfterChanges&) = delete;

    void Changed(const zep::platform::Change& change) override {
        if (!change.IsSync() && ++seen_ == count_) zep::platform::KillSelf();
    }

  private:
    long long count_;
    std::atomic<long long> seen_{0};
    zep::platform::Watcher* previous_;
};

}  // namespace zeptest

#endif  // ZEP_TESTS_SUPPORT_KILL_AFTER_H
