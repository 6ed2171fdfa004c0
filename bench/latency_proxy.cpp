// A loopback TCP proxy that adds a round-trip time: every chunk read from one side is
// written to the other half a round trip later, in order, each direction on its own. A new
// connection also pays one round trip before its first bytes leave (the TCP handshake the
// kernel completes at once on loopback). With RATE_MBIT, every direction is one line of that
// rate shared by all connections together: a chunk leaves once the line has carried what
// was queued before it. Bytes are not looked at, so TLS and HTTP/2 pass through unchanged.
//
//   bench_latency_proxy LISTEN_PORT UPSTREAM_HOST UPSTREAM_PORT RTT_MS [RATE_MBIT]
//
// Prints "listening on 127.0.0.1:PORT" once it accepts (LISTEN_PORT 0 picks a free port),
// runs until SIGTERM or SIGINT, then prints "carried UP bytes up, DOWN bytes down": what
// crossed the line in each direction, headers and TLS included.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Reading stops while this much waits in one direction, so a fast sender cannot grow the
// queue without bound; at loopback rates this is far above what a round trip holds.
constexpr std::size_t QUEUE_CAP = 64u << 20;
constexpr std::size_t READ_SIZE = 64 * 1024;

struct Chunk {
    Clock::time_point release;
    std::string bytes;  // empty: end of stream (shut the write side)
    std::size_t sent = 0;
};

struct Direction {
    int from = -1;
    int to = -1;
    std::deque<Chunk> queue;
    std::size_t queued = 0;
    bool eof_read = false;    // no more to read from `from`
    bool eof_sent = false;    // shut down `to` for writing
    bool ready() const { return !queue.empty(); }
};

// One direction of the line, shared by every connection: when it is free again.
struct Line {
    double bytes_per_s = 0;  // 0: no cap
    Clock::time_point free_at{};
    unsigned long long carried = 0;
    // When `n` bytes read now have crossed the line.
    Clock::time_point carry(std::size_t n, Clock::time_point now) {
        carried += n;
        if (bytes_per_s <= 0) return now;
        free_at = std::max(free_at, now) + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(static_cast<double>(n) / bytes_per_s));
        return free_at;
    }
};

struct Link {
    int client = -1;
    int upstream = -1;
    Clock::time_point open_at;  // first bytes of the client may leave from here on
    Direction up;               // client -> upstream
    Direction down;             // upstream -> client
    bool dead = false;
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }
void set_nodelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connect_upstream(const sockaddr_storage& addr, socklen_t len) {
    const int fd = ::socket(addr.ss_family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        ::close(fd);
        return -1;
    }
    set_nodelay(fd);
    set_nonblocking(fd);
    return fd;
}

// Reads what is there into the queue, stamped with its release time: not before `earliest`,
// nor before the line has carried it and half a round trip has passed.
void pull(Direction& d, Clock::time_point earliest, Clock::duration half, Line& line, Link& link) {
    char buffer[READ_SIZE];
    Clock::time_point release = earliest;
    while (!d.eof_read && d.queued < QUEUE_CAP) {
        const ssize_t n = ::read(d.from, buffer, sizeof buffer);
        if (n > 0) {
            release = std::max(earliest, line.carry(static_cast<std::size_t>(n), Clock::now()) + half);
            d.queue.push_back(Chunk{release, std::string(buffer, static_cast<std::size_t>(n)), 0});
            d.queued += static_cast<std::size_t>(n);
            if (static_cast<std::size_t>(n) < sizeof buffer) return;
        } else if (n == 0) {
            d.eof_read = true;
            d.queue.push_back(Chunk{release, std::string(), 0});
        } else {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            link.dead = true;  // reset: drop the link at once, as a cut line would
            return;
        }
    }
}

// Writes every chunk that is due; stops at the first that is not, or when the socket is full.
void push(Direction& d, Clock::time_point now, Link& link) {
    while (!d.queue.empty() && d.queue.front().release <= now) {
        Chunk& c = d.queue.front();
        if (c.bytes.empty()) {
            ::shutdown(d.to, SHUT_WR);
            d.eof_sent = true;
            d.queue.pop_front();
            continue;
        }
        const ssize_t n = ::send(d.to, c.bytes.data() + c.sent, c.bytes.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            link.dead = true;
            return;
        }
        c.sent += static_cast<std::size_t>(n);
        if (c.sent < c.bytes.size()) return;
        d.queued -= c.bytes.size();
        d.queue.pop_front();
    }
}

