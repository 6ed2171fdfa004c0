/*
 * start() creates the private folder, then repeats port choice, configuration and launch() until
 * an nginx answers or the attempts run out. The constructor and the setters only store values,
 * which write_config() turns into nginx.conf for each attempt, so later changes do not reach a
 * running server. stop() ends the process before deleting the folder, and the destructor calls it,
 * also after a start() that threw. Logs live in that folder, so read them before stop().
 */
#pragma once
// A real nginx serving a folder on 127.0.0.1, for tests: one process in the foreground
// (no daemon, no master), its configuration, logs and temporary files in a private
// folder, stopped and removed with the object. POSIX only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace k9::test {

class NginxServer {
public:
    // `port` 0 picks a free one. `extra` is added to the server block (for example
    // "limit_rate 200k;" or a location).
    explicit NginxServer(std::filesystem::path root, int port = 0, std::string extra = {})
        : root_(std::move(root)), port_(port), fixed_port_(port != 0), extra_(std::move(extra)) {}
    ~NginxServer() { stop(); }
    // A copy would stop the same process and delete the same folder a second time.
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // The nginx program, or empty when it is not installed.
    static std::string binary() {
        // Fixed places tried in order, without a look at PATH; the first executable one wins.
        for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"})
            if (::access(p, X_OK) == 0) return p;
        return {};
    }

    // Expects no server already running in this object, as dir_ and pid_ describe just one.
    // Returns only once the port accepts connections; otherwise it throws with the last attempt's
    // error.
    void start() {
        if (binary().empty()) throw std::runtime_error("nginx is not installed (scripts/deps installs it)");
        // A writable array, because mkdtemp replaces the six X characters in place.
        char tmpl[] = "/tmp/k9-nginx-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("nginx fixture: cannot create a temporary folder");
        dir_ = tmpl;
        // A port picked here may be taken before nginx binds it: try a few.
        std::string last_error;
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (!fixed_port_) port_ = free_port();
            write_config();
            if (launch(last_error)) return;
            // A port given by the caller gets one attempt, since another would meet the same port
            // again.
            if (fixed_port_) break;
        }
        throw std::runtime_error("nginx did not start on 127.0.0.1:" + std::to_string(port_) + ": " + last_error);
    }

    void stop() {
        // The guard matters: kill() with -1 would signal every process this user may signal. It
        // also makes a second stop() skip this part.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            int status = 0;
            // With WNOHANG, 0 means still running; the child's id means it ended and was reaped.
            // After 5 seconds SIGKILL follows, with a blocking wait so that no zombie stays
            // behind.
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            pid_ = -1;
        }
        if (!dir_.empty()) {
            std::error_code ec;
            // The error_code form reports a failed removal without throwing, which matters because
            // the destructor runs this.
            std::filesystem::remove_all(dir_, ec);
            dir_.clear();
        }
    }

    // HTTPS with HTTP/2 (call before start()).
    void use_tls(std::string cert_file, std::string key_file) {
        // Give absolute paths: nginx resolves relative ones against the folder of nginx.conf,
        // which is the private one.
        cert_ = std::move(cert_file);
        key_ = std::move(key_file);
    }

    // Text for the http block (call before start()), for example a proxy_cache_path; every
    // "@DIR@" in it becomes the server's private folder.
    void set_http_extra(std::string text) { http_extra_ = std::move(text); }
    // One line per request in access_log(): "METHOD URI STATUS BODY_BYTES CACHE_STATUS".
    void log_requests() { log_requests_ = true; }
    std::string access_log() const { return read(dir_ / "access.log"); }

    int port() const { return port_; }
    // Has no trailing slash. With a picked port the result is usable only after start(), as port_
    // is 0 until then.
    std::string base() const { return (cert_.empty() ? "http" : "https") + std::string("://127.0.0.1:") + std::to_string(port_); }
    std::string error_log() const { return read(dir_ / "error.log"); }

