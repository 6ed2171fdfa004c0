# The check that the update engine's rooms include one way (cmake/update_rooms.cmake), on
# small folders made here, case by case. Run with
#   cmake -DSOURCE_DIR=<repo> -DWORK_DIR=<scratch folder> -P update_rooms_test.cmake
# Each case runs the check in a process of its own (a fault stops that process).
cmake_minimum_required(VERSION 3.21)

# name | file below src/update | the include it has | expected: PASS, or the fault named
set(cases
  "net uses util|net/a.cpp|util/text.h|PASS"
  "the root leaf from list|list/a.cpp|update/sha256.h|PASS"
  "a room includes itself|plan/a.h|update/plan/glob.h|PASS"
  "apply uses plan and net|apply/a.cpp|update/plan/job_planner.h|PASS"
  "pass uses list and i18n|pass/a.cpp|update/list/patch_list.h|PASS"
  "the standard library|net/a.cpp|cstdint|PASS"
  "apply includes list|apply/a.cpp|update/list/patch_list.h|apply/a.cpp: update/list/patch_list.h"
  "plan includes apply|plan/a.cpp|update/apply/job_pipeline.h|plan/a.cpp: update/apply/job_pipeline.h"
  "plan includes net|plan/a.h|update/net/http_client.h|plan/a.h: update/net/http_client.h"
  "net includes pass|net/a.cpp|update/pass/update_pass.h|net/a.cpp: update/pass/update_pass.h"
  "list includes i18n|list/a.cpp|i18n/i18n.h|list/a.cpp: i18n/i18n.h"
  "the root includes net|sha256.cpp|update/net/url_path.h|sha256.cpp: update/net/url_path.h"
  "apply includes the window|apply/a.cpp|gui/update_window.h|apply/a.cpp: gui/update_window.h"
  "a folder that is no room|misc/a.cpp|util/text.h|misc/a.cpp: a folder that is no room")

set(failures 0)
set(n 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  list(GET parts 2 inc)
  list(GET parts 3 expected)
  math(EXPR n "${n} + 1")
  set(dir ${WORK_DIR}/case${n})
  file(REMOVE_RECURSE ${dir})
  file(WRITE ${dir}/${file} "#include \"${inc}\"\n#include \"update/sha256.h\"\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DUPDATE_DIR=${dir} -P ${SOURCE_DIR}/cmake/update_rooms.cmake
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "PASS")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${name}: refused: ${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(rc EQUAL 0 OR NOT err MATCHES "includes a room above" OR NOT err MATCHES "${expected}")
    message(SEND_ERROR "${name}: expected the fault \"${expected}\", got rc=${rc}: ${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
