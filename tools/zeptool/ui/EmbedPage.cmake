# Writes the page's files (PAGE_DIR) into a C++ source (OUTPUT) that defines
# zeptool::FindPageFile, so that zeptool serves them without files to install.
# Run as: cmake -DPAGE_DIR=... -DOUTPUT=... -P EmbedPage.cmake
set(files index.html:text/html app.js:text/javascript style.css:text/css)
set(arrays "")
set(table "")
set(index 0)
foreach(entry IN LISTS files)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 type)
  file(READ "${PAGE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
         bytes "${bytes}")
  string(APPEND arrays "const unsigned char kFile${index}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"/${name}\", \"${type}; charset=utf-8\", kFile${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made by EmbedPage.cmake from tools/zeptool/ui/page; do not edit.
#include \"UiPage.h\"

namespace zeptool {

namespace {
${arrays}
const PageFile kFiles[] = {
${table}};
}  // namespace

const PageFile* FindPageFile(const std::string& path) {
    for (const PageFile& f : kFiles)
        if (path == f.path) return &f;
    return nullptr;
}

}  // namespace zeptool
")
configure_file("${OUTPUT}.new" "${OUTPUT}" COPYONLY)
file(REMOVE "${OUTPUT}.new")
