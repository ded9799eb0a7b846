# The desktop library's hot paths: the log file under four writers, analytics on the caller's
# thread, and analytics sends against a peer that never answers (needs the loopback peers).
if(TARGET harkwell_desktop AND TARGET zc_test_support)
  zc_bench(bench_desktop_telemetry
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop_log_bench.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/desktop_analytics_bench.cpp
    LIBS harkwell_desktop zc_test_support)
endif()
