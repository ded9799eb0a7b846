# The Record view's start: the page's command round trip to the "session" answer beside the
# engine's start alone, in one run over the same engine (needs the window tests' private desktop).
if(TARGET harkwell_desktop AND TARGET zc_test_engine AND TARGET PkgConfig::WEBKIT)
  zc_bench(bench_desktop_record_page
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop_record_page_bench.cpp
            ${PROJECT_SOURCE_DIR}/apps/desktop/tests/window/window_fixture.cpp
    LIBS harkwell_desktop zc_test_engine zc_test_support PkgConfig::GTK3 PkgConfig::WEBKIT
         GTest::gtest)
  target_include_directories(bench_desktop_record_page PRIVATE
    ${PROJECT_SOURCE_DIR}/apps/desktop/tests/window ${PROJECT_SOURCE_DIR}/apps/desktop/tests)
endif()
