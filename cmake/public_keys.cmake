# k9_check_public_keys(VALUE OUT_VAR WHAT): checks the text of patch list public keys and
# stops the configure with a clear message when it is malformed. VALUE is empty (lists are
# not signed) or one or two Ed25519 public keys, each base64 of its raw 32 bytes (44
# characters ending in "="), separated by a comma; blanks around a key are dropped.
# OUT_VAR receives the keys joined by a comma without blanks.
function(k9_check_public_keys value out_var what)
  string(STRIP "${value}" value)
  if(value STREQUAL "")
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "," ";" items "${value}")
  set(keys "")
  foreach(item IN LISTS items)
    string(STRIP "${item}" item)
    # Base64 of 32 bytes: 44 characters, the 43rd with its low two bits zero, the last "=".
    # (CMake's regular expressions have no repeat counts, hence the length apart.)
    string(LENGTH "${item}" length)
    if(NOT length EQUAL 44 OR NOT item MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
      message(FATAL_ERROR "${what}: \"${item}\" is not an Ed25519 public key. Each key is the base64 "
        "of its raw 32 bytes: 44 characters ending in \"=\", as 'kelmora9-publish keygen' prints it "
        "(up to two keys, separated by a comma). Given: \"${value}\"")
    endif()
    list(APPEND keys "${item}")
  endforeach()
  list(LENGTH keys count)
  if(count EQUAL 0 OR count GREATER 2)
    message(FATAL_ERROR "${what}: give one or two public keys separated by a comma, not ${count}. "
      "Given: \"${value}\"")
  endif()
  list(JOIN keys "," joined)
  set(${out_var} "${joined}" PARENT_SCOPE)
endfunction()
