# The virtual audio device's IO path (next to a lock-free SPSC queue moving the same bytes) and its
# client list property.
if(TARGET halsim)
  zc_bench(bench_audio_driver SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_driver_bench.cpp
    LIBS halsim Boost::headers)
  target_compile_definitions(bench_audio_driver PRIVATE
    ZC_AUDIO_BUNDLE="${HARKWELL_AUDIO_BUNDLE}")
endif()
