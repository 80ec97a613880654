# What the build ships, included from the top-level CMakeLists.txt once every target exists.
#   Linux:   `cpack -G DEB` in the build folder: corvane-relay_*.deb (program, systemd unit, settings file) and,
#            when the window is built, corvane-sender_*.deb (program, desktop entry, icons).
#   Windows: `cpack -G ZIP`: the portable zip; the `installer` target: the per-user setup .exe (makensis).

set(CPACK_PACKAGE_VENDOR Corvane)
set(CPACK_PACKAGE_CONTACT "Corvane <dev@corvane.invalid>")

if(NOT WIN32)
  set(corvane_linux ${PROJECT_SOURCE_DIR}/packaging/linux)
  set(CPACK_PACKAGE_NAME corvane)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_COMPONENTS_ALL relay)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
  # The relay's own rules are in src/relay/CMakeLists.txt.
  set(CPACK_DEBIAN_RELAY_PACKAGE_NAME corvane-relay)
  set(CPACK_DEBIAN_RELAY_DESCRIPTION "Relay and live viewer page for Corvane Sender telemetry")

  if(CORVANE_BUILD_UI)
    install(TARGETS corvane-sender RUNTIME DESTINATION bin COMPONENT sender)
    install(FILES ${corvane_linux}/corvane-sender.desktop DESTINATION share/applications COMPONENT sender)
    foreach(size 16 32 48)
      install(FILES ${corvane_linux}/icons/corvane-sender-${size}.png
              DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME corvane-sender.png COMPONENT sender)
    endforeach()
    list(APPEND CPACK_COMPONENTS_ALL sender)
    set(CPACK_DEBIAN_SENDER_PACKAGE_NAME corvane-sender)
    set(CPACK_DEBIAN_SENDER_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_SENDER_DESCRIPTION "Streams a racing car's live telemetry to a Corvane relay")
    # Qt finds its X11 platform plugin there; the libraries' packages only recommend it.
    set(CPACK_DEBIAN_SENDER_PACKAGE_DEPENDS qt6-qpa-plugins)
  endif()
  include(CPack)
endif()

# The Windows package: the program, the README and the notices of what is linked into it.
if(WIN32 AND CORVANE_BUILD_UI)
  set(CORVANE_OPENSSL_LICENSE "" CACHE FILEPATH "OpenSSL's LICENSE.txt, for the package")
  set(CORVANE_BOOST_LICENSE "" CACHE FILEPATH "Boost's LICENSE_1_0.txt, for the package")
  install(TARGETS corvane-sender RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  if(CORVANE_OPENSSL_LICENSE)
    install(FILES ${CORVANE_OPENSSL_LICENSE} DESTINATION licenses RENAME OpenSSL-LICENSE.txt)
  endif()
  if(CORVANE_BOOST_LICENSE)
    install(FILES ${CORVANE_BOOST_LICENSE} DESTINATION licenses RENAME Boost-LICENSE_1_0.txt)
  endif()
  if(MINGW)
    # Debian's copyright files carry the licence texts of the mingw-w64 runtime (winpthreads included) and of
    # GCC's runtime library exception for libstdc++ and libgcc.
    install(FILES /usr/share/doc/mingw-w64-common/copyright DESTINATION licenses RENAME mingw-w64-copyright.txt)
    install(FILES /usr/share/doc/gcc-mingw-w64-base/copyright DESTINATION licenses RENAME GCC-runtime-copyright.txt)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME corvane-sender)
  set(CPACK_PACKAGE_FILE_NAME corvane-sender-${PROJECT_VERSION}-windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)

  # The installer holds what the zip holds: the install rules above, staged, then listed for the uninstaller.
  find_program(CORVANE_MAKENSIS makensis)
  if(CORVANE_MAKENSIS)
    set(stage ${PROJECT_BINARY_DIR}/installer-stage)
    set(installer ${PROJECT_BINARY_DIR}/corvane-sender-${PROJECT_VERSION}-windows-x64-setup.exe)
    set(nsis ${PROJECT_SOURCE_DIR}/packaging/windows)
    add_custom_target(installer
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
      COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${stage}
      COMMAND ${CMAKE_COMMAND} -DSTAGE=${stage} -DOUT=${PROJECT_BINARY_DIR}/installer-files.nsh
              -P ${nsis}/installer_files.cmake
      COMMAND ${CORVANE_MAKENSIS} -WX -V2 -INPUTCHARSET UTF8 -DVERSION=${PROJECT_VERSION}
              -DFILES=${PROJECT_BINARY_DIR}/installer-files.nsh -DICON=${PROJECT_SOURCE_DIR}/src/app/corvane_sender.ico
              -DOUTFILE=${installer} ${nsis}/corvane-sender.nsi
      DEPENDS corvane-sender
      BYPRODUCTS ${installer}
      COMMENT "Making ${installer}"
      VERBATIM)
  endif()
endif()
