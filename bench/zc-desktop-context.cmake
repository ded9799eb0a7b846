# The context commands: "context_projects" and "recording_context" on the UI thread beside the
# engine calls alone (50 projects of 20 documents, 10 phases), and a live "set_recording_context".
if(TARGET harkwell_desktop AND TARGET zc_test_capture)
  zc_bench(bench_desktop_context SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop_context_bench.cpp
    LIBS harkwell_desktop zc_test_capture zc_test_support)
endif()
