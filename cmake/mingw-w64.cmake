# Cross-building for 64-bit Windows with Debian's mingw-w64 compilers (the -posix ones,
# whose threads std::thread needs). Programs are linked statically, so that they import
# only Windows' own DLLs, and run under Wine when it is installed.
#
# Libraries are looked for only in the mingw-w64 system folder and in the dependency
# prefix that scripts/build-windows.sh fills (ZEP_WINDOWS_DEPS, by default
# build-windows/deps of the source tree); nothing of the host is linked or included.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZEP_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZEP_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZEP_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZEP_MINGW_TRIPLE}-windres)

if(NOT ZEP_WINDOWS_DEPS)
  if(DEFINED ENV{ZEP_WINDOWS_DEPS})
    set(ZEP_WINDOWS_DEPS "$ENV{ZEP_WINDOWS_DEPS}")
  else()
    get_filename_component(ZEP_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-windows/deps"
                           ABSOLUTE)
  endif()
endif()
# try_compile projects read this file again: they get the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZEP_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${ZEP_MINGW_TRIPLE} "${ZEP_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads only the prefix's own .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${ZEP_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Static throughout: zlib's import library would otherwise be found before libz.a.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Tests and test discovery run the programs under Wine, with a Wine prefix of the build
# folder's own and Wine's debug channels quiet.
find_program(ZEP_WINE_EXECUTABLE NAMES wine wine64)
if(ZEP_WINE_EXECUTABLE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${CMAKE_COMMAND};-E;env;WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all;${ZEP_WINE_EXECUTABLE}")
endif()
