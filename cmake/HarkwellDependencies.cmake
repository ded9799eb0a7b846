# Every third-party library the tree uses, found once here and exposed as imported targets.

find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(PkgConfig REQUIRED)

if(HARKWELL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(HARKWELL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
