# The recording engine: one recording's whole archive path beside the bare resampler and segment
# writer, push_audio latency, event fan-out beside the raw channel, the status reads against a
# large usage ledger, and a long selection as WAV. Run it on one core: taskset -c 2 bench_engine.
if(TARGET zc_engine AND TARGET zc_test_capture)
  zc_bench(bench_engine SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp
    LIBS zc_engine zc_test_capture)
endif()
# The local-model status the interface polls, beside the bare model-file checks.
if(TARGET zc_engine AND TARGET zc_test_capture)
  zc_bench(bench_engine_local_asr SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_local_asr_bench.cpp
    LIBS zc_engine zc_test_capture)
endif()
# A browser tab's frames through the engine and the page-caption stretches.
if(TARGET zc_engine AND TARGET zc_test_capture)
  zc_bench(bench_engine_tab SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_tab_bench.cpp
    LIBS zc_engine zc_test_capture)
endif()
# The live insight loop's word count over a long pending list, English and Chinese, with the
# allocations it makes counted.
if(TARGET zc_engine)
  zc_bench(bench_engine_insight SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_insight_bench.cpp
    LIBS zc_engine)
endif()
