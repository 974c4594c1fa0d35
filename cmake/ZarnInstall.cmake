# The install layout (GNU directories under the prefix) and the Debian
# package made of it:
#   bin/               the programs and the demonstration workloads
#   lib/               libzarn (every part, one shared object) and libwopa
#   include/zarn/      the public headers
#   lib/pkgconfig/     zarn.pc
#   lib/cmake/zarn/    the package config: find_package(zarn) gives zarn::zarn
#   etc/zarn/          perf.annotations; /etc/zarn under the prefixes / and
#                      /usr, which is where a package puts it
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS zarn-script zarn-log-dump zarn-vt-tool zarn-leb-tool
                zarn-io-demo zarn-cache-demo zarn-cpu-hog-thread zarn-cpu-hog-fork
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS wopa LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS zarn EXPORT zarnTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/zarn/include/zarn
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

# find_package(zarn): the paths in these files are relative to where they
# lie, so the installed tree may move.
set(_zarn_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/zarn)
set(_zarn_gen ${PROJECT_BINARY_DIR}/install-files)
install(EXPORT zarnTargets NAMESPACE zarn:: DESTINATION ${_zarn_cmakedir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zarnConfig.cmake.in
    ${_zarn_gen}/zarnConfig.cmake INSTALL_DESTINATION ${_zarn_cmakedir})
write_basic_package_version_file(${_zarn_gen}/zarnConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${_zarn_gen}/zarnConfig.cmake ${_zarn_gen}/zarnConfigVersion.cmake
        DESTINATION ${_zarn_cmakedir})

# pkg-config: the prefix is found from the file's own folder, for the same
# reason.
function(_zarn_pc_dir out dir)
    if(IS_ABSOLUTE "${dir}")
        set(${out} "${dir}" PARENT_SCOPE)
    else()
        set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
    endif()
endfunction()
file(RELATIVE_PATH ZARN_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ZARN_PC_TO_PREFIX "${ZARN_PC_TO_PREFIX}")
string(STRIP "-L\${libdir} -lzarn ${CMAKE_THREAD_LIBS_INIT}" ZARN_PC_LIBS)
_zarn_pc_dir(ZARN_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
_zarn_pc_dir(ZARN_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/zarn.pc.in ${_zarn_gen}/zarn.pc @ONLY)
install(FILES ${_zarn_gen}/zarn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The annotations file: its folder depends on the prefix the install runs
# with (--prefix, or /usr under cpack), so it is chosen then.
install(CODE "set(ZARN_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
set(ZARN_ANNOTATIONS \"${PROJECT_SOURCE_DIR}/zarn/etc/perf.annotations\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/ZarnInstallAnnotations.cmake)

# cpack -G DEB: one package, files under /usr and the annotations file in
# /etc/zarn, marked as a configuration file so upgrades keep local edits.
if(IS_ABSOLUTE "${CMAKE_INSTALL_SYSCONFDIR}")
    set(ZARN_CONFFILE "${CMAKE_INSTALL_SYSCONFDIR}/zarn/perf.annotations")
else()
    set(ZARN_CONFFILE "/${CMAKE_INSTALL_SYSCONFDIR}/zarn/perf.annotations")
endif()
file(WRITE ${_zarn_gen}/conffiles "${ZARN_CONFFILE}\n")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zarn)
set(CPACK_PACKAGE_VENDOR "zarn developers")
set(CPACK_PACKAGE_CONTACT "zarn developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Event-instrumentation framework: library, programs and workloads")
# The install runs with prefix /usr into a DESTDIR staging folder, so the
# annotations file's /etc/zarn stays inside the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_zarn_gen}/conffiles)
if(ZARN_I386)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
endif()
include(CPack)

# The install checks (tools/install-check) need the whole tree built, which
# only the plain trees do; a sanitizer tree's library would also need its
# runtime in every program that loads it.
if(ZARN_SANITIZE STREQUAL "" AND NOT ZARN_FUZZ)
    set(_zarn_check ${PROJECT_SOURCE_DIR}/tools/install-check)
    set(_zarn_dirs bindir=${CMAKE_INSTALL_BINDIR} libdir=${CMAKE_INSTALL_LIBDIR}
        includedir=${CMAKE_INSTALL_INCLUDEDIR})
    set(_zarn_installed zarn wopa zarn-script zarn-log-dump zarn-vt-tool zarn-leb-tool
        zarn-io-demo zarn-cache-demo zarn-cpu-hog-thread zarn-cpu-hog-fork)
    if(CMAKE_TOOLCHAIN_FILE)
        set(_zarn_toolchain ${CMAKE_TOOLCHAIN_FILE})
    else()
        set(_zarn_toolchain none)
    endif()
    if(ZARN_I386)
        set(_zarn_abi_flags -m32)
    else()
        set(_zarn_abi_flags "")
    endif()
    zarn_script_test(install_consumer_test SCRIPT ${_zarn_check}/install_consumer_test.sh
        ARGS cxx=${CMAKE_CXX_COMPILER} generator=${CMAKE_GENERATOR}
             make=${CMAKE_MAKE_PROGRAM} toolchain=${_zarn_toolchain}
             abi_flags=${_zarn_abi_flags} ${_zarn_dirs} soname=$<TARGET_SONAME_FILE_NAME:zarn>
        DEPENDS ${_zarn_installed})
    # Both install the build tree, which rewrites its install manifest.
    set_tests_properties(install_consumer_test PROPERTIES RESOURCE_LOCK zarn_install_manifest)
    if(NOT ZARN_I386)
        zarn_script_test(deb_package_test SCRIPT ${_zarn_check}/deb_package_test.sh
            ARGS cpack=${CMAKE_CPACK_COMMAND} ${_zarn_dirs} libzarn=$<TARGET_FILE_NAME:zarn>
            DEPENDS ${_zarn_installed})
        set_tests_properties(deb_package_test PROPERTIES RESOURCE_LOCK zarn_install_manifest)
    endif()
endif()
