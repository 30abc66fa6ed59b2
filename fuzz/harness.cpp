// One libFuzzer harness; ZEP_FUZZ_TARGET names the entry of fuzz_targets.h that it drives.
// A write outside the folder the library was given, or a reader that took bytes not its
// own, aborts the run as a finding.
#include <cstdio>
#include <cstdlib>

#include "fuzz_targets.h"

#ifndef ZEP_FUZZ_TARGET
#error "ZEP_FUZZ_TARGET must name a fuzz target"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const zepfuzz::Target* target = zepfuzz::FindTarget(ZEP_FUZZ_TARGET);
    zepfuzz::Workspace& ws = zepfuzz::Workspace::Shared();
    if (!target || !ws.Valid()) {
        fprintf(stderr, "fuzz target %s cannot run\n", ZEP_FUZZ_TARGET);
        abort();
    }
    if (!target->run(data, size, ws)) {
        fprintf(
            stderr,
            "%s: a write landed outside the chosen folder, or a reader took bytes not its own\n",
            ZEP_FUZZ_TARGET);
        abort();
    }
    return 0;
}
