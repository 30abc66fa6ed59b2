// Linked into zeptool_killable only: with ZEP_TEST_KILL_AFTER=k in the environment, the
// program kills itself right after its k-th change of the file system.
#include <cstdlib>
#include <memory>

#include "kill_after.h"

namespace {

const auto g_kill = [] {
    const char* count = std::getenv(zeptest::kKillAfterVariable);
    return count ? std::make_unique<zeptest::KillAfterChanges>(std::atoll(count))
                 : std::unique_ptr<zeptest::KillAfterChanges>();
}();

}  // namespace
