# The account's token path and the updater's package work, each beside its reference: tokens
# from memory beside a bare AsyncMutex, a shared refresh beside one bare POST, the Ed25519 check
# beside sha512sum, unpacking and swapping beside tar (needs the loopback peers).
if(TARGET harkwell_desktop AND TARGET zc_test_support)
  zc_bench(bench_desktop_account
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop_account_bench.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/desktop_update_bench.cpp
    LIBS harkwell_desktop zc_test_support)
endif()
