# Speaker-model updates: reading and validating a manifest, and downloading a 64 MiB model from
# the loopback peer beside curl writing the same file and sha256sum hashing it.
if(TARGET zc_engine AND TARGET zc_test_support)
  zc_bench(bench_voice_updates SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_updates_bench.cpp
    LIBS zc_engine zc_speaker zc_test_support)
endif()
