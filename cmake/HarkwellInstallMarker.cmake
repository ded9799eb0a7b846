# Run at install time (install(CODE) of HarkwellInstall.cmake with HARKWELL_UPDATABLE): refuses a
# prefix that other software shares and writes <prefix>/.harkwell-install naming the version, the
# mark of an installation the updater may replace. The same rule the updater applies at run time
# (apps/desktop/src/updater/install_folder.cpp).
# In: CMAKE_INSTALL_PREFIX, HARKWELL_MARKER_VERSION, HARKWELL_MARKER_STAGING (a folder to write
# the file in before it is installed); DESTDIR from the environment, as file(INSTALL) takes it.
cmake_policy(VERSION 3.25)  # install scripts run with the old policies
get_filename_component(_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
string(REGEX REPLACE "/+$" "" _prefix "${_prefix}")
set(_shared "" /usr /usr/local /opt /home /var /tmp)
if(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
  get_filename_component(_home "$ENV{HOME}" ABSOLUTE)
  list(APPEND _shared "${_home}" "${_home}/.local" "${_home}/.local/opt")
endif()
if(_prefix IN_LIST _shared)
  message(FATAL_ERROR "An updatable Harkwell (HARKWELL_UPDATABLE) installs into a folder of its "
    "own, such as /opt/harkwell or ~/.local/opt/harkwell, not ${CMAKE_INSTALL_PREFIX}, which "
    "other software shares")
endif()
file(WRITE "${HARKWELL_MARKER_STAGING}/.harkwell-install" "${HARKWELL_MARKER_VERSION}\n")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}" TYPE FILE
     FILES "${HARKWELL_MARKER_STAGING}/.harkwell-install")
