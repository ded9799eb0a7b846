# What `cmake --install <build> --prefix P` puts where: the three programs in P/bin, the resources
# the desktop reads in P/share/harkwell (found beside the program as ../share/harkwell), the
# desktop entry and the icon theme's icons. Included after the programs' targets exist.
#
# HARKWELL_UPDATABLE marks the installation as the updater's to replace: the install writes
# P/.harkwell-install naming the version, and refuses a prefix that other software shares. Only
# such a folder is ever exchanged by an update (apps/desktop/src/updater/install_folder.cpp); the
# install-time rule is cmake/HarkwellInstallMarker.cmake.

install(TARGETS harkwell_desktop_program harkwell_mcp harkwell_host_program
  RUNTIME DESTINATION bin)

# The resources: the driver's install script, the audio plug-in's bundle, the folder a bundled
# voice model goes into (empty unless a package drops one in) and the icons at full size.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/audio-device DESTINATION share/harkwell)
install(TARGETS HarkwellAudio LIBRARY DESTINATION share/harkwell/HarkwellAudio.driver/Contents/Linux)
install(FILES ${HARKWELL_AUDIO_BUNDLE}/Contents/Info.plist
  DESTINATION share/harkwell/HarkwellAudio.driver/Contents)
install(DIRECTORY DESTINATION share/harkwell/models/voice)
set(_harkwell_icons ${PROJECT_SOURCE_DIR}/apps/desktop/resources/icons)
install(FILES ${_harkwell_icons}/256.png DESTINATION share/harkwell/icons RENAME app-icon.png)
install(FILES ${PROJECT_SOURCE_DIR}/apps/desktop/resources/tray-icon.png
  DESTINATION share/harkwell/icons)
foreach(size 48 128 256)
  install(FILES ${_harkwell_icons}/${size}.png
    DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME com.harkwell.desktop.png)
endforeach()

# The desktop entry names the installed program by its full path, which is known only when the
# prefix is (cmake --install --prefix picks it): it is written at install time. The sign-in returns
# to a loopback address, so no URL scheme handler is registered.
set(_harkwell_entry_in ${PROJECT_SOURCE_DIR}/apps/desktop/resources/com.harkwell.desktop.desktop.in)
set(_harkwell_entry_out ${CMAKE_BINARY_DIR}/install-staging/com.harkwell.desktop.desktop)
install(CODE "
  set(HARKWELL_INSTALLED_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/bin/harkwell-desktop\")
  configure_file(\"${_harkwell_entry_in}\" \"${_harkwell_entry_out}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/applications\" TYPE FILE
       FILES \"${_harkwell_entry_out}\")
")

if(HARKWELL_UPDATABLE)
  # Comes last, so that a refused prefix fails the install before it is marked.
  install(CODE "
    set(HARKWELL_MARKER_VERSION \"${HARKWELL_DESKTOP_VERSION}\")
    set(HARKWELL_MARKER_STAGING \"${CMAKE_BINARY_DIR}/install-staging\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/HarkwellInstallMarker.cmake\")
  ")
endif()
