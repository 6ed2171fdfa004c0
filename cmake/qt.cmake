# k9_qt_minimum(<major> <out>): the oldest Qt release of that major version (option
# K9_QT_VERSION) the project builds with: 6.4 (Debian 12's) for 6, 5.15 for 5. Any other
# value stops the configure with a message naming the option.
function(k9_qt_minimum major out)
  if(major STREQUAL "6")
    set(${out} 6.4 PARENT_SCOPE)
  elseif(major STREQUAL "5")
    set(${out} 5.15 PARENT_SCOPE)
  else()
    message(FATAL_ERROR "K9_QT_VERSION is \"${major}\"; it must be 6 (the default) or 5")
  endif()
endfunction()
