# The configure-time choice of the Qt major version (K9_QT_VERSION), case by case. Run with
#   cmake -DSOURCE_DIR=<repo> -DWORK_DIR=<scratch folder> -P qt_version_test.cmake
# Each case runs the check in a process of its own (a refused value stops that process).
cmake_minimum_required(VERSION 3.21)
include(${SOURCE_DIR}/cmake/qt.cmake)

if(DEFINED VALUE)
  k9_qt_minimum("${VALUE}" minimum)
  message(STATUS "minimum=[${minimum}]")
  return()
endif()

# name | value | expected: the oldest Qt release to look for, or REFUSE
set(cases
  "Qt 6|6|6.4"
  "Qt 5|5|5.15"
  "empty||REFUSE"
  "Qt 4|4|REFUSE"
  "Qt 7|7|REFUSE"
  "a release, not a major version|6.4|REFUSE"
  "a package name|Qt6|REFUSE")

set(failures 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 value)
  list(GET parts 2 expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} "-DVALUE=${value}" -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "REFUSE")
    if(rc EQUAL 0 OR NOT err MATCHES "K9_QT_VERSION is \"${value}\"; it must be 6")
      message(SEND_ERROR "${name}: \"${value}\" was not refused with a message (rc ${rc}): ${out}${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(NOT rc EQUAL 0 OR NOT out MATCHES "minimum=\\[${expected}\\]")
    message(SEND_ERROR "${name}: \"${value}\" should give [${expected}] (rc ${rc}): ${out}${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

# The project's own configure applies the check before it looks for Qt.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -DK9_QT_VERSION=4
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE ${WORK_DIR})
if(rc EQUAL 0 OR NOT err MATCHES "K9_QT_VERSION is \"4\"; it must be 6")
  message(SEND_ERROR "configuring the project with K9_QT_VERSION=4 was not refused (rc ${rc}): ${out}${err}")
  math(EXPR failures "${failures} + 1")
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
message(STATUS "all cases as expected")
