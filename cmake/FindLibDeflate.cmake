# Finds libdeflate and defines the imported target LibDeflate::LibDeflate.
# Older libdeflate releases ship no CMake package of their own: pkg-config is asked
# first, then the usual folders are searched.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PC_LibDeflate QUIET libdeflate)
endif()
find_path(LibDeflate_INCLUDE_DIR libdeflate.h HINTS ${PC_LibDeflate_INCLUDE_DIRS})
# libdeflate's own Makefile names its static library libdeflatestatic.lib on Windows; a
# static build is looked for first there.
set(_LibDeflate_NAMES deflate libdeflate)
if(WIN32)
  list(PREPEND _LibDeflate_NAMES deflatestatic)
endif()
find_library(LibDeflate_LIBRARY NAMES ${_LibDeflate_NAMES} HINTS ${PC_LibDeflate_LIBRARY_DIRS})
unset(_LibDeflate_NAMES)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(LibDeflate
  REQUIRED_VARS LibDeflate_LIBRARY LibDeflate_INCLUDE_DIR)

if(LibDeflate_FOUND AND NOT TARGET LibDeflate::LibDeflate)
  add_library(LibDeflate::LibDeflate UNKNOWN IMPORTED)
  set_target_properties(LibDeflate::LibDeflate PROPERTIES
    IMPORTED_LOCATION "${LibDeflate_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${LibDeflate_INCLUDE_DIR}")
endif()
mark_as_advanced(LibDeflate_INCLUDE_DIR LibDeflate_LIBRARY)
