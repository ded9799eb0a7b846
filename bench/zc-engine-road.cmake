# A recording's road: one hour of speech through capture, session, archive, chunker, scheduler and
# transcript store beside the bare resample + chunk + archive path (run on one core: taskset -c 2);
# sixteen recordings at real-time pace against a loopback transcription peer (run on two cores:
# taskset -c 0,1); and the memory that finishing a two-hour after-mode recording adds.
if(TARGET zc_engine AND TARGET zc_test_capture)
  zc_bench(bench_engine_road SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_road_bench.cpp
    LIBS zc_engine zc_test_capture)
endif()
