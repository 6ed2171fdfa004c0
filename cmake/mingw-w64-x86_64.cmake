# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix thread model, which
# std::thread, std::mutex and GoogleTest need). Programs are linked statically so they
# run anywhere without the MinGW runtime DLLs; tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_k9_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_k9_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_k9_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_k9_triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_k9_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(K9_WINE wine)
if(K9_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${K9_WINE})
endif()
