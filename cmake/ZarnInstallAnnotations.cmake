# Install-time step of cmake/ZarnInstall.cmake: puts ZARN_ANNOTATIONS into
# SYSCONFDIR/zarn.  As for GNU installs, a relative SYSCONFDIR lies under
# the prefix except for the prefixes / and /usr, whose files go to /etc.
if(IS_ABSOLUTE "${ZARN_SYSCONFDIR}")
    set(_zarn_etc "${ZARN_SYSCONFDIR}")
elseif(CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
    set(_zarn_etc "/${ZARN_SYSCONFDIR}")
else()
    set(_zarn_etc "${CMAKE_INSTALL_PREFIX}/${ZARN_SYSCONFDIR}")
endif()
file(INSTALL DESTINATION "${_zarn_etc}/zarn" TYPE FILE FILES "${ZARN_ANNOTATIONS}")
