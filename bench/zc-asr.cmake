# The network transcription adapters: request bodies of a 15 s chunk and loopback round trips.
if(TARGET zc_asr AND TARGET zc_test_support)
  zc_bench(bench_asr SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/asr_bench.cpp LIBS zc_asr zc_test_support)
endif()
# Local transcription: scheduler dispatch rate with the fake adapter, whisper decode on a generated model.
if(TARGET zc_asr AND TARGET zc_test_support)
  zc_bench(bench_asr_local SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/asr_local_bench.cpp
    LIBS zc_asr zc_test_support)
endif()
