# Speaker features, voiceprints and segmentation on the generated stand-in models (written at
# start by tests/support/make_speaker_models.py), next to the features taken literally and the
# numpy reference; clustering next to the rules taken literally.
if(TARGET zc_speaker)
  zc_bench(bench_speaker_features SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/speaker_features_bench.cpp
    LIBS zc_speaker zc_audio PkgConfig::FFTW3F)
  target_compile_definitions(bench_speaker_features PRIVATE
    ZC_SPEAKER_MODEL_SCRIPT="${CMAKE_SOURCE_DIR}/tests/support/make_speaker_models.py")
  zc_bench(bench_speaker_cluster SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/speaker_cluster_bench.cpp
    LIBS zc_speaker)
  target_include_directories(bench_speaker_cluster PRIVATE ${CMAKE_SOURCE_DIR}/libs/zc-speaker/tests)
  target_compile_options(bench_speaker_features PRIVATE -ffp-contract=off)
  target_compile_options(bench_speaker_cluster PRIVATE -ffp-contract=off)
endif()
