# The configure-time check of PATCH_LIST_PUBLIC_KEY, case by case. Run with
#   cmake -DSOURCE_DIR=<repo> -P public_keys_test.cmake
# Each case runs the check in a process of its own (a rejected key stops that process).
cmake_minimum_required(VERSION 3.21)
include(${SOURCE_DIR}/cmake/public_keys.cmake)

if(DEFINED VALUE)
  k9_check_public_keys("${VALUE}" keys "PATCH_LIST_PUBLIC_KEY")
  message(STATUS "keys=[${keys}]")
  return()
endif()

set(A "6SYJR5gTXnHsOLGZDHIV6scdjRTwAj5xeuwmS5NU4uE=")
set(B "1J3vlhWiUTxTmoNzv5Ub0iwmUXMeX5nVhSuf1B0s1ko=")
# name | value | expected: the normalised keys, or REJECT
set(cases
  "empty||"
  "blanks only|   |"
  "one key|${A}|${A}"
  "two keys|${A},${B}|${A},${B}"
  "blanks around|  ${A} , ${B} |${A},${B}"
  "three keys|${A},${B},${A}|REJECT"
  "trailing comma|${A},|REJECT"
  "43 characters|6SYJR5gTXnHsOLGZDHIV6scdjRTwAj5xeuwmS5NU4uE|REJECT"
  "no padding, 44 characters|6SYJR5gTXnHsOLGZDHIV6scdjRTwAj5xeuwmS5NU4uEA|REJECT"
  "unused bits set|6SYJR5gTXnHsOLGZDHIV6scdjRTwAj5xeuwmS5NU4uF=|REJECT"
  "url-safe alphabet|6SYJR5gTXnHsOLGZDHIV6scdjRTwAj5xeuwmS5NU4u-=|REJECT"
  "a PEM public key line|MCowBQYDK2VwAyEA6SYJR5gTXnHsOLGZDHIV6scdjRTwAj5xeuwmS5NU4uE=|REJECT"
  "hexadecimal|e9260947981357...|REJECT")

set(failures 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 value)
  list(GET parts 2 expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} "-DVALUE=${value}" -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "REJECT")
    if(rc EQUAL 0 OR NOT err MATCHES "PATCH_LIST_PUBLIC_KEY")
      message(SEND_ERROR "${name}: \"${value}\" was not rejected with a message (rc ${rc}): ${out}${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(NOT rc EQUAL 0 OR NOT out MATCHES "keys=\\[${expected}\\]")
    message(SEND_ERROR "${name}: \"${value}\" should give [${expected}] (rc ${rc}): ${out}${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
message(STATUS "all cases as expected")
