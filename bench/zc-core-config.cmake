# The settings document of zc_core.
zc_bench(bench_core_config SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core_config_bench.cpp LIBS zc_core)
