# A recording's whole audio to the page: "load_recording_audio" of 10 min at 48 kHz/24 bit through
# the real dispatcher beside a bare ipc handler serving the same bytes, both in a web view.
if(TARGET harkwell_desktop AND TARGET zc_test_engine)
  zc_bench(bench_desktop_reports SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop_reports_bench.cpp
    LIBS harkwell_desktop zc_test_engine zc_test_support PkgConfig::GTK3 PkgConfig::WEBKIT)
endif()
