# The engine's speaker attribution against 500 voices x 20 samples: labelling a 10-segment chunk,
# the re-clustering of a finished recording and matching every stored speaker again.
if(TARGET zc_engine AND TARGET zc_test_capture)
  zc_bench(bench_engine_speakers SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_speakers_bench.cpp
    LIBS zc_engine zc_test_capture)
  target_compile_definitions(bench_engine_speakers PRIVATE
    ZC_SPEAKER_MODELS_DIR="${CMAKE_BINARY_DIR}/speaker-models")
endif()
# A finished hour's speech turns from its archive, on the speaker tests' stand-in models, beside
# `flac -d` of the same segments. Run it on one core: taskset -c 2 bench_engine_settle_turns.
if(TARGET zc_engine AND TARGET zc_test_capture)
  zc_bench(bench_engine_settle_turns SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_settle_turns_bench.cpp
    LIBS zc_engine zc_test_capture)
  target_compile_definitions(bench_engine_settle_turns PRIVATE
    ZC_SPEAKER_MODELS_DIR="${CMAKE_BINARY_DIR}/speaker-models")
endif()