private:
    // Binding to port 0 lets the kernel choose, and getsockname() tells which port it chose. The
    // socket is closed before returning because nginx has to bind the same port itself.
    static int free_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        int port = 0;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
        if (fd >= 0) ::close(fd);
        if (port == 0) throw std::runtime_error("nginx fixture: no free loopback port");
        return port;
    }

    // Tests the TCP connection alone, without sending a request, so it serves HTTP and HTTPS
    // alike.
    static bool accepts(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }

    // The search resumes behind the inserted text, so a replacement containing `what` is not
    // expanded again. With "/t" for "@DIR@", "@DIR@/a @DIR@/b" becomes "/t/a /t/b": the first hit
    // is at 0 and the next search starts at 2. `what` must not be empty, or the loop would never
    // end.
    static std::string replaced(std::string text, const std::string& what, const std::string& with) {
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
            text.replace(at, what.size(), with);
        return text;
    }

    // A file that cannot be opened gives an empty string.
    static std::string read(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Paths and extra texts go in unquoted, so root_, cert_ and key_ must hold no spaces or
    // semicolons, and the extras must be complete directives. The stream closes on return, which
    // flushes the file before launch() hands it to nginx.
    void write_config() const {
        const std::string d = dir_.string();
        std::ofstream conf(dir_ / "nginx.conf", std::ios::trunc);
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log warn;\n"
             << "events { worker_connections 256; }\n"
             << "http {\n"
             << (log_requests_ ? "  log_format k9 '$request_method $request_uri $status $body_bytes_sent "
                                 "$upstream_cache_status';\n  access_log " + d + "/access.log k9;\n"
                               : std::string("  access_log off;\n"))
             << replaced(http_extra_, "@DIR@", d) << "\n"
             << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
             << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
             << "  scgi_temp_path " << d << "/scgi;\n"
             << "  types { text/html html; application/json json; application/zip lz zip; }\n"
             << "  default_type application/octet-stream;\n"
             << "  server {\n    listen 127.0.0.1:" << port_ << (cert_.empty() ? "" : " ssl http2") << ";\n"
             << (cert_.empty() ? "" : "    ssl_certificate " + cert_ + ";\n    ssl_certificate_key " + key_ + ";\n")
             << "    root " << root_.string() << ";\n"
             << "    " << replaced(extra_, "@DIR@", d) << "\n  }\n}\n";
    }

    // On true, pid_ is a running child; on false, the child is gone, pid_ is -1 and `error` says
    // why.
    bool launch(std::string& error) {
        const std::string bin = binary();
        const std::string prefix = dir_.string() + "/";
        const std::string conf = (dir_ / "nginx.conf").string();
        const std::string log = (dir_ / "error.log").string();
        std::error_code ec;
        // Removes the previous attempt's log, so that the error text read below belongs to this
        // one.
        std::filesystem::remove(dir_ / "error.log", ec);
        // "-e" names the log on the command line, so errors met before the configuration is read
        // land there too.
        const char* argv[] = {bin.c_str(), "-p", prefix.c_str(), "-c", conf.c_str(), "-e", log.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const int rc = ::posix_spawn(&pid_, bin.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself instead of setting errno.
        if (rc != 0) {
            pid_ = -1;
            error = "cannot start " + bin + ": " + std::strerror(rc);
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // The child ended early, for example on a bad directive or a taken port. This call has
            // reaped it, so its id must be forgotten before stop() could signal it.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                error = read(dir_ / "error.log");
                return false;
            }
            // The pid file is written once the listening socket is bound: only then is an
            // answer on the port ours and not another program's.
            if (std::filesystem::exists(dir_ / "nginx.pid") && accepts(port_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Kill and reap here, or the next attempt would overwrite pid_ and lose this process.
        error = "no answer within 10 s; " + read(dir_ / "error.log");
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return false;
    }

    std::filesystem::path root_;
    int port_;
    // Remembered separately because start() overwrites port_ with each picked port.
    bool fixed_port_;
    // "@DIR@" is replaced here as well as in http_extra_.
    std::string extra_;
    std::string http_extra_;
    bool log_requests_ = false;
    // Empty means plain HTTP; this alone decides the scheme and the ssl lines, key_ is not
    // checked.
    std::string cert_;
    std::string key_;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

}  // namespace k9::test
