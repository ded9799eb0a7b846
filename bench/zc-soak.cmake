# A long recording watched minute by minute (memory, CPU, queues, lost audio): its own program,
# run by hand for hours (bench_soak --minutes 120); CI never runs it.
if(TARGET zc_engine AND TARGET zc_test_capture)
  add_executable(bench_soak ${CMAKE_CURRENT_LIST_DIR}/soak/soak.cpp)
  target_link_libraries(bench_soak PRIVATE zc_engine zc_test_capture)
  zc_warnings(bench_soak)
endif()
