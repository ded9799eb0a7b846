# Live insights on a three-hour recording: a key-point round, keyword alerts, the live report and
# the summary of what the user missed, each beside the store reads it makes.
if(TARGET zc_insight AND TARGET zc_test_support)
  zc_bench(bench_insight_live SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/insight_live_bench.cpp
    LIBS zc_insight zc_test_support)
endif()
