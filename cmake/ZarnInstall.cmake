# The install layout (GNU directories under the prefix) and the Debian
# packages made of it:
#   bin/                   the programs and the demonstration workloads
#   lib/<multiarch>/       libzarn (every part, one shared object) and libwopa
#   lib/<multiarch>/zarn/  boardsim's runtime, card model and modules
#   include/zarn/          the public headers
#   lib/.../pkgconfig/     zarn.pc
#   lib/.../cmake/zarn/    the package config: find_package(zarn) gives zarn::zarn
#   share/zarn/python/     the zarn-tcf client and its zarntcf package
#   share/man/man1/        a manual page per program
#   share/doc/zarn*/       the user's guide, the copyright file
#   etc/zarn/              perf.annotations; /etc/zarn under the prefixes / and
#                          /usr, which is where a package puts it
# Components, one Debian package each: "libzarn" (libzarn1) and "libwopa"
# (libwopa1), the shared libraries, named after their SONAMEs; "runtime"
# (zarn), the programs and everything else they use; "dev" (zarn-dev:
# headers, the .so links, pkg-config and CMake files).

# On Debian libraries go to the multiarch folder, whatever the prefix (the
# loader searches /usr/local/lib/<multiarch> too).  A tree configured
# before keeps its folder unless it is still the plain default "lib".
if(EXISTS /etc/debian_version AND CMAKE_LIBRARY_ARCHITECTURE AND NOT ZARN_LIBDIR_CHOSEN)
    if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR} OR CMAKE_INSTALL_LIBDIR STREQUAL "lib")
        set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
            "Object code libraries (lib)" FORCE)
    endif()
    set(ZARN_LIBDIR_CHOSEN ON CACHE INTERNAL "")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(_zarn_programs zarn-script zarn-log-dump zarn-vt-tool zarn-leb-tool zarn-service-host
    zarn-io-demo zarn-cache-demo zarn-cpu-hog-thread zarn-cpu-hog-fork)
