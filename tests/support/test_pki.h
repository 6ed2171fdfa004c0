#pragma once
// A throw-away certificate authority and server certificates for HTTPS tests, made with
// the openssl command-line tool in a folder of the test's own.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace k9::test {

struct TestPki {
    std::string ca_cert;
    std::string server_cert;  // valid for IP 127.0.0.1
    std::string server_key;
    std::string wrong_cert;   // valid only for another host name
    std::string wrong_key;
};

inline void run_openssl(const std::string& args, const std::filesystem::path& dir) {
    const std::string cmd = "cd '" + dir.string() + "' && openssl " + args + " >openssl.log 2>&1";
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("openssl failed: " + args + " (see " + (dir / "openssl.log").string() + ")");
}

#ifdef K9_TEST_PKI_DIR
// Under Wine the host's openssl cannot be started: the build made the same files once, in
// K9_TEST_PKI_DIR, and every test shares them.
inline TestPki make_test_pki(const std::filesystem::path&) {
    const std::string dir = K9_TEST_PKI_DIR;
    return {dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", dir + "/wrong.pem", dir + "/wrong.key"};
}
#else
inline TestPki make_test_pki(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run_openssl("req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Kelmora9 Test CA'"
                " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
                dir);
    auto leaf = [&](const std::string& name, const std::string& san) {
        std::ofstream(dir / (name + ".ext")) << "subjectAltName=" << san
                                             << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        run_openssl("req " + ec + " -keyout " + name + ".key -out " + name + ".csr -subj '/CN=" + name + "'", dir);
        run_openssl("x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " +
                        name + ".pem -extfile " + name + ".ext",
                    dir);
    };
    leaf("server", "IP:127.0.0.1");
    leaf("wrong", "DNS:patch.kelmora9.example");
    return {(dir / "ca.pem").string(), (dir / "server.pem").string(), (dir / "server.key").string(),
            (dir / "wrong.pem").string(), (dir / "wrong.key").string()};
}
#endif

}  // namespace k9::test
