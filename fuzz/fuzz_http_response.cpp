// HTTP response handling of the download step: the input is sent as the raw response of a
// loopback server to every request, and read through the HTTP client as a download reads
// it. Whatever the bytes, the client ends (throws or returns), reports the headers before
// any body byte, passes no body of a failed status on, and never hands over a chunk larger
// than it promises.

#include "fuzz_support.h"

#include "update/net/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace {

using namespace k9::fuzz;

constexpr std::size_t MAX_CHUNK = 262144;

// Answers every connection with the current response, then closes it.
class RawServer {
public:
    RawServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            broken("cannot listen on loopback");
        port_ = ntohs(addr.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    void set_response(std::string response) {
        std::lock_guard<std::mutex> lock(mutex_);
        response_ = std::move(response);
    }
    int port() const { return port_; }

private:
    void serve() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            read_request(c);
            std::string response;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                response = response_;
            }
            std::size_t sent = 0;
            while (sent < response.size()) {
                const ssize_t n = ::send(c, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            // Half-close and let the client read to the end before the socket goes away.
            ::shutdown(c, SHUT_WR);
            read_request(c);
            ::close(c);
        }
    }

    // Reads until the end of the request head, the peer's end, or a short pause.
    static void read_request(int c) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) return;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::string response_;
};

RawServer& server() {
    static RawServer s;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quiet_stdout();
    server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    server().set_response(std::string(reinterpret_cast<const char*>(data), size));
    k9::HttpOptions options;
    options.browser_identity = false;
    // A fresh client each time: cookies and connections of one input must not reach the next.
    k9::HttpClient client(options);
    const std::string url = "http://127.0.0.1:" + std::to_string(server().port()) + "/Kelmora9/file.bin.lz";

    bool headers_seen = false;
    long status = 0;
    std::size_t received = 0;
    try {
        client.get_stream(
            url, 2.0,
            [&](const k9::ResponseInfo& info) {
                headers_seen = true;
                status = info.status;
            },
            [&](const char*, std::size_t n) {
                if (!headers_seen) broken("body bytes before the headers");
                if (status >= 400 && status <= 599) broken("body of a failed status passed on");
                if (n > MAX_CHUNK) broken("chunk of " + std::to_string(n) + " bytes");
                received += n;
                return true;
            });
    } catch (const std::exception&) {
        // Failures are reported as exceptions naming the URL: allowed.
    }
    (void)received;
    return 0;
}
