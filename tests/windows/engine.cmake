# The update engine for Windows: its libraries from the prefix of scripts/windows-deps
# (static, so every program runs under Wine without DLLs beside it), the engine's Qt-free
# sources, the worker, and the engine's tests. Included by CMakeLists.txt.

set(_deps ${K9_WINDOWS_DEPS})
if(NOT EXISTS ${_deps}/lib/libcurl.a)
  message(FATAL_ERROR "K9_WINDOWS_DEPS=${_deps} holds no libcurl.a; run scripts/windows-deps")
endif()

# k9_prefix_library(<target> <file> [DEFINES ...] [LINKS ...])
function(k9_prefix_library name file)
  cmake_parse_arguments(L "" "" "DEFINES;LINKS" ${ARGN})
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    IMPORTED_LOCATION ${_deps}/lib/${file}
    INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include
    INTERFACE_COMPILE_DEFINITIONS "${L_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${L_LINKS}")
endfunction()

k9_prefix_library(k9w_zlib libz.a)
k9_prefix_library(k9w_bzip2 libbz2.a)
k9_prefix_library(k9w_lzma liblzma.a DEFINES LZMA_API_STATIC)
k9_prefix_library(k9w_crypto libcrypto.a LINKS ws2_32 crypt32 advapi32 user32)
k9_prefix_library(k9w_ssl libssl.a LINKS k9w_crypto)
k9_prefix_library(k9w_nghttp2 libnghttp2.a DEFINES NGHTTP2_STATICLIB)
k9_prefix_library(k9w_curl libcurl.a DEFINES CURL_STATICLIB
  LINKS k9w_nghttp2 k9w_ssl k9w_zlib k9w_zstd ws2_32 crypt32 bcrypt advapi32)
k9_prefix_library(k9w_archive libarchive.a DEFINES LIBARCHIVE_STATIC
  LINKS k9w_zlib k9w_bzip2 k9w_lzma)
k9_prefix_library(k9w_zstd libzstd.a)

# RapidJSON is headers only: Debian's, seen through a folder of their own so the rest of
# the host's /usr/include stays out of the cross build.
find_path(K9_RAPIDJSON_DIR rapidjson/document.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_host_headers})
file(CREATE_LINK ${K9_RAPIDJSON_DIR}/rapidjson ${_host_headers}/rapidjson SYMBOLIC)
add_library(k9w_rapidjson INTERFACE)
target_include_directories(k9w_rapidjson SYSTEM INTERFACE ${_host_headers})

