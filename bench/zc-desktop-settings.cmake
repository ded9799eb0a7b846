# The settings and integration commands beside their references: the AI settings view on the
# Secret Service (under the private keyring wrapper) and in memory, rewriting a 2 MB AI client
# file beside jq, and the driver's installation on a private PulseAudio beside the script alone.
if(TARGET harkwell_desktop AND TARGET zc_test_capture)
  zc_bench(bench_desktop_settings SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop_settings_bench.cpp
    LIBS harkwell_desktop zc_test_capture zc_test_support)
  add_dependencies(bench_desktop_settings HarkwellAudio)
  target_compile_definitions(bench_desktop_settings PRIVATE
    ZC_BENCH_AUDIO_DEVICE_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/audio-device"
    ZC_BENCH_DRIVER_BUNDLE="${CMAKE_BINARY_DIR}/native/zc-audio-driver/HarkwellAudio.driver")
endif()
