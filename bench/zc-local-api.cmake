# The local API beside bare references in one run: health and token-checked status on 8 keep-alive
# connections beside a bare Beast server, 401s for tokens wrong in the first or the last byte,
# event streams beside bare broadcast receivers (and with one stalled stream), and the pairing
# round trip beside a bare Unix-socket echo. Run on two cores: taskset -c 4,5 bench_local_api.
if(TARGET zc_local_api AND TARGET zc_test_capture)
  zc_bench(bench_local_api SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_api_http_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/local_api_events_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/local_api_pairing_bench.cpp
    LIBS zc_local_api zc_test_capture)
endif()

# The bridge PCM reader with a full queue beside a bare copy of its chunk, the frame encoder, and
# a chunk's way to a client of the stream route beside an in-process listener.
# Run on two cores: taskset -c 4,5 bench_local_api_bridge.
if(TARGET zc_local_api AND TARGET zc_test_capture)
  zc_bench(bench_local_api_bridge SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_api_bridge_bench.cpp
    LIBS zc_local_api zc_test_capture)
endif()

# The recording reads through the local API beside the engine or store call each wraps (the
# transcript of three hours, the list of 200, search over 500 x 600 events).
# Run on two cores: taskset -c 4,5 bench_local_api_reads.
if(TARGET zc_local_api AND TARGET zc_test_capture)
  zc_bench(bench_local_api_reads SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_api_reads_bench.cpp
    LIBS zc_local_api zc_test_capture)
endif()

# The audio of a 60-minute recording through curl beside `flac -d` of its segments plus curl of
# an equal body from a bare server. Run on two cores: taskset -c 4,5 bench_local_api_audio.
if(TARGET zc_local_api AND TARGET zc_test_capture)
  zc_bench(bench_local_api_audio SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_api_audio_bench.cpp
    LIBS zc_local_api zc_test_capture)
endif()

# A 30-second clip through the transcription route beside the router call alone, same peer.
# Run on two cores: taskset -c 4,5 bench_local_api_transcribe.
if(TARGET zc_local_api AND TARGET zc_test_capture)
  zc_bench(bench_local_api_transcribe SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_api_transcribe_bench.cpp
    LIBS zc_local_api zc_test_capture)
endif()

# The browser source hub: 4,000 ingest frames beside ingest_tab_frame alone, 16 real-time
# channels for 60 s, a 1,000-tab snapshot, list() of 16 x 1,000 tabs beside copying the records,
# and control() to the extension's socket. Run on two cores: taskset -c 4,5 bench_local_api_hub.
if(TARGET zc_local_api AND TARGET zc_test_capture)
  zc_bench(bench_local_api_hub SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_api_hub_bench.cpp
    LIBS zc_local_api zc_test_capture)
endif()
