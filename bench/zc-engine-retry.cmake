# Transcription retry: recovering every range of a one-hour archive beside `flac -d` decoding it
# once, and one pass over a large failure queue.
if(TARGET zc_engine AND TARGET zc_test_capture)
  zc_bench(bench_engine_retry SOURCES ${CMAKE_CURRENT_LIST_DIR}/retry_bench.cpp
    LIBS zc_engine zc_test_capture)
endif()
