// Paths of std::filesystem made from the UTF-8 paths the tool works with, and back. A
// narrow string given to std::filesystem as it is would be read in the C runtime's code
// page on Windows, which cannot hold every name.
#ifndef ZEPTOOL_FSPATH_H
#define ZEPTOOL_FSPATH_H

#include <filesystem>
#include <string>
#include <type_traits>

#include "Platform.h"

namespace zeptool {

// Wide where the system's paths are (Windows), through the platform layer's conversion,
// which takes any bytes; the bytes as they are elsewhere.
inline std::filesystem::path FsPath(const std::string& utf8) {
    if constexpr (std::is_same_v<std::filesystem::path::value_type, wchar_t>) {
        const std::u16string wide = zep::platform::Utf16Of(utf8);
        return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
    } else {
        return std::filesystem::path(utf8);
    }
}

inline std::string Utf8Of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace zeptool

#endif  // ZEPTOOL_FSPATH_H
