# The desktop's IPC dispatch: name matching (with its allocation count), the decoding of a
# recording start, and a 2 MiB voice sample beside the generic JSON reader.
if(TARGET harkwell_desktop)
  zc_bench(bench_desktop_commands SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop_commands_bench.cpp
    LIBS harkwell_desktop zc_runtime)
endif()
