# What `cmake --install` puts under the prefix, by component:
#   runtime       lib/libzep.so.* (shared builds only)
#   development   include/zep/, lib/libzep.a or the libzep.so link, the CMake package
#                 (lib/cmake/zep/) and lib/pkgconfig/zep.pc
#   programs      bin/ZEPConvert, bin/zeptool
#   documentation share/man/man1/*.1, share/doc/zep/README.md
# Included once zep and ZEPConvert exist; tools/zeptool installs itself through
# zep_install_program().
include(CMakePackageConfigHelpers)

set(ZEP_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/zep)

install(TARGETS zep EXPORT zepTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT development)
install(FILES ${ZEP_PUBLIC_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zep COMPONENT development)

# CMake package: find_package(zep) gives the imported target zep::zep.
install(EXPORT zepTargets NAMESPACE zep:: DESTINATION ${ZEP_INSTALL_CMAKEDIR}
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zepConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zepConfig.cmake INSTALL_DESTINATION ${ZEP_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zepConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zepConfig.cmake ${PROJECT_BINARY_DIR}/zepConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/FindLibDeflate.cmake DESTINATION ${ZEP_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config. The prefix is found from the file's own place, so that an installed tree
# can be moved and `cmake --install --prefix` works; absolute install folders are kept as
# they are. A shared libzep carries its libraries itself: zlib, liblzma and libdeflate are
# private requirements, for `pkg-config --static`. A static libzep has nothing to carry
# them, so there every link needs them.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ZEP_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH ZEP_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" ZEP_PC_TO_PREFIX "${ZEP_PC_TO_PREFIX}")
  set(ZEP_PC_PREFIX "\${pcfiledir}/${ZEP_PC_TO_PREFIX}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(ZEP_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(ZEP_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(ZEP_PC_DEPENDENCIES "zlib liblzma libdeflate")
if(BUILD_SHARED_LIBS)
  set(ZEP_PC_REQUIRES "Requires.private: ${ZEP_PC_DEPENDENCIES}")
else()
  set(ZEP_PC_REQUIRES "Requires: ${ZEP_PC_DEPENDENCIES}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/zep.pc.in ${PROJECT_BINARY_DIR}/zep.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zep.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# Programs. Linked with a shared libzep, an installed program finds it next to itself
# (bin/../lib) unless the builder chose an RPATH of their own.
file(RELATIVE_PATH ZEP_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
function(zep_install_program target)
  if(BUILD_SHARED_LIBS AND NOT DEFINED CMAKE_INSTALL_RPATH)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${ZEP_BIN_TO_LIB}")
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
endfunction()
zep_install_program(ZEPConvert)

# ZEPConvert has no --help (without arguments it prints its usage and exits 1), so its
# manual page is written by hand; zeptool's is made from its --help (tools/zeptool).
set(ZEP_MAN1_DIR ${CMAKE_INSTALL_MANDIR}/man1)
configure_file(${PROJECT_SOURCE_DIR}/cmake/man/ZEPConvert.1.in
  ${PROJECT_BINARY_DIR}/man/ZEPConvert.1 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/man/ZEPConvert.1
  DESTINATION ${ZEP_MAN1_DIR} COMPONENT documentation)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zep COMPONENT documentation)
