// Upload to object storage: kelmora9-publish upload against `aws s3 sync` (awscli) in the same
// run, each into a local S3-compatible server of its own (moto's, tests/support/s3_server.py,
// checking signatures; one each, since moto slows as it fills), through a counting relay that
// tells the bytes each client sends.
//
//   bench_upload [--files N] [--data DIR] [--keep-data]
//
// A client folder of 2,000 files of 1-64 KiB (a fixed seed) is published as 1.5 by the real
// kelmora9-publish, uploaded by both, then 5 % of the files get new content, 1.6 is published
// over it (--previous) and both upload again. Printed: the time and the bytes sent of each
// run, the ratio of the first upload's times (target <= 1.0), and for the second the bytes
// sent against the bytes of the objects that changed (target <= 1.1).

#include "bench_support.h"
#include "object_store.h"
#include "release_objects.h"
#include "store_publish.h"

#include <atomic>
#include <iostream>
#include <map>
#include <set>

using namespace k9;
using namespace k9::bench;

namespace {

// All three values go to each server on its command line, and the clients and changed_bytes use
// the same ones. They must agree everywhere, since the servers check signatures and every URL
// names this bucket.
const char* const KEY_ID = "AKIAK9BENCHUPLOAD001";
const char* const SECRET = "k9-bench-secret";
const char* const BUCKET = "k9-bench";

// A TCP relay on 127.0.0.1 in front of `target_port` that counts the bytes clients send.
class CountingRelay {
public:
    explicit CountingRelay(int target_port) : target_(target_port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Zero-initialised, so sin_port is 0 and the kernel picks a free port. getsockname then
        // overwrites addr with the real one, which port() hands out.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 128) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("relay: cannot listen");
        port_ = ntohs(addr.sin_port);
        // The detached threads keep `this` and accept_loop has no exit, so the object has to stay
        // at one address while connections run. That is why Store holds it by pointer.
        std::thread([this] { accept_loop(); }).detach();
    }
    int port() const { return port_; }
    std::uint64_t sent() const { return sent_; }

private:
    void accept_loop() {
        for (;;) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(target_));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // With no server connection there is nobody to relay to: both sockets are closed here,
            // because no pump exists yet to do it, and the loop goes on accepting.
            if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            // Shared by the two pumps of a connection, which are detached and outlive this loop
            // iteration. It tells them which one finishes last.
            auto done = std::make_shared<std::atomic<int>>(0);
            // Only the client-to-server direction gets the counter. The pump for the answers is
            // passed nullptr, so downloaded bytes stay out of sent().
            std::thread([this, client, server, done] { pump(client, server, &sent_, done); }).detach();
            std::thread([this, client, server, done] { pump(server, client, nullptr, done); }).detach();
        }
    }
    // Copies one direction until the sender ends or a call fails. The end is passed on as a
    // half-close, so an answer still under way in the other direction can finish. The sockets are
    // closed by whichever pump ends second: closing earlier would free descriptors the other still
    // uses, and a new connection could be given the same numbers.
    static void pump(int from, int to, std::atomic<std::uint64_t>* count, std::shared_ptr<std::atomic<int>> done) {
        std::vector<char> buf(256 * 1024);
        for (;;) {
            const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            // Counted before forwarding, so whatever the server has answered is already in the
            // total when the client exits. These are raw stream bytes: request lines, headers and
            // signatures count along with the file contents.
            if (count) *count += static_cast<std::uint64_t>(n);
            ssize_t off = 0;
            while (off < n) {
                // send may take only part of the buffer: of 100 bytes it might take 60, then off
                // is 60 and the next round offers the remaining 40.
                const ssize_t w = ::send(to, buf.data() + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
                if (w <= 0) break;
                off += w;
            }
            if (off < n) break;
        }
        ::shutdown(to, SHUT_WR);
        ::shutdown(from, SHUT_RD);
        if (++*done == 2) {
            ::close(from);
            ::close(to);
        }
    }

    int target_;
    int listener_ = -1;
    int port_ = 0;
    // Atomic because the pumps of parallel connections add to it while the main thread reads it.
    std::atomic<std::uint64_t> sent_{0};
};

// Walks PATH in order and returns the first executable match as a full path, or an empty string if
// there is none. Empty entries are skipped: "/a::/b" tries /a, then /b. The full path matters for
// python3, as execl does no PATH search.
std::string on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string dir = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    }
    return {};
}

struct Run {
    double seconds = 0;
    std::uint64_t bytes = 0;
};

