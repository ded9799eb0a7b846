# "session_speakers" on the UI thread beside the engine's speaker list alone (20 speakers against
# 100 voices).
if(TARGET harkwell_desktop AND TARGET zc_test_capture)
  zc_bench(bench_desktop_speakers SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop_speakers_bench.cpp
    LIBS harkwell_desktop zc_test_capture zc_test_support)
endif()
