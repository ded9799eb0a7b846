# The voice library's commands beside their references: "voices" and the engine's list, the
# arguments of a 2 MiB "enroll_voice_wav" and a JSON tree of the same body, "voice_capture_status"
# during a capture, and a 3 s "capture_voice_sample" from start to answer.
if(TARGET harkwell_desktop AND TARGET zc_test_capture)
  zc_bench(bench_desktop_voices SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop_voices_bench.cpp
    LIBS harkwell_desktop zc_test_capture zc_test_support)
endif()
