#pragma once
// Several transfers at once on libcurl's multi interface, with a client's rules.

#include "update/net/http_types.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace k9 {

class HttpClient;

// Several transfers at once on libcurl's multi interface, with the rules of the client it is
// made from (identity, TLS, redirects, cookies shared with it, decoding, error texts): HTTP/2
// streams on one connection where the server offers it over TLS, kept-alive HTTP/1.1
// connections otherwise. Up to `max_connections` transfers run at once, one per connection;
// once the server has answered over HTTP/2, up to `max_streams` (libcurl keeps each
// connection within the server's own stream limit). Plain http:// never waits for a
// connection to show whether it multiplexes. The pool drives the client's own connections
// (the one its last fetch left open serves the first transfer): the client is not used while
// a pool of it lives. Used from one thread; only wakeup() may be called from another.
class TransferPool {
public:
    struct Request {
        std::string url;
        double timeout_s = 120;            // connect, and each wait for data once the request is out
        std::vector<std::string> headers;  // extra request headers ("Range: bytes=N-")
        bool identity = false;             // no content coding: byte ranges then mean stored bytes
        HeadersFn on_headers;  // headers of the final response (not 400..599)
        ChunkFn on_chunk;      // false stops the transfer; a throw fails it
    };
    struct Outcome {
        bool complete = false;     // the whole body arrived
        bool stopped = false;      // on_chunk asked to stop
        bool network_cut = false;  // reset, short body, below the speed floor: worth another try
        bool timed_out = false;    // nothing came within the wait (connect or data): a silent server
        long status = 0;           // final status when one arrived
        std::string error;         // names the URL and the cause, when neither complete nor stopped
        int http_major = 0;        // 1 or 2: the protocol of the answer (0 when none came)
        long new_connections = 0;  // connections opened for it (0: an open one served it)
    };
    using DoneFn = std::function<void(const Outcome&)>;

    TransferPool(HttpClient& client, std::size_t max_connections, std::size_t max_streams = 0);
    ~TransferPool();
    TransferPool(const TransferPool&) = delete;
    TransferPool& operator=(const TransferPool&) = delete;

    std::size_t in_flight() const;
    // Transfers that may start now: up to `max_connections` in flight, or `max_streams` once
    // the server has answered over HTTP/2.
    std::size_t free_slots() const;
    // The transfers will go to `url`'s server. When the client's latest answer came from it
    // over HTTP/2, the connection it left open carries streams from the first transfer on,
    // rather than one transfer per connection until an answer shows it multiplexes.
    void expect_server(const std::string& url);
    // Starts a transfer in a free slot; throws when none is free.
    void start(Request request, DoneFn on_done);
    // Drives the transfers for at most `slice_s` seconds; callbacks run on this thread.
    void run(double slice_s);
    // Ends every transfer without calling its DoneFn.
    void abort_all();
    // Ends a run() slice early; any thread.
    void wakeup();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace k9
