# Every third-party library the tree uses, found once here and exposed as targets. Libraries link
# the targets they need; nothing else in the tree calls find_package.

find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS headers)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(date REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(FLAC REQUIRED IMPORTED_TARGET flac)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
# Voice enrolment reads the compressed formats libsndfile does not (AAC in M4A) through FFmpeg.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
pkg_check_modules(PANGOCAIRO REQUIRED IMPORTED_TARGET pangocairo)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse libpulse-simple)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0 gio-unix-2.0)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(AYATANA_APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# The browser-tab gesture: the frontmost window and key events posted through XTEST.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)

# ONNX Runtime and whisper.cpp live in the dependency folder that scripts/setup fills.
set(HARKWELL_ORT_DIR "${HARKWELL_DEPS}/onnxruntime-1.30.0")
set(HARKWELL_WHISPER_DIR "${HARKWELL_DEPS}/whisper-0.3.1")

if(EXISTS "${HARKWELL_ORT_DIR}/lib/libonnxruntime.so.1")
  add_library(harkwell::onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(harkwell::onnxruntime PROPERTIES
    IMPORTED_LOCATION "${HARKWELL_ORT_DIR}/lib/libonnxruntime.so.1"
    IMPORTED_SONAME "libonnxruntime.so.1"
    INTERFACE_INCLUDE_DIRECTORIES "${HARKWELL_ORT_DIR}/include")
endif()

if(EXISTS "${HARKWELL_WHISPER_DIR}/lib/libwhisper.so")
  add_library(harkwell::whisper INTERFACE IMPORTED GLOBAL)
  file(GLOB _ggml_libs "${HARKWELL_WHISPER_DIR}/lib/libggml*.so")
  set_target_properties(harkwell::whisper PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${HARKWELL_WHISPER_DIR}/include"
    INTERFACE_LINK_LIBRARIES "${HARKWELL_WHISPER_DIR}/lib/libwhisper.so;${_ggml_libs}")
endif()
# Programs find the two shared libraries where setup put them.
set(CMAKE_BUILD_RPATH "${HARKWELL_ORT_DIR}/lib;${HARKWELL_WHISPER_DIR}/lib")
set(CMAKE_INSTALL_RPATH "${HARKWELL_ORT_DIR}/lib;${HARKWELL_WHISPER_DIR}/lib")

if(HARKWELL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(HARKWELL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
