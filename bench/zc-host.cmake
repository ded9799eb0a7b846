# The native host beside a C program that answers the same frame without relaying: started by a
# peer on pipes, and started by Chromium's sendNativeMessage (test extension, headless). Run on
# two cores: taskset -c 2,3 bench_host.
if(TARGET harkwell_host_program AND TARGET zc_local_api AND TARGET zc_test_support)
  add_executable(zc_bench_hello_ref ${CMAKE_CURRENT_LIST_DIR}/hello_ref.c)
  target_compile_options(zc_bench_hello_ref PRIVATE -O2 -Wall -Wextra)
  zc_bench(bench_host SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_bench.cpp
    LIBS zc_local_api zc_test_support)
  add_dependencies(bench_host harkwell_host_program zc_bench_hello_ref)
  target_compile_definitions(bench_host PRIVATE
    ZC_HOST_EXE="$<TARGET_FILE:harkwell_host_program>"
    ZC_HELLO_REF_EXE="$<TARGET_FILE:zc_bench_hello_ref>"
    ZC_TEST_EXTENSION_DIR="${PROJECT_SOURCE_DIR}/tests/chromium-extension")
endif()
# The profile resolver's first scan of 20 profiles of 20 files of 4 MiB beside `grep -rlF` of the
# marker over the same files, and its answer for a marker it has found before.
if(TARGET zc_local_api AND TARGET zc_test_support)
  zc_bench(bench_chrome_profiles SOURCES ${CMAKE_CURRENT_LIST_DIR}/chrome_profiles_bench.cpp
    LIBS zc_local_api zc_test_support)
endif()
