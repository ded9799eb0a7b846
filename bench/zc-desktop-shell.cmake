# The desktop's window shell beside bare WebKitGTK references in the same process: "status" from
# the page, engine events to the page, a 50 MiB binary answer, and the program's start and idle
# CPU beside a bare hello window (webview_hello_ref.c). Runs its own private X server and bus.
if(TARGET harkwell_desktop_program AND TARGET zc_test_capture)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  add_executable(zc_bench_webview_hello_ref ${CMAKE_CURRENT_LIST_DIR}/webview_hello_ref.c)
  target_link_libraries(zc_bench_webview_hello_ref PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT)
  target_compile_options(zc_bench_webview_hello_ref PRIVATE -O2 -Wall -Wextra)
  zc_bench(bench_desktop_shell
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_shell_bench.cpp
            ${CMAKE_CURRENT_LIST_DIR}/desktop_shell_start_bench.cpp
            ${CMAKE_CURRENT_LIST_DIR}/shell/ui_host.cpp
            ${CMAKE_CURRENT_LIST_DIR}/shell/desktop_host.cpp
            ${CMAKE_CURRENT_LIST_DIR}/shell/acks.cpp
            ${CMAKE_CURRENT_LIST_DIR}/shell/bare_view.cpp
            ${CMAKE_CURRENT_LIST_DIR}/shell/program_start.cpp
    LIBS harkwell_desktop zc_test_capture zc_test_support PkgConfig::GTK3 PkgConfig::WEBKIT
         PkgConfig::X11)
  add_dependencies(bench_desktop_shell harkwell_desktop_program zc_bench_webview_hello_ref)
  target_compile_definitions(bench_desktop_shell PRIVATE
    ZC_DESKTOP_EXE="$<TARGET_FILE:harkwell_desktop_program>"
    ZC_WEBVIEW_HELLO_EXE="$<TARGET_FILE:zc_bench_webview_hello_ref>")
endif()