std::string mib(double bytes) {
    char s[32];
    std::snprintf(s, sizeof s, "%.2f MiB", bytes / 1048576.0);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int files = 2000;
    fs::path data;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but comes last fails the i + 1 test and falls through to
        // the usage message, with exit status 2.
        if (a == "--files" && i + 1 < argc) files = std::atoi(argv[++i]);
        else if (a == "--data" && i + 1 < argc) data = argv[++i];
        else if (a == "--keep-data") keep = true;
        else {
            std::cerr << "usage: bench_upload [--files N] [--data DIR] [--keep-data]\n";
            return 2;
        }
    }
    const std::string aws = on_path("aws"), python = on_path("python3");
    if (aws.empty()) {
        std::cerr << "bench_upload: awscli (aws) is not installed: there is nothing to compare with\n";
        return 1;
    }
    if (python.empty()) {
        std::cerr << "bench_upload: python3 is not installed\n";
        return 1;
    }
    if (data.empty()) data = fs::temp_directory_path() / ("k9-bench-upload-" + std::to_string(::getpid()));
    // Whatever the folder held is deleted first. A leftover port file would look like a server
    // that is already up, and a leftover release would make the first publish run with --previous.
    fs::remove_all(data);
    fs::create_directories(data);
    const fs::path client = data / "client", out = data / "release";
    const fs::path publisher = own_folder() / "kelmora9-publish";

    // The releases.
    for (int i = 0; i < files; ++i) {
        const fs::path f = client / ("data" + std::to_string(i % 50)) / ("file" + std::to_string(i) + ".dat");
        fs::create_directories(f.parent_path());
        // Sizes run from 1024 to 65535 bytes and depend only on i: file 1 gets 1024 + 7919 = 8943,
        // file 9 gets 1024 + 71271 % 64512 = 7783.
        std::ofstream(f, std::ios::binary) << make_content(1024 + (static_cast<std::size_t>(i) * 7919) % (63 * 1024), i);
    }
    // Publishes the client folder into `out`. The first call finds no patch list there and makes a
    // full release; the second finds one and names the same folder as both --previous and --out.
    auto publish = [&](const std::string& version) {
        std::vector<std::string> args{publisher.string(), "--client", client.string(), "--version", version, "--out", out.string()};
        if (fs::exists(out / "Kelmora9patcherlist/patchlist.json")) {
            args.push_back("--previous");
            args.push_back(out.string());
        }
        const CommandResult r = run_command(args, data / "publish.log");
        if (r.status != 0) throw std::runtime_error("kelmora9-publish failed; see " + (data / "publish.log").string());
    };
    publish("1.5");

    // A store for each client, so that neither runs into a store the other has filled (moto
    // slows as it holds more), each behind its own counting relay.
    struct Store {
        pid_t pid = -1;
        int port = 0;
        std::unique_ptr<CountingRelay> relay;
        std::string endpoint;
    };
    auto start_store = [&](const std::string& name) {
        Store st;
        const fs::path port_file = data / (name + "-port");
        st.pid = ::fork();
        if (st.pid == 0) {
            const int fd = ::open((data / (name + ".log")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::dup2(fd, STDOUT_FILENO);
                ::dup2(fd, STDERR_FILENO);
            }
            const std::string script = std::string(K9_SOURCE_DIR) + "/tests/support/s3_server.py";
            ::execl(python.c_str(), python.c_str(), script.c_str(), port_file.c_str(), KEY_ID, SECRET, BUCKET, nullptr);
            ::_exit(127);
        }
        // The port file is the server's sign that it is up. It is polled every 20 ms for at most
        // 60 seconds, and the relay is created only afterwards because it needs the port number
        // inside.
        const double wait_end = now_s() + 60;
        while (!fs::exists(port_file) && now_s() < wait_end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!fs::exists(port_file)) {
            ::kill(st.pid, SIGKILL);
            throw std::runtime_error("the S3 server did not start (moto missing?); see " + (data / (name + ".log")).string());
        }
        st.port = std::stoi(read_file(port_file));
        st.relay = std::make_unique<CountingRelay>(st.port);
        // The clients are given the relay's port, not the server's, otherwise their bytes would go
        // uncounted.
        st.endpoint = "http://127.0.0.1:" + std::to_string(st.relay->port());
        return st;
    };
    // Both servers are up before anything is timed, so their start is in neither result. The aws
    // command takes its keys and region from the variables set next.
    Store mine = start_store("store-upload"), other = start_store("store-sync");
    ::setenv("AWS_ACCESS_KEY_ID", KEY_ID, 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", SECRET, 1);
    ::setenv("AWS_DEFAULT_REGION", "us-east-1", 1);

    auto ours = [&] {
        // The relay counts from its start, so one run's bytes are the difference of two readings.
        // The second upload would otherwise include the first.
        const std::uint64_t before = mine.relay->sent();
        const CommandResult r = run_command({publisher.string(), "upload", "--out", out.string(), "--to",
                                             std::string("s3://") + BUCKET + "/game", "--endpoint", mine.endpoint},
                                            data / "upload.log");
        if (r.status != 0) throw std::runtime_error("upload failed; see " + (data / "upload.log").string());
        return Run{r.seconds, mine.relay->sent() - before};
    };
    auto theirs = [&] {
        const std::uint64_t before = other.relay->sent();
        const CommandResult r = run_command({aws, "--endpoint-url", other.endpoint, "s3", "sync", "--only-show-errors",
                                             out.string(), std::string("s3://") + BUCKET + "/game"},
                                            data / "sync.log");
        if (r.status != 0) throw std::runtime_error("aws s3 sync failed; see " + (data / "sync.log").string());
        return Run{r.seconds, other.relay->sent() - before};
    };
    // The bytes of the objects of the release at `out` that the upload's bucket lacks or holds otherwise.
    auto changed_bytes = [&](std::size_t& count) {
        publish::AwsCredentials c{KEY_ID, SECRET, "", "the bench"};
        publish::StoreOptions o;
        // Goes straight to the server's own port, so this listing adds nothing to the relay's
        // count.
        o.endpoint = "http://127.0.0.1:" + std::to_string(mine.port);
        o.region = "us-east-1";
        publish::ObjectStore store(publish::parse_s3_url(std::string("s3://") + BUCKET + "/game"), c, o);
        const auto there = store.list();
        std::uint64_t bytes = 0;
        count = 0;
        for (const auto& obj : publish::release_objects(out)) {
            const fs::path f = out / obj.rel;
            const auto found = there.find(obj.rel);
            // An immutable object counts only when its name is absent. For others the size is
            // compared first, and the ETag is computed only when the sizes match, which spares
            // reading many files.
            if (found == there.end() ||
                (!obj.immutable && (found->second.size != fs::file_size(f) || found->second.etag != publish::expected_etag(f)))) {
                bytes += fs::file_size(f);
                ++count;
            }
        }
        return bytes;
    };

    std::size_t objects = publish::release_objects(out).size(), first_count = 0;
    const std::uint64_t release_bytes = changed_bytes(first_count);
    std::cout << "load before: " << load_average() << "\n";
    // The uploads run one after the other, so the two clients do not compete for the machine while
    // being timed.
    const Run a1 = ours();
    const Run b1 = theirs();

    // 5 % of the files change; 1.6 is published over 1.5.
    for (int i = 0; i < files; i += 20) {
        const fs::path f = client / ("data" + std::to_string(i % 50)) / ("file" + std::to_string(i) + ".dat");
        // The size formula is the same as before and only the seed differs, so a changed file
        // keeps its length and cannot be told apart by size.
        std::ofstream(f, std::ios::binary | std::ios::trunc) << make_content(1024 + (static_cast<std::size_t>(i) * 7919) % (63 * 1024), 100000 + i);
    }
    publish("1.6");
    std::size_t changed = 0;
    const std::uint64_t changed_total = changed_bytes(changed);
    const Run a2 = ours();
    const Run b2 = theirs();
    std::cout << "load after: " << load_average() << "\n";

    char line[400];
    std::printf("release 1.5: %d files, %zu objects, %s\n", files, objects, mib(double(release_bytes)).c_str());
    std::printf("%-34s %10s %14s %10s %14s\n", "", "upload", "sent", "aws sync", "sent");
    std::snprintf(line, sizeof line, "%-34s %9.2fs %14s %9.2fs %14s", "first upload (whole release)", a1.seconds,
                  mib(double(a1.bytes)).c_str(), b1.seconds, mib(double(b1.bytes)).c_str());
    std::puts(line);
    std::snprintf(line, sizeof line, "%-34s %9.2fs %14s %9.2fs %14s", "second upload (5 % of files changed)", a2.seconds,
                  mib(double(a2.bytes)).c_str(), b2.seconds, mib(double(b2.bytes)).c_str());
    std::puts(line);
    // A ratio below 1 means the upload was faster: 2.0 s against 2.5 s prints 0.80. Targets are
    // only printed; missing one does not alter the exit status.
    std::printf("first upload, time: upload / aws s3 sync = %.2f (target <= 1.0)\n", a1.seconds / b1.seconds);
    std::printf("second upload: %zu objects changed, %s; sent by upload / changed = %.3f (target <= 1.1); "
                "by aws s3 sync / changed = %.3f\n",
                changed, mib(double(changed_total)).c_str(), double(a2.bytes) / double(changed_total),
                double(b2.bytes) / double(changed_total));

    // The servers are stopped and waited for before the folder goes, since their logs are open in
    // it.
    for (const Store* st : {&mine, &other}) {
        ::kill(st->pid, SIGTERM);
        ::waitpid(st->pid, nullptr, 0);
    }
    if (!keep) fs::remove_all(data);
    return 0;
}