install(TARGETS ${_zarn_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS wopa
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libwopa NAMELINK_COMPONENT dev)
install(TARGETS zarn EXPORT zarnTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libzarn NAMELINK_COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/zarn/include/zarn
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
        FILES_MATCHING PATTERN "*.h")

# boardsim with its private runtime, the card model and the four modules,
# found by their bare names ("load boardctl.so", "model ksim_card.so")
# through the run paths, which are relative so the tree may move.
set(_zarn_privdir ${CMAKE_INSTALL_LIBDIR}/zarn)
set(ZARN_PROGRAMS_INSTALLED ${_zarn_programs} zarn-tcf)
if(TARGET boardsim)
    file(RELATIVE_PATH _zarn_bin_to_priv /p/${CMAKE_INSTALL_BINDIR} /p/${_zarn_privdir})
    set_target_properties(boardsim PROPERTIES INSTALL_RPATH "$ORIGIN/${_zarn_bin_to_priv}")
    # The runtime opens the modules, so it searches its own folder too.
    set_target_properties(ksim ksim_card PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS boardsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
    install(TARGETS ksim ksim_card boardctl twobus mgmtswitch mgrport
            LIBRARY DESTINATION ${_zarn_privdir} COMPONENT runtime NAMELINK_SKIP)
    list(APPEND ZARN_PROGRAMS_INSTALLED boardsim)
endif()

# zarn-tcf lives beside its package, which is private to it; bin/ has a
# relative link to it (the program finds the package from its real path).
set(_zarn_pydir ${CMAKE_INSTALL_DATADIR}/zarn/python)
set(_zarn_gen ${PROJECT_BINARY_DIR}/install-files)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tcf/client/zarntcf DESTINATION ${_zarn_pydir}
        COMPONENT runtime FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tcf/client/zarn-tcf DESTINATION ${_zarn_pydir}
        COMPONENT runtime)
file(RELATIVE_PATH _zarn_bin_to_py /p/${CMAKE_INSTALL_BINDIR} /p/${_zarn_pydir})
file(MAKE_DIRECTORY ${_zarn_gen}/bin)
file(CREATE_LINK ${_zarn_bin_to_py}/zarn-tcf ${_zarn_gen}/bin/zarn-tcf SYMBOLIC)
install(FILES ${_zarn_gen}/bin/zarn-tcf DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

# The manual pages (doc/man) and the changelog, compressed as Debian has
# them, the guide, and the copyright file and changelog each package carries.
find_program(ZARN_GZIP gzip REQUIRED)
set(_zarn_man_gz)
foreach(_prog ${ZARN_PROGRAMS_INSTALLED})
    set(_src ${PROJECT_SOURCE_DIR}/doc/man/${_prog}.1)
    set(_gz ${_zarn_gen}/man/${_prog}.1.gz)
    add_custom_command(OUTPUT ${_gz}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${_zarn_gen}/man
        COMMAND ${ZARN_GZIP} -9nc ${_src} > ${_gz}
        DEPENDS ${_src} VERBATIM)
    list(APPEND _zarn_man_gz ${_gz})
endforeach()
set(_zarn_changelog_gz ${_zarn_gen}/changelog.gz)
add_custom_command(OUTPUT ${_zarn_changelog_gz}
    COMMAND ${ZARN_GZIP} -9nc ${PROJECT_SOURCE_DIR}/doc/changelog > ${_zarn_changelog_gz}
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/changelog VERBATIM)
add_custom_target(zarn_man ALL DEPENDS ${_zarn_man_gz} ${_zarn_changelog_gz})
install(FILES ${_zarn_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/doc/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT runtime FILES_MATCHING PATTERN "*.md")
foreach(_pkg libzarn:libzarn1 libwopa:libwopa1 runtime:zarn dev:zarn-dev)
    string(REPLACE ":" ";" _pkg ${_pkg})
    list(GET _pkg 0 _comp)
    list(GET _pkg 1 _name)
    install(FILES ${PROJECT_SOURCE_DIR}/doc/copyright ${_zarn_changelog_gz}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_name} COMPONENT ${_comp})
endforeach()

# find_package(zarn): the paths in these files are relative to where they
# lie, so the installed tree may move.
set(_zarn_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/zarn)
install(EXPORT zarnTargets NAMESPACE zarn:: DESTINATION ${_zarn_cmakedir} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zarnConfig.cmake.in
    ${_zarn_gen}/zarnConfig.cmake INSTALL_DESTINATION ${_zarn_cmakedir})
write_basic_package_version_file(${_zarn_gen}/zarnConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${_zarn_gen}/zarnConfig.cmake ${_zarn_gen}/zarnConfigVersion.cmake
        DESTINATION ${_zarn_cmakedir} COMPONENT dev)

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
install(FILES ${_zarn_gen}/zarn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The annotations file: its folder depends on the prefix the install runs
# with (--prefix, or /usr under cpack), so it is chosen then.
install(CODE "set(ZARN_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
set(ZARN_ANNOTATIONS \"${PROJECT_SOURCE_DIR}/zarn/etc/perf.annotations\")" COMPONENT runtime)
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/ZarnInstallAnnotations.cmake COMPONENT runtime)

# cpack -G DEB: the packages libzarn1 and libwopa1 (each library, with
# its shlibs file and the ldconfig trigger), zarn (programs, modules,
# manual pages, guide) and zarn-dev, files under /usr and the annotations
# file in /etc/zarn, marked as a configuration file so upgrades keep local
# edits.  They pass lintian with no error or warning.
if(IS_ABSOLUTE "${CMAKE_INSTALL_SYSCONFDIR}")
    set(ZARN_CONFFILE "${CMAKE_INSTALL_SYSCONFDIR}/zarn/perf.annotations")
else()
    set(ZARN_CONFFILE "/${CMAKE_INSTALL_SYSCONFDIR}/zarn/perf.annotations")
endif()
file(WRITE ${_zarn_gen}/conffiles "${ZARN_CONFFILE}\n")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zarn)
set(CPACK_PACKAGE_VENDOR "zarn developers")
set(CPACK_PACKAGE_CONTACT "zarn developers <zarn-developers@example.org>")
# No package summary: each description's first line is its synopsis (CPack
# indents the lines after it).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL libzarn libwopa runtime dev)
set(CPACK_DEBIAN_LIBZARN_PACKAGE_NAME libzarn1)
set(CPACK_DEBIAN_LIBWOPA_PACKAGE_NAME libwopa1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME zarn)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME zarn-dev)
set(CPACK_DEBIAN_LIBZARN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBWOPA_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_LIBZARN_DESCRIPTION
    "event-instrumentation library
libzarn records what happens in a Linux system as typed events: event
processors (timers, /proc samplers, perf and tracepoint readers, file
stream readers and writers, aggregators) connected into graphs, and the
binary event stream they write.")
set(CPACK_COMPONENT_LIBWOPA_DESCRIPTION
    "data-inconsistency report library
libwopa reports the inconsistent data a platform process finds, with a
back trace of the caller, to the platform's message transport and syslog
(or standard error); repeats of one back trace are held back for an hour.")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "event-instrumentation programs and the supervisor card's modules
The script runner zarn-script, zarn-log-dump, zarn-vt-tool and
zarn-leb-tool, the configuration service host and its client zarn-tcf,
boardsim with the card's kernel modules on a simulated card, and the
demonstration workloads.")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "development files of libzarn and libwopa
Headers, the libzarn and libwopa links, the pkg-config file and the CMake
package of the zarn library.")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libzarn1 (= ${PROJECT_VERSION}), libwopa1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
    "libzarn1 (= ${PROJECT_VERSION}), libwopa1 (= ${PROJECT_VERSION}), python3")
# dpkg-shlibdeps finds the programs' own libraries in the build tree; the
# dependencies on their packages are the ones above.
get_target_property(_zarn_libzarn_dir zarn BINARY_DIR)
get_target_property(_zarn_libwopa_dir wopa BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${_zarn_libzarn_dir} ${_zarn_libwopa_dir})
# The libraries' packages run ldconfig through the trigger; the
# maintainer scripts CPack writes to call it are dropped after packaging
# (cmake/ZarnDebTriggers.cmake).
file(WRITE ${_zarn_gen}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIBZARN_PACKAGE_CONTROL_EXTRA ${_zarn_gen}/triggers)
set(CPACK_DEBIAN_LIBWOPA_PACKAGE_CONTROL_EXTRA ${_zarn_gen}/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/ZarnDebTriggers.cmake)
# The install runs with prefix /usr into a DESTDIR staging folder, so the
# annotations file's /etc/zarn stays inside the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${_zarn_gen}/conffiles)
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
    set(_zarn_installed zarn wopa zarn_man ${_zarn_programs})
    if(TARGET boardsim)
        list(APPEND _zarn_installed boardsim ksim ksim_card boardctl twobus mgmtswitch mgrport)
    endif()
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
        ARGS cc=${CMAKE_C_COMPILER} cxx=${CMAKE_CXX_COMPILER} generator=${CMAKE_GENERATOR}
             make=${CMAKE_MAKE_PROGRAM} toolchain=${_zarn_toolchain}
             abi_flags=${_zarn_abi_flags} ${_zarn_dirs} soname=$<TARGET_SONAME_FILE_NAME:zarn>
             boardsim=$<IF:$<TARGET_EXISTS:boardsim>,yes,no>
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
