# SPDX-License-Identifier: MIT
# Installation. The Debian packages (debian/) split this install into their
# five packages. Parts whose target a build leaves out (caddis without the
# GUI) install nothing.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Relative to the prefix unless absolute; the Debian build names /lib/systemd/system.
set(SYSTEMD_UNITDIR lib/systemd/system CACHE STRING "Where the systemd unit of linnet-ttyd is installed")
# caddis finds its network library here through its run path; it is no
# library for other programs to link, so it stays out of the public folder.
set(CADDIS_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/caddis)

install(TARGETS linnet EXPORT LinnetTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT linnet NAMELINK_SKIP
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS linnet EXPORT LinnetTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT linnet-dev NAMELINK_ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/cardlink/include/linnet.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT linnet-dev)
file(RELATIVE_PATH LINNET_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(${PROJECT_SOURCE_DIR}/packaging/linnet.pc.in ${PROJECT_BINARY_DIR}/linnet.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/linnet.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT linnet-dev)
set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Linnet)
install(EXPORT LinnetTargets NAMESPACE Linnet:: DESTINATION ${cmake_dir} COMPONENT linnet-dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/LinnetConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/LinnetConfig.cmake INSTALL_DESTINATION ${cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/LinnetConfigVersion.cmake
                                 VERSION ${LINNET_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/LinnetConfig.cmake ${PROJECT_BINARY_DIR}/LinnetConfigVersion.cmake
        DESTINATION ${cmake_dir} COMPONENT linnet-dev)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/man/linnet.3
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT linnet-dev)

if(TARGET caddis)
    set_target_properties(caddis PROPERTIES INSTALL_RPATH ${CMAKE_INSTALL_FULL_LIBDIR}/caddis)
    install(TARGETS caddis RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT caddis)
    install(TARGETS QORnet LIBRARY DESTINATION ${CADDIS_PRIVATE_LIBDIR} COMPONENT caddis)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/caddis.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT caddis)
    install(FILES ${PROJECT_SOURCE_DIR}/resources/caddis.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps COMPONENT caddis)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/man/caddis.1
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT caddis)
endif()

install(TARGETS cardsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cardsim)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/man/cardsim.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cardsim)

# The daemon, its unit, its configuration and its manual.
install(TARGETS linnet-ttyd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT linnet-ttyd)
# /etc beside a /usr prefix (the package, or a system install), else
# PREFIX/etc, decided when installing so that --prefix holds too.
install(CODE "
    if(CMAKE_INSTALL_PREFIX MATCHES \"(^|/)usr/?$\")
        get_filename_component(_ttyd_etc \"\${CMAKE_INSTALL_PREFIX}/../etc\" ABSOLUTE)
    else()
        set(_ttyd_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
    endif()
    file(INSTALL ${PROJECT_SOURCE_DIR}/packaging/linnet-ttyd.conf
         DESTINATION \"\${_ttyd_etc}\")"
        COMPONENT linnet-ttyd)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linnet-ttyd.service
        DESTINATION ${SYSTEMD_UNITDIR} COMPONENT linnet-ttyd)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/man/linnet-ttyd.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT linnet-ttyd)
