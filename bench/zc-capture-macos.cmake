# Capture: the real-time IO callback and our ring beside boost::lockfree::spsc_queue; with a
# private sound server, CPU per captured stream and click latency beside parec, and the listing
# with 20 players beside pactl.
if(TARGET zc_capture_macos)
  set(_capture_bench_sources ${CMAKE_CURRENT_LIST_DIR}/capture_rt_bench.cpp)
  set(_capture_bench_libs zc_capture_macos)
  if(TARGET zc_test_support)
    list(APPEND _capture_bench_sources ${CMAKE_CURRENT_LIST_DIR}/capture_server_bench.cpp)
    list(APPEND _capture_bench_libs zc_test_support)
  endif()
  zc_bench(bench_capture SOURCES ${_capture_bench_sources} LIBS ${_capture_bench_libs})
endif()
