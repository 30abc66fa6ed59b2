// What the two Windows sources of the platform layer share: handle casts, wide and UTF-8
// names, and failures from Windows error codes. Included by those sources only.
#ifndef ZEP_LIBRARY_PLATFORMWIN32_H
#define ZEP_LIBRARY_PLATFORMWIN32_H

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winternl.h>

#include <string>

#include "Platform.h"

namespace zep::platform::win32 {

inline HANDLE H(Native handle) {
    return reinterpret_cast<HANDLE>(handle);
}

inline Native N(HANDLE handle) {
    return handle == nullptr || handle == INVALID_HANDLE_VALUE ? kNone
                                                               : reinterpret_cast<Native>(handle);
}

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);
// The failure a Windows error code tells, in the system's words.
Status Failed(DWORD error);
// The same for GetLastError().
Status Failed();

// NtCreateFile of `name` relative to the open folder `dir`, shared as `share` allows.
NTSTATUS OpenRelative(Native dir, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
                      ULONG options, HANDLE* out, ULONG share = kShareAll);

}  // namespace zep::platform::win32

#endif  // ZEP_LIBRARY_PLATFORMWIN32_H
