// The page's files, compiled into zeptool from ui/page at build time (EmbedPage.cmake).
#ifndef ZEPTOOL_UI_UIPAGE_H
#define ZEPTOOL_UI_UIPAGE_H

#include <cstddef>
#include <string>

namespace zeptool {

struct PageFile {
    const char* path;  // "/index.html"
    const char* type;  // its Content-Type
    const unsigned char* data;
    size_t size;
};

// The file served at `path`; null when the page has none.
const PageFile* FindPageFile(const std::string& path);

}  // namespace zeptool

#endif
