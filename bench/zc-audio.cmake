# Audio paths: resampler (next to libsoxr), speech chunker, FLAC archive (next to the flac command)
# and the whole per-recording path.
if(TARGET zc_audio AND TARGET zc_vad AND TARGET zc_recorder)
  zc_bench(bench_audio SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_bench.cpp
    LIBS zc_audio zc_vad zc_recorder PkgConfig::SOXR)
endif()
