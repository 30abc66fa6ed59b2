/*
 * Returns the header's version string as it stood at compile time.
 */
#include "ZepVersion.h"

const char* ZepLibraryVersion() {
    return ZEP_VERSION_STRING;
}
