# SPDX-License-Identifier: MIT
# Installation and Debian packages. Each part installs only when its target
# exists, so a partial tree still installs what it has.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(LINNET_VERSION 1.0.0.2)

if(TARGET linnet)
    install(TARGETS linnet EXPORT LinnetTargets
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT linnet NAMELINK_SKIP
            PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT linnet-dev
            INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    install(TARGETS linnet EXPORT LinnetTargets
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT linnet-dev NAMELINK_ONLY)
    install(FILES ${CMAKE_SOURCE_DIR}/cardlink/include/linnet.h
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT linnet-dev)
    file(RELATIVE_PATH LINNET_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/linnet.pc.in ${CMAKE_BINARY_DIR}/linnet.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/linnet.pc
            DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT linnet-dev)
    set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Linnet)
    install(EXPORT LinnetTargets NAMESPACE Linnet:: DESTINATION ${cmake_dir} COMPONENT linnet-dev)
    configure_package_config_file(${CMAKE_SOURCE_DIR}/packaging/LinnetConfig.cmake.in
                                  ${CMAKE_BINARY_DIR}/LinnetConfig.cmake INSTALL_DESTINATION ${cmake_dir})
    write_basic_package_version_file(${CMAKE_BINARY_DIR}/LinnetConfigVersion.cmake
                                     VERSION ${LINNET_VERSION} COMPATIBILITY SameMajorVersion)
    install(FILES ${CMAKE_BINARY_DIR}/LinnetConfig.cmake ${CMAKE_BINARY_DIR}/LinnetConfigVersion.cmake
            DESTINATION ${cmake_dir} COMPONENT linnet-dev)
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/man/linnet.3
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT linnet-dev)
endif()

if(TARGET caddis)
    install(TARGETS caddis RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT caddis)
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/caddis.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT caddis)
    if(EXISTS ${CMAKE_SOURCE_DIR}/resources/caddis.png)
        install(FILES ${CMAKE_SOURCE_DIR}/resources/caddis.png
                DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps COMPONENT caddis)
    endif()
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/man/caddis.1
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT caddis)
endif()

# caddis loads the stand-in by name from the system library path.
if(TARGET QORnet)
    install(TARGETS QORnet LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT caddis)
endif()

if(TARGET cardsim)
    install(TARGETS cardsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cardsim)
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/man/cardsim.1
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cardsim)
endif()

# The daemon, its unit, its configuration (a conffile in the package) and
# its manual.
if(TARGET linnet-ttyd)
    install(TARGETS linnet-ttyd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT linnet-ttyd)
    # /etc beside a /usr prefix (the package, or a system install), else
    # PREFIX/etc, decided when installing so cpack and --prefix both hold.
    install(CODE "
        if(CMAKE_INSTALL_PREFIX MATCHES \"(^|/)usr/?$\")
            get_filename_component(_ttyd_etc \"\${CMAKE_INSTALL_PREFIX}/../etc\" ABSOLUTE)
        else()
            set(_ttyd_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
        endif()
        file(INSTALL ${CMAKE_SOURCE_DIR}/packaging/linnet-ttyd.conf
             DESTINATION \"\${_ttyd_etc}\")"
            COMPONENT linnet-ttyd)
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/linnet-ttyd.service
            DESTINATION lib/systemd/system COMPONENT linnet-ttyd)
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/man/linnet-ttyd.8
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT linnet-ttyd)
    file(WRITE ${CMAKE_BINARY_DIR}/linnet-ttyd-deb/conffiles
         "/etc/linnet-ttyd.conf\n")
endif()

# Debian packages: cpack -G DEB in a build folder. Every package carries the
# release version; the library keeps its own (1.0.0.2) in its file name.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME caddis-linnet)
set(CPACK_PACKAGE_VENDOR "Caddis and Linnet developers")
set(CPACK_PACKAGE_CONTACT "Caddis and Linnet developers <caddis@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The daemon links liblinnet from this build; its package is named below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/cardlink)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_COMPONENTS_ALL linnet linnet-dev caddis cardsim linnet-ttyd)
set(CPACK_DEBIAN_LINNET_PACKAGE_NAME liblinnet1)
set(CPACK_DEBIAN_LINNET_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LINNET-DEV_PACKAGE_NAME liblinnet-dev)
set(CPACK_DEBIAN_LINNET-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LINNET-DEV_PACKAGE_DEPENDS "liblinnet1 (= ${PROJECT_VERSION}), libpcap-dev")
set(CPACK_DEBIAN_CADDIS_PACKAGE_NAME caddis)
set(CPACK_DEBIAN_CADDIS_PACKAGE_RECOMMENDS "fonts-arphic-uming, cardsim")
set(CPACK_DEBIAN_CARDSIM_PACKAGE_NAME cardsim)
set(CPACK_DEBIAN_LINNET-TTYD_PACKAGE_NAME linnet-ttyd)
set(CPACK_DEBIAN_LINNET-TTYD_PACKAGE_SECTION net)
set(CPACK_DEBIAN_LINNET-TTYD_PACKAGE_DEPENDS "liblinnet1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_LINNET-TTYD_PACKAGE_SUGGESTS "picocom, cardsim")
set(CPACK_DEBIAN_LINNET-TTYD_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/linnet-ttyd-deb/conffiles)
set(CPACK_COMPONENT_LINNET_DESCRIPTION "Serial cards over raw Ethernet: the shared library")
set(CPACK_COMPONENT_LINNET-DEV_DESCRIPTION "Serial cards over raw Ethernet: header, pkg-config and CMake files")
set(CPACK_COMPONENT_CADDIS_DESCRIPTION "Interactive tester for serial cards and PC serial ports, with a stand-in network library")
set(CPACK_COMPONENT_CARDSIM_DESCRIPTION "A virtual serial card on a network interface")
set(CPACK_COMPONENT_LINNET-TTYD_DESCRIPTION "Serial card ports as pseudo-terminals for any serial program")
include(CPack)
