# The browser-tab gesture on a private X server: from the fake browser coming to the front to its
# key-down, with the browser raised while the gesture waits and with it already in front.
if(TARGET harkwell_desktop AND TARGET zc_test_support)
  zc_bench(bench_desktop_gesture SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop_gesture_bench.cpp
    ${PROJECT_SOURCE_DIR}/apps/desktop/tests/window/fake_browser.cpp
    LIBS harkwell_desktop zc_test_support PkgConfig::X11)
  target_include_directories(bench_desktop_gesture PRIVATE
    ${PROJECT_SOURCE_DIR}/apps/desktop/tests/window)
endif()
