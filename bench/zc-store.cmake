# The recording store on a generated store of 1,000 recordings x 1,000 transcript events.
if(TARGET zc_store)
  zc_bench(bench_store SOURCES store_bench.cpp LIBS zc_store)
endif()
