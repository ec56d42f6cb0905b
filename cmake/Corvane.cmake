# Helpers shared by every component folder.
#
#   corvane_library(<name> SOURCES a.cc b.cc DEPS other_lib ...)
#     builds the component library corvane_<name>; its headers are included as
#     "internal/<folder>/<file>.h" from the repository root.
#   corvane_test(<name> SOURCES a_test.cc DEPS corvane_<name> ... [LABELS e2e] [SERIAL])
#     builds one GoogleTest binary and registers each test with CTest; SERIAL tests run alone
#     (they hold something machine-wide).
#   corvane_proto_library(<target> <file>.proto)
#     message and gRPC code of one .proto file of the current folder, generated into the same
#     folder of the build tree; code includes "<folder>/<file>.grpc.pb.h".

# Designated initializers may leave members at their defaults on purpose.
set(CORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# Warnings fail the build in the project's scripts and CI (CORVANE_WERROR=ON there); a packager's
# newer compiler may warn about things this one does not, so it is not forced on every build.
if(CORVANE_WERROR)
  list(APPEND CORVANE_WARNINGS -Werror)
endif()
# clang checks the lock annotations (internal/base/mutex.h); GCC has no such analysis.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND CORVANE_WARNINGS -Wthread-safety)
endif()

function(corvane_target_defaults target)
  target_compile_options(${target} PRIVATE ${CORVANE_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
endfunction()

function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(corvane_${name} STATIC ${ARG_SOURCES})
  corvane_target_defaults(corvane_${name})
  target_link_libraries(corvane_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

function(corvane_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT CORVANE_BUILD_TESTS)
    return()
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  corvane_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL ${serial}
    DISCOVERY_TIMEOUT 60)
endfunction()

function(corvane_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT CORVANE_BUILD_BENCH)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  corvane_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# Stamps <target>, a program linking corvane_version, with the time of each of its links.
function(corvane_link_time target)
  if(NOT CMAKE_OBJCOPY)
    message(WARNING "no objcopy: ${target} will not show its build time")
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DBIN=$<TARGET_FILE:${target}> -DOBJCOPY=${CMAKE_OBJCOPY}
            -DBUILD_TIME=${CORVANE_FIXED_BUILD_TIME} -P ${PROJECT_SOURCE_DIR}/cmake/LinkTime.cmake
    VERBATIM)
endfunction()

function(corvane_proto_library target proto)
  add_library(${target} STATIC ${proto})
  target_include_directories(${target} PUBLIC ${PROJECT_BINARY_DIR})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf gRPC::grpc++)
  protobuf_generate(TARGET ${target} LANGUAGE cpp)
  protobuf_generate(TARGET ${target} LANGUAGE grpc
    GENERATE_EXTENSIONS .grpc.pb.h .grpc.pb.cc
    PLUGIN "protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>")
endfunction()

#   corvane_embed_file(<target> <file> NAMESPACE <ns> SYMBOL <name>)
#     compiles <file>'s bytes into <target> as `const std::string_view <ns>::<name>`; a change
#     to the file rebuilds the target.
function(corvane_embed_file target file)
  cmake_parse_arguments(ARG "" "NAMESPACE;SYMBOL" "" ${ARGN})
  get_filename_component(abs "${file}" ABSOLUTE)
  get_filename_component(stem "${file}" NAME_WE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${stem}_embedded.cc")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${abs} -DOUTPUT=${out} -DNAMESPACE=${ARG_NAMESPACE}
            -DSYMBOL=${ARG_SYMBOL} -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS "${abs}" "${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake"
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
