# The final report and reference documents: number and evidence checks, excerpts, the report of a
# three-hour recording, and document extraction beside pdftotext, docx2txt and unzip.
if(TARGET zc_insight AND TARGET zc_test_support)
  zc_bench(bench_insight_report SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/insight_report_bench.cpp
    LIBS zc_insight zc_test_support)
  zc_bench(bench_insight_documents SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/insight_documents_bench.cpp
    LIBS zc_insight zc_test_support)
endif()
