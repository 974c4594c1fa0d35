# Run by cpack after the Debian packages are made (CPACK_POST_BUILD_SCRIPTS).
# CPack gives a package with libraries in the loader's folders a postinst
# and a postrm that only call ldconfig, and offers no way to leave them
# out; a package that activates the ldconfig trigger must not call it too.
# Each such package is rebuilt without those two scripts.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT deb MATCHES "\\.deb$")
        continue()
    endif()
    set(root ${CPACK_TOPLEVEL_DIRECTORY}/zarn-deb-triggers)
    file(REMOVE_RECURSE ${root})
    execute_process(COMMAND dpkg-deb -R ${deb} ${root} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "dpkg-deb -R ${deb} failed")
    endif()
    if(EXISTS ${root}/DEBIAN/triggers)
        foreach(script postinst postrm)
            if(EXISTS ${root}/DEBIAN/${script})
                file(READ ${root}/DEBIAN/${script} text)
                string(REGEX REPLACE "#[^\n]*\n|set -e|if \\[ \"\\$1\" = \"[a-z]*\" \\]; then|fi|ldconfig|[ \t\n]" "" rest "${text}")
                if(NOT rest STREQUAL "")
                    message(FATAL_ERROR "${deb}: ${script} does more than call ldconfig:\n${text}")
                endif()
                file(REMOVE ${root}/DEBIAN/${script})
            endif()
        endforeach()
        execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${root} ${deb}
                        OUTPUT_QUIET RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "dpkg-deb -b ${deb} failed")
        endif()
    endif()
    file(REMOVE_RECURSE ${root})
endforeach()
