# The engine's speaker attribution against 500 voices x 20 samples: labelling a 10-segment chunk,
# the re-clustering of a finished recording and matching every stored speaker again.
if(TARGET zc_engine AND TARGET zc_test_capture)
  zc_bench(bench_engine_speakers SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_speakers_bench.cpp
    LIBS zc_engine zc_test_capture)
endif()
