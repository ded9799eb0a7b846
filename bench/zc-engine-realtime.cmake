# The voice-assistant relay's audio step beside bare base64, the audio offer from a recording, and
# the export of a 3-hour recording in each format.
if(TARGET zc_engine AND TARGET zc_test_capture)
  zc_bench(bench_engine_realtime SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_realtime_bench.cpp
    LIBS zc_engine zc_test_capture OpenSSL::Crypto)
endif()
