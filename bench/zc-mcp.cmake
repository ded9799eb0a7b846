# harkwell-mcp driven over pipes on a generated store of 5,000 recordings x 1,000 events.
if(TARGET harkwell_mcp AND TARGET zc_store)
  zc_bench(bench_mcp SOURCES mcp_bench.cpp LIBS zc_store fmt::fmt)
  target_compile_definitions(bench_mcp PRIVATE ZC_MCP_SERVER="$<TARGET_FILE:harkwell_mcp>")
  add_dependencies(bench_mcp harkwell_mcp)
endif()
