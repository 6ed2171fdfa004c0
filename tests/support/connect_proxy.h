#pragma once
// A small HTTP proxy on loopback for HTTPS through a proxy: it answers each CONNECT with a
// refusal given as raw bytes (a status line and headers), or, without one, with "200
// Connection established" and a tunnel to the host and port asked for (127.0.0.1 only).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace k9::test {

class ConnectProxy {
public:
    explicit ConnectProxy(std::string refusal = {}) : refusal_(std::move(refusal)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("connect proxy: cannot listen");
        port_ = ntohs(addr.sin_port);
        accepter_ = std::thread([this] { accept_loop(); });
    }
    ~ConnectProxy() {
        stopping_ = true;
        accepter_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::thread& t : connections_) t.join();
        ::close(fd_);
    }
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The CONNECT requests seen so far ("host:port").
    std::vector<std::string> connects() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return targets_;
    }

private:
    void accept_loop() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            connections_.emplace_back([this, c] { serve(c); });
        }
    }

    static bool send_all(int fd, const char* data, std::size_t size) {
        for (std::size_t sent = 0; sent < size;) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    void serve(int client) {
        std::string head;
        char buf[16384];
        while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
            pollfd q{client, POLLIN, 0};
            if (::poll(&q, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        // "CONNECT host:port HTTP/1.1"
        std::string target;
        if (head.rfind("CONNECT ", 0) == 0) target = head.substr(8, head.find(' ', 8) - 8);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            targets_.push_back(target);
        }
        const std::size_t colon = target.rfind(':');
        if (!refusal_.empty() || colon == std::string::npos || target.substr(0, colon) != "127.0.0.1") {
            const std::string answer = refusal_.empty() ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n" : refusal_;
            send_all(client, answer.data(), answer.size());
            ::shutdown(client, SHUT_WR);
            ::close(client);
            return;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            const std::string answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
            send_all(client, answer.data(), answer.size());
            if (server >= 0) ::close(server);
            ::close(client);
            return;
        }
        const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
        bool open = send_all(client, established.data(), established.size());
        // Bytes the client sent after its request belong to the tunnel.
        const std::size_t end = head.find("\r\n\r\n");
        if (open && end != std::string::npos && end + 4 < head.size())
            open = send_all(server, head.data() + end + 4, head.size() - end - 4);
        while (open && !stopping_) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0) continue;
            for (int i = 0; i < 2 && open; ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                open = n > 0 && send_all(fds[1 - i].fd, buf, static_cast<std::size_t>(n));
            }
        }
        ::close(server);
        ::close(client);
    }

    std::string refusal_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<std::string> targets_;
    std::thread accepter_;
};

}  // namespace k9::test
