# Installation: header, static and shared libraries, pkg-config file, CMake
# package (find_package(varo) gives varo::varo and varo::varo_static), the
# command-line tool and its man page.
include(CMakePackageConfigHelpers)

set(VARO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/varo)

set_target_properties(varo_static PROPERTIES EXPORT_NAME varo_static)
set_target_properties(varo PROPERTIES EXPORT_NAME varo)
# The static library is C++ inside; a C program linking it with the C driver
# needs the C++ runtime named.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_link_libraries(varo_static INTERFACE $<INSTALL_INTERFACE:stdc++>)
endif()

install(TARGETS varo varo_static EXPORT varoTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/contrib/varo/varo.h ${PROJECT_SOURCE_DIR}/contrib/varo/varo.hpp
  ${PROJECT_SOURCE_DIR}/contrib/varo/varo_asio.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT varoTargets NAMESPACE varo:: DESTINATION ${VARO_CMAKE_DIR} FILE varoTargets.cmake)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/varoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/varoConfig.cmake INSTALL_DESTINATION ${VARO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/varoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/varoConfig.cmake ${PROJECT_BINARY_DIR}/varoConfigVersion.cmake
  DESTINATION ${VARO_CMAKE_DIR})

# The pkg-config file finds its prefix from its own place, so the tree can be
# installed with --prefix or DESTDIR, or moved, and still be found.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VARO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH VARO_PC_UP "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" VARO_PC_UP "${VARO_PC_UP}")
  set(VARO_PC_PREFIX "\${pcfiledir}/${VARO_PC_UP}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VARO_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(VARO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VARO_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(VARO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(VARO_PC_PRIVATE_LIBS "-lstdc++")
foreach(lib ${CMAKE_DL_LIBS})
  string(APPEND VARO_PC_PRIVATE_LIBS " -l${lib}")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/varo.pc.in ${PROJECT_BINARY_DIR}/varo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/varo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET varo-host)
  install(TARGETS varo-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/tools/varo-host.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# Installs into a temporary prefix and builds two consumers against it, one
# through pkg-config and one through find_package(varo). POSIX only: the
# script expects libvaro.so and a shell.
if(VARO_TESTS AND NOT WIN32)
  set(VARO_CONSUMER_FLAGS "")
  if(VARO_SANITIZE)
    set(VARO_CONSUMER_FLAGS "-fsanitize=address,undefined -fno-omit-frame-pointer")
  endif()
  add_test(NAME install_tree_consumers
    COMMAND ${PROJECT_SOURCE_DIR}/tests/install/run.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
            ${CMAKE_C_COMPILER} "${VARO_CONSUMER_FLAGS}" $<TARGET_EXISTS:varo-host> ${CMAKE_CXX_COMPILER})
  set_tests_properties(install_tree_consumers PROPERTIES TIMEOUT 300)
endif()
