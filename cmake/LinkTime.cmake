# Writes the time a program was linked into its ".corvane_link_time" section (declared in
# internal/version/version.cc); run after each link of the program:
#   cmake -DBIN=<program> -DOBJCOPY=<objcopy> [-DBUILD_TIME=<fixed text>] -P LinkTime.cmake
# A fixed BUILD_TIME (a reproducible build) replaces the clock. The section keeps its size: the
# text is padded with spaces, which the program trims.
cmake_minimum_required(VERSION 3.25)

if(BUILD_TIME)
  set(stamp "${BUILD_TIME}")
else()
  string(TIMESTAMP stamp "%Y-%m-%dT%H:%MZ" UTC)
endif()

set(old "${BIN}.link_time.old")
set(new "${BIN}.link_time.new")
execute_process(
  COMMAND "${OBJCOPY}" --dump-section ".corvane_link_time=${old}" "${BIN}"
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "reading the link-time section of ${BIN}: ${err}")
endif()
file(SIZE "${old}" size)
string(LENGTH "${stamp}" len)
if(len GREATER size)
  string(SUBSTRING "${stamp}" 0 ${size} stamp)
  set(len ${size})
endif()
math(EXPR pad "${size} - ${len}")
string(REPEAT " " ${pad} spaces)
file(WRITE "${new}" "${stamp}${spaces}")
execute_process(
  COMMAND "${OBJCOPY}" --update-section ".corvane_link_time=${new}" "${BIN}"
  RESULT_VARIABLE rc ERROR_VARIABLE err)
file(REMOVE "${old}" "${new}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "writing the link time into ${BIN}: ${err}")
endif()