bool due_and_blocked(const Direction& d, Clock::time_point now) {
    return !d.queue.empty() && d.queue.front().release <= now && !d.queue.front().bytes.empty();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s LISTEN_PORT UPSTREAM_HOST UPSTREAM_PORT RTT_MS [RATE_MBIT]\n", argv[0]);
        return 2;
    }
    Line line_up, line_down;
    if (argc == 6) line_up.bytes_per_s = line_down.bytes_per_s = std::atof(argv[5]) * 1e6 / 8;
    const int listen_port = std::atoi(argv[1]);
    const double rtt_ms = std::atof(argv[4]);
    const auto half =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(rtt_ms / 2));
    const auto rtt = half + half;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(argv[2], argv[3], &hints, &found) != 0 || !found) {
        std::fprintf(stderr, "latency_proxy: cannot resolve %s:%s\n", argv[2], argv[3]);
        return 1;
    }
    sockaddr_storage upstream_addr{};
    std::memcpy(&upstream_addr, found->ai_addr, found->ai_addrlen);
    const socklen_t upstream_len = found->ai_addrlen;
    ::freeaddrinfo(found);

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(listen_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 128) != 0) {
        std::fprintf(stderr, "latency_proxy: cannot listen on 127.0.0.1:%d: %s\n", listen_port, std::strerror(errno));
        return 1;
    }
    socklen_t alen = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &alen);
    set_nonblocking(listener);
    ::signal(SIGTERM, on_signal);
    ::signal(SIGINT, on_signal);
    ::signal(SIGPIPE, SIG_IGN);
    std::printf("listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    std::vector<std::unique_ptr<Link>> links;
    std::vector<pollfd> fds;
    while (!g_stop) {
        Clock::time_point now = Clock::now();
        // Flush what is due, and find the next release time.
        Clock::time_point next = Clock::time_point::max();
        for (auto& l : links) {
            push(l->up, now, *l);
            push(l->down, now, *l);
            for (const Direction* d : {&l->up, &l->down})
                if (!d->queue.empty() && d->queue.front().release > now && d->queue.front().release < next)
                    next = d->queue.front().release;
            if ((l->up.eof_sent && l->down.eof_sent) || l->dead) {
                ::close(l->client);
                ::close(l->upstream);
                l.reset();
            }
        }
        std::erase_if(links, [](const auto& l) { return !l; });

        fds.clear();
        fds.push_back(pollfd{listener, POLLIN, 0});
        for (auto& l : links) {
            short c = 0, u = 0;
            if (!l->up.eof_read && l->up.queued < QUEUE_CAP) c |= POLLIN;
            if (!l->down.eof_read && l->down.queued < QUEUE_CAP) u |= POLLIN;
            if (due_and_blocked(l->up, now)) u |= POLLOUT;
            if (due_and_blocked(l->down, now)) c |= POLLOUT;
            // A negative descriptor is skipped: a hung-up socket with nothing asked of it
            // would otherwise wake the loop at once, again and again.
            fds.push_back(pollfd{c ? l->client : -1, c, 0});
            fds.push_back(pollfd{u ? l->upstream : -1, u, 0});
        }
        timespec wait{1, 0};
        if (next != Clock::time_point::max()) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count();
            wait.tv_sec = static_cast<time_t>(ns / 1000000000);
            wait.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        if (::ppoll(fds.data(), fds.size(), &wait, nullptr) < 0 && errno != EINTR) break;
        now = Clock::now();

        for (std::size_t i = 0; i < links.size(); ++i) {
            Link& l = *links[i];
            const short ce = fds[1 + 2 * i].revents, ue = fds[2 + 2 * i].revents;
            // A connection sends nothing before its handshake round trip is over.
            if (ce & (POLLIN | POLLHUP | POLLERR)) pull(l.up, std::max(now, l.open_at) + half, half, line_up, l);
            if (ue & (POLLIN | POLLHUP | POLLERR)) pull(l.down, now + half, half, line_down, l);
        }
        if (fds[0].revents & POLLIN) {
            for (;;) {
                const int c = ::accept(listener, nullptr, nullptr);
                if (c < 0) break;
                const int u = connect_upstream(upstream_addr, upstream_len);
                if (u < 0) {
                    ::close(c);
                    continue;
                }
                set_nodelay(c);
                set_nonblocking(c);
                auto l = std::make_unique<Link>();
                l->client = c;
                l->upstream = u;
                l->open_at = now + rtt;
                l->up.from = c;
                l->up.to = u;
                l->down.from = u;
                l->down.to = c;
                links.push_back(std::move(l));
            }
        }
    }
    for (auto& l : links) {
        ::close(l->client);
        ::close(l->upstream);
    }
    ::close(listener);
    std::printf("carried %llu bytes up, %llu bytes down\n", line_up.carried, line_down.carried);
    return 0;
}
