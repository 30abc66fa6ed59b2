// The watcher of the platform layer's changes, the same on every system.
#include <atomic>

#include "Platform.h"

namespace zep::platform {

namespace {
std::atomic<Watcher*> g_watcher{nullptr};
}  // namespace

Watcher* Watch(Watcher* watcher) {
    return g_watcher.exchange(watcher);
}

Status Told(Status done, const Change& change) {
    if (done.ok())
        if (Watcher* watcher = g_watcher.load(std::memory_order_acquire)) watcher->Changed(change);
    return done;
}

}  // namespace zep::platform
