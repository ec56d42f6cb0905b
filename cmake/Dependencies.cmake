# Every third-party library comes from Debian packages installed by scripts/setup-deps.sh.
# Imported targets keep their include directories as system headers, so -Werror applies
# to project code only.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(gRPC CONFIG REQUIRED)   # also brings Protobuf, OpenSSL, c-ares, absl, re2 targets
find_package(Protobuf REQUIRED)      # protobuf::libprotobuf, protobuf_generate()
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(pugixml CONFIG REQUIRED)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(fmt 9 CONFIG REQUIRED)
find_package(yaml-cpp 0.7 CONFIG REQUIRED)  # target yaml-cpp (Sigma rules)
pkg_check_modules(YARA    REQUIRED IMPORTED_TARGET yara)
pkg_check_modules(RE2     REQUIRED IMPORTED_TARGET re2)          # its .pc says 0.0.0: no version
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)  # sets the OpenSSL/zlib defines
pkg_check_modules(CARES   REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(EVTX    REQUIRED IMPORTED_TARGET libevtx)
pkg_check_modules(LIBZIP  REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(STB     REQUIRED IMPORTED_TARGET stb)
# The tray's desktop shell: GTK 3, the StatusNotifier indicator and desktop notifications.
pkg_check_modules(GTK3      REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(INDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
if(CORVANE_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
if(CORVANE_BUILD_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()
