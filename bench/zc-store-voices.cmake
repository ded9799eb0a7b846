# The store's voice tables on 500 voice profiles x 20 samples of 256 floats.
if(TARGET zc_store)
  zc_bench(bench_voices SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/voices_bench.cpp LIBS zc_store)
endif()
