# Every third-party library comes from Debian packages installed by scripts/setup-deps.sh.
# Imported targets keep their include directories as system headers, so -Werror applies
# to project code only.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(fmt 9 CONFIG REQUIRED)
if(CORVANE_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
if(CORVANE_BUILD_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()