# The engine without Qt: startup_check.cpp and update_thread.cpp are QThread objects.
set(K9_UPDATE_NEEDS_QT startup_check update_thread)
file(GLOB _update_srcs CONFIGURE_DEPENDS ${K9_SRC}/update/*.cpp)
foreach(_qt ${K9_UPDATE_NEEDS_QT})
  list(FILTER _update_srcs EXCLUDE REGEX "/${_qt}\\.cpp$")
endforeach()
add_library(k9_update STATIC ${_update_srcs})
target_include_directories(k9_update PUBLIC ${K9_SRC})
target_compile_options(k9_update PRIVATE ${K9_WARNINGS})
target_link_libraries(k9_update PUBLIC k9_config k9_platform k9w_curl k9w_archive k9w_zstd k9w_crypto k9w_rapidjson)

# The self-update worker, with a loopback patch server compiled in (nothing listens there
# unless a test serves it).
add_executable(worker ${K9_ROOT}/tools/worker/worker.cpp ${K9_SRC}/config/deployment_values.cpp)
target_compile_definitions(worker PRIVATE
  K9_PATCH_SERVER="http://127.0.0.1:9" K9_WEB_SITE="http://127.0.0.1:9" K9_DISCORD_INVITE=""
  K9_PATCH_LIST_PUBLIC_KEY="" K9_PATCHER_FILE="kelmora9-patcher.exe")
target_include_directories(worker PRIVATE ${K9_ROOT}/tools)
target_compile_options(worker PRIVATE ${K9_WARNINGS})
target_link_libraries(worker PRIVATE k9_update)

# What the engine's tests share: tests/support, cpp-httplib (the whole header, from the
# prefix) over the prefix's OpenSSL, a throw-away CA made here with the host's openssl.
find_program(K9_OPENSSL_PROGRAM openssl REQUIRED)
set(K9_TEST_PKI ${CMAKE_BINARY_DIR}/test-pki)
# Made again by every build, so a build folder never holds expired certificates.
add_custom_target(k9_test_pki
  COMMAND ${CMAKE_COMMAND} -DOPENSSL=${K9_OPENSSL_PROGRAM} -DDIR=${K9_TEST_PKI}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/make_test_pki.cmake
  COMMENT "Making the test certificate authority")

# Wine sees the host's root as drive Z:.
if(CMAKE_CROSSCOMPILING)
  set(_pki_dir "Z:${K9_TEST_PKI}")
  set(_source_dir "Z:${K9_ROOT}")
else()
  set(_pki_dir "${K9_TEST_PKI}")
  set(_source_dir "${K9_ROOT}")
endif()
add_library(k9w_test_support INTERFACE)
target_include_directories(k9w_test_support INTERFACE ${K9_ROOT}/tests ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(k9w_test_support INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT K9_TEST_PKI_DIR="${_pki_dir}"
  K9_SOURCE_DIR="${_source_dir}")
target_link_libraries(k9w_test_support INTERFACE k9w_ssl k9w_zlib k9w_archive ws2_32 crypt32)

# k9_engine_test(<name> [SOURCE <file>]): an engine test program, from tests/windows/<name>.cpp
# unless SOURCE names a portable test of tests/.
function(k9_engine_test name)
  k9_win_test(${name} ${ARGN} LIBS k9_update k9w_test_support)
  add_dependencies(${name} k9_test_pki)
endfunction()

# Portable tests of the engine, as they are.
k9_engine_test(engine_sha256_test SOURCE ${K9_ROOT}/tests/update/sha256_test.cpp)
k9_engine_test(engine_url_path_test SOURCE ${K9_ROOT}/tests/update/url_path_test.cpp)
k9_engine_test(engine_signature_test SOURCE ${K9_ROOT}/tests/update/signature_test.cpp)
k9_engine_test(engine_patch_list_test SOURCE ${K9_ROOT}/tests/update/patch_list_test.cpp)
k9_engine_test(engine_zip_directory_test SOURCE ${K9_ROOT}/tests/update/zip_directory_test.cpp)
k9_engine_test(engine_job_planner_test SOURCE ${K9_ROOT}/tests/update/job_planner_test.cpp)
k9_engine_test(util_paths_test SOURCE ${K9_ROOT}/tests/util/paths_test.cpp)
k9_engine_test(util_text_test SOURCE ${K9_ROOT}/tests/util/text_test.cpp)
k9_engine_test(util_thread_pool_test SOURCE ${K9_ROOT}/tests/util/thread_pool_test.cpp)
k9_engine_test(engine_http_client_test SOURCE ${K9_ROOT}/tests/update/http_client_test.cpp)
k9_engine_test(engine_staging_test SOURCE ${K9_ROOT}/tests/update/staging_test.cpp)
k9_engine_test(engine_zip_extract_test SOURCE ${K9_ROOT}/tests/update/zip_extract_test.cpp)
k9_engine_test(engine_download_test SOURCE ${K9_ROOT}/tests/update/download_test.cpp)
k9_engine_test(engine_delta_test SOURCE ${K9_ROOT}/tests/update/delta_test.cpp)
k9_engine_test(engine_digest_cache_test SOURCE ${K9_ROOT}/tests/update/digest_cache_test.cpp)
k9_engine_test(engine_kept_list_test SOURCE ${K9_ROOT}/tests/update/kept_list_test.cpp)
k9_engine_test(engine_list_trust_test SOURCE ${K9_ROOT}/tests/update/list_trust_test.cpp)

# The engine on Windows: HTTP(S) over loopback, staging and replacement, ZIP extraction
# with Windows' own naming rules.
k9_engine_test(engine_windows_test)

# Whole passes of the update engine (its Qt-free core), with a running game and held files.
k9_engine_test(pass_windows_test)
add_dependencies(pass_windows_test k9_win_helper)

# The worker itself: its swap of the patcher file, with the helper program as the patcher.
k9_engine_test(worker_windows_test)
add_dependencies(worker_windows_test worker k9_win_helper)

# The system's proxy settings, whole passes through squid: the program changes the user's
# Internet settings, so under Wine it runs in a prefix of its own beside a squid on loopback,
# both made by system_proxy_test.sh; elsewhere it is built and skips.
add_executable(system_proxy_windows_test ${CMAKE_CURRENT_SOURCE_DIR}/system_proxy_windows_test.cpp)
target_include_directories(system_proxy_windows_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(system_proxy_windows_test PRIVATE ${K9_WARNINGS})
target_link_libraries(system_proxy_windows_test PRIVATE GTest::gtest GTest::gtest_main k9_platform k9_update k9w_test_support)
add_dependencies(system_proxy_windows_test k9_test_pki)
if(CMAKE_CROSSCOMPILING)
  add_test(NAME system_proxy_windows
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/system_proxy_test.sh $<TARGET_FILE:system_proxy_windows_test>)
  set_tests_properties(system_proxy_windows PROPERTIES TIMEOUT 300)
endif()
