# Recordings to files beside their references: the PDF of a 3 h transcript beside a bare per-line
# Pango and cairo loop and pdftotext, the Word document beside `zip -0 -X` of the same parts, the
# audio export beside Engine::audio_wav, the preview and text beside Engine::transcript.
if(TARGET harkwell_desktop AND TARGET zc_test_engine)
  zc_bench(bench_desktop_files SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop_files_bench.cpp
    LIBS harkwell_desktop zc_test_engine zc_test_support PkgConfig::PANGOCAIRO)
endif()
