# Throw-away certificate authorities and server certificates, made with the host's openssl for
# the Windows stage's HTTPS tests (the test programs under Wine cannot start the host's
# openssl). cmake -DOPENSSL=<openssl> -DDIR=<folder> -P make_test_pki.cmake
#   ca.pem        the CA the tests give the client as a file; never in a certificate store
#   server.pem    from ca.pem, valid for 127.0.0.1; wrong.pem: only for another host name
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
function(make_ca name subject)
  run(req -x509 ${_ec} -keyout ${name}.key -out ${name}.pem -days 2 -subj "/CN=${subject}"
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign")
endfunction()
function(make_leaf name ca san)
  file(WRITE ${DIR}/${name}.ext "subjectAltName=${san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
  run(req ${_ec} -keyout ${name}.key -out ${name}.csr -subj "/CN=${name}")
  run(x509 -req -in ${name}.csr -CA ${ca}.pem -CAkey ${ca}.key -CAcreateserial -days 2 -out ${name}.pem
      -extfile ${name}.ext)
endfunction()
make_ca(ca "Kelmora9 Test CA")
make_leaf(server ca "IP:127.0.0.1")
make_leaf(wrong ca "DNS:patch.kelmora9.example")
