# HTTP client round trips against the loopback peer (needs the test support library).
if(TARGET zc_net AND TARGET zc_test_support)
  zc_bench(bench_net_http SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/net_http_bench.cpp LIBS zc_net zc_test_support)
endif()
