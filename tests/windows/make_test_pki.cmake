# A throw-away certificate authority and a server certificate for 127.0.0.1, made with the
# host's openssl for the Windows stage's HTTPS tests (the test programs under Wine cannot
# start the host's openssl). cmake -DOPENSSL=<openssl> -DDIR=<folder> -P make_test_pki.cmake
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
set(_ec -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
function(run)
  execute_process(COMMAND ${OPENSSL} ${ARGN} WORKING_DIRECTORY ${DIR} RESULT_VARIABLE _rc
                  OUTPUT_QUIET ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${_err}")
  endif()
endfunction()
run(req -x509 ${_ec} -keyout ca.key -out ca.pem -days 2 -subj "/CN=Kelmora9 Test CA"
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign")
file(WRITE ${DIR}/server.ext "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
run(req ${_ec} -keyout server.key -out server.csr -subj "/CN=server")
run(x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out server.pem
    -extfile server.ext)
