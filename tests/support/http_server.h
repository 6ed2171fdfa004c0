#pragma once
// An in-process loopback HTTP server for tests (cpp-httplib), on an ephemeral port.

#include <httplib.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace k9::test {

class LoopbackServer {
public:
    LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}
    // HTTPS with the given certificate and key files.
    LoopbackServer(const std::string& cert_file, const std::string& key_file)
        : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())),
          tls_(true) {}
    ~LoopbackServer() { stop(); }

    httplib::Server& server() { return *server_; }

    // Binds 127.0.0.1 on a free port and serves on a thread.
    void start() {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("loopback server: cannot bind");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        for (int i = 0; i < 200 && !server_->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Binds 127.0.0.1 on `port` (a port of the test's own network) and serves on a thread.
    void start_on(int port) {
        if (!server_->bind_to_port("127.0.0.1", port)) throw std::runtime_error("loopback server: cannot bind port " + std::to_string(port));
        port_ = port;
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        for (int i = 0; i < 200 && !server_->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void stop() {
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }
    int port() const { return port_; }
    std::string base() const {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }

private:
    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace k9::test
