# The language-model clients: request bodies, answer reading, loopback round trips beside the
# curl command, and concurrent calls on a two-thread runtime.
if(TARGET zc_insight AND TARGET zc_test_support)
  zc_bench(bench_insight_llm SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/insight_llm_bench.cpp
    LIBS zc_insight zc_test_support)
endif()
