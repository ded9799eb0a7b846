# Speaker-model updates: reading and validating a manifest, and downloading a 64 MiB model from
# the loopback peer beside curl writing the same file and sha256sum hashing it.
if(TARGET zc_engine AND TARGET zc_test_support)
  zc_bench(bench_voice_updates SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_updates_bench.cpp
    LIBS zc_engine zc_speaker zc_test_support)
endif()
# Switching models over 100 voices x 20 clips of 5 s on the speaker tests' stand-in update model,
# and staging a cached 64 MiB bundled model beside sha256sum of the same files.
if(TARGET zc_engine AND TARGET zc_test_capture)
  zc_bench(bench_voice_model_switch SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_model_switch_bench.cpp
    LIBS zc_engine zc_speaker zc_test_capture)
  target_compile_definitions(bench_voice_model_switch PRIVATE
    ZC_SPEAKER_MODELS_DIR="${CMAKE_BINARY_DIR}/speaker-models")
endif()
