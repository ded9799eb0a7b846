# The audio bridge: the Feed's IO callback and PCM delivery; with a private sound server a steady
# pass beside pactl, the status, click latency into "Harkwell Mic" beside the server's loopback,
# and the time from a killed desktop to the restored default input.
if(TARGET zc_capture_macos AND TARGET zc_test_support AND TARGET zc_bridge_crash_helper)
  zc_bench(bench_bridge SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_bench.cpp
    LIBS zc_capture_macos zc_test_support)
  target_include_directories(bench_bridge PRIVATE ${PROJECT_SOURCE_DIR}/libs/zc-capture-macos/src)
  target_compile_definitions(bench_bridge PRIVATE
    ZC_AUDIO_BUNDLE="${HARKWELL_AUDIO_BUNDLE}"
    ZC_AUDIO_DEVICE_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/audio-device"
    ZC_BRIDGE_CRASH_HELPER="$<TARGET_FILE:zc_bridge_crash_helper>")
  add_dependencies(bench_bridge zc_bridge_crash_helper HarkwellAudio)
endif()
