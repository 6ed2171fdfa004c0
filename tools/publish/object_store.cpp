/*
 * Talks to an S3-compatible object store through libcurl's multi interface: it finds the
 * credentials and region, builds SigV4-signed requests and lists, reads and deletes objects below
 * a bucket prefix. submit() just queues a request. run() does the work on the calling thread: it
 * moves transfers from the waiting queue into the running map, drives them, puts failed ones back
 * after a pause and hands the final answer to the request's callback. perform() wraps the two for
 * a single request, and list(), get() and delete_objects() are built on it. Unwelcome answers go
 * to fail(), which turns them into a PublishError whose exit code tells the cause.
 */
#include "object_store.h"

#include "files.h"
#include "update/net/url_path.h"
#include "update/sha256.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace k9::publish {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ATTEMPTS = 4;                  // a request, and three more tries of a network or 5xx failure
constexpr long CONNECT_TIMEOUT_S = 15;
constexpr long STALL_LIMIT_S = 60;           // an upload or answer that moves no byte this long fails
constexpr std::size_t DELETE_BATCH = 1000;   // DeleteObjects takes at most this many names
const char* const EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A string of nothing but blanks must return early: with b at npos, substr would throw
// std::out_of_range.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// from 0x80 up become where char is signed.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A variable that is set but empty counts as unset, so callers test one pointer and go on to their
// next source.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// Works in one pass and does not look again at what it wrote, so "&amp;lt;" becomes "&lt;" and not
// "<". Text that is no known entity is kept as it stands.
std::string xml_unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        const auto end = s.find(';', i);
        // An ampersand with no semicolon anywhere after it is plain text.
        if (end == std::string::npos) {
            out += s[i];
            continue;
        }
        const std::string ent = s.substr(i + 1, end - i - 1);
        if (ent == "amp") out += '&';
        else if (ent == "lt") out += '<';
        else if (ent == "gt") out += '>';
        else if (ent == "quot") out += '"';
        else if (ent == "apos") out += '\'';
        else if (ent.size() > 1 && ent[0] == '#') {
            // A numeric reference is turned into UTF-8 bytes. "&#xE9;" gives cp 233, which is
            // below 0x800, so two bytes come out: 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
            const unsigned long cp = ent[1] == 'x' ? std::strtoul(ent.c_str() + 2, nullptr, 16)
                                                   : std::strtoul(ent.c_str() + 1, nullptr, 10);
            if (cp < 0x80) {
                out += static_cast<char>(cp);
            } else if (cp < 0x800) {
                out += static_cast<char>(0xC0 | (cp >> 6));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                out += static_cast<char>(0xE0 | (cp >> 12));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                out += static_cast<char>(0xF0 | (cp >> 18));
                out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            }
        } else {
            out += '&' + ent + ';';
        }
        // Stops on the semicolon; the loop's ++i then steps past it.
        i = end;
    }
    return out;
}

// Escapes character by character into a new string, so the ampersand of an inserted entity is not
// escaped a second time.
std::string xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

// Brings entity tags from headers and from listings to one form, so that they compare equal: "
// \"9B2C\"\r\n" becomes "9b2c". Quotes are removed only as a pair around the whole value, so
// W/"ab" keeps them and becomes w/"ab".
std::string unquote(std::string etag) {
    etag = trim(etag);
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    return lower(etag);
}

std::string sha256_hex_of(const std::string& bytes) {
    Sha256 h;
    h.update(bytes.data(), bytes.size());
    return h.hex_final();
}

// Returns the raw digest bytes, not hex, because the Content-MD5 header wants the base64 of those
// bytes.
std::string md5_of(const std::string& bytes) {
    unsigned char digest[16];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), len);
}

// Sections of an INI file (the shared credentials and config files): section -> key -> value.
std::map<std::string, std::map<std::string, std::string>> read_ini(const fs::path& file) {
    std::map<std::string, std::map<std::string, std::string>> out;
    // A file that cannot be opened yields no lines, so the caller gets an empty map and no error.
    std::ifstream in(file);
    std::string line, section;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = trim(line.substr(1, line.size() - 2));
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Splits at the first "=" alone, so a value may hold more of them, as base64 text does.
        // Keys are lowercased but section names are not. A repeated key keeps its last value, and
        // keys above the first section header land in section "".
        out[section][lower(trim(line.substr(0, eq)))] = trim(line.substr(eq + 1));
    }
    return out;
}

// Gives an empty path when HOME is unset; callers must test for that before they use it.
fs::path home_file(const char* rel) {
    const char* home = env("HOME");
    return home ? fs::path(home) / rel : fs::path();
}

std::string profile_name() {
    const char* p = env("AWS_PROFILE");
    return p ? p : "default";
}

bool is_ip_or_localhost(const std::string& host) {
    if (host == "localhost" || (!host.empty() && host.front() == '[')) return true;
    return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

std::string base64_of(const std::string& bytes) {
    // Four characters for every three bytes begun: a 16-byte MD5 needs 4 * ((16 + 2) / 3) = 24.
    // EVP_EncodeBlock also writes a NUL after the text, which falls on the string's own
    // terminator, and leaves it out of the count it returns.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Reads two digits per byte, so "0aff" gives 0x0A 0xFF. An odd last digit is ignored, and a pair
// such as "zz" makes std::stoi throw std::invalid_argument.
std::string hex_to_bytes(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// A plain text search, not an XML parser: it finds the tag at any depth, but only when written
// without attributes. Values come back unescaped and in document order, so "<Key>a</Key><Key/>"
// gives "a" and "".
std::vector<std::string> xml_values(const std::string& xml, const std::string& tag) {
    std::vector<std::string> out;
    const std::string open = "<" + tag + ">", close = "</" + tag + ">", empty = "<" + tag + "/>";
    std::size_t pos = 0;
    for (;;) {
        const auto a = xml.find(open, pos);
        const auto e = xml.find(empty, pos);
        // The empty form is taken only when it comes before the next opening tag, which keeps the
        // values in document order.
        if (e != std::string::npos && (a == std::string::npos || e < a)) {
            out.emplace_back();
            pos = e + empty.size();
            continue;
        }
        if (a == std::string::npos) break;
        const auto b = xml.find(close, a + open.size());
        // An element cut off before its closing tag ends the search; the values found so far are
        // still returned.
        if (b == std::string::npos) break;
        out.push_back(xml_unescape(xml.substr(a + open.size(), b - a - open.size())));
        pos = b + close.size();
    }
    return out;
}

S3Location parse_s3_url(const std::string& url) {
    const std::string scheme = "s3://";
    if (url.compare(0, scheme.size(), scheme) != 0 || url.size() == scheme.size())
        throw PublishError(EXIT_USAGE, "--to " + in_quotes(url) + " is not s3://BUCKET[/PREFIX]");
    const std::string rest = url.substr(scheme.size());
    const auto slash = rest.find('/');
    S3Location loc;
    loc.bucket = rest.substr(0, slash);
    if (slash != std::string::npos) loc.prefix = rest.substr(slash + 1);
    while (!loc.prefix.empty() && loc.prefix.front() == '/') loc.prefix.erase(0, 1);
    while (loc.prefix.size() >= 2 && loc.prefix.substr(loc.prefix.size() - 2) == "//") loc.prefix.pop_back();
    // The closing slash lets other code join prefix and relative name directly, and keeps a
    // listing of "app/" from matching "apples/x".
    if (!loc.prefix.empty() && loc.prefix.back() != '/') loc.prefix += '/';
    // The name becomes part of a host name or a URL path without any encoding, so characters
    // outside this set are refused here.
    const bool bucket_ok = loc.bucket.size() >= 3 && loc.bucket.size() <= 63 &&
                           loc.bucket.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-_") == std::string::npos;
    if (!bucket_ok) throw PublishError(EXIT_USAGE, "--to " + in_quotes(url) + ": " + in_quotes(loc.bucket) + " is not a bucket name");
    return loc;
}

// The environment wins over the shared credentials file. Id, secret and session token are all
// taken from the same source, and that source is remembered because fail() names it when the store
// refuses the credentials.
AwsCredentials find_credentials() {
    AwsCredentials c;
    if (const char* id = env("AWS_ACCESS_KEY_ID")) {
        const char* secret = env("AWS_SECRET_ACCESS_KEY");
        // Half a pair in the environment is an error. Falling through to the file would quietly
        // use a different account from the one the operator set.
        if (!secret)
            throw PublishError(EXIT_STORE_DENIED, "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not");
        c.key_id = id;
        c.secret = secret;
        if (const char* token = env("AWS_SESSION_TOKEN")) c.session_token = token;
        c.source = "the environment";
        return c;
    }
    const char* named = env("AWS_SHARED_CREDENTIALS_FILE");
    const fs::path file = named ? fs::path(named) : home_file(".aws/credentials");
    const std::string profile = profile_name();
    std::error_code ec;
    if (!file.empty() && fs::is_regular_file(file, ec)) {
        const auto ini = read_ini(file);
        const auto section = ini.find(profile);
        if (section != ini.end()) {
            const auto& s = section->second;
            const auto id = s.find("aws_access_key_id"), secret = s.find("aws_secret_access_key");
            // An id or secret that is present but empty counts as missing; the session token is
            // optional.
            if (id != s.end() && secret != s.end() && !id->second.empty() && !secret->second.empty()) {
                c.key_id = id->second;
                c.secret = secret->second;
                if (const auto t = s.find("aws_session_token"); t != s.end()) c.session_token = t->second;
                c.source = "profile " + in_quotes(profile) + " of " + in_quotes(file);
                return c;
            }
        }
        throw PublishError(EXIT_STORE_DENIED, "no credentials: neither AWS_ACCESS_KEY_ID nor profile " + in_quotes(profile) +
                                                  " with a key in " + in_quotes(file));
    }
    // Reached when there is no credentials file. The path is empty if HOME and
    // AWS_SHARED_CREDENTIALS_FILE are both unset, and then the message shows the usual place.
    throw PublishError(EXIT_STORE_DENIED, "no credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or write "
                                          "profile " + in_quotes(profile) + " to " +
                                              (file.empty() ? std::string("~/.aws/credentials") : in_quotes(file)));
}

// Takes the first source that has a value: the argument, AWS_REGION, AWS_DEFAULT_REGION, the
// profile in the config file, and last a fixed default. The result goes into the SigV4 scope, so
// it has to match what the store expects.
std::string find_region(const std::optional<std::string>& given) {
    if (given && !given->empty()) return *given;
    if (const char* r = env("AWS_REGION")) return r;
    if (const char* r = env("AWS_DEFAULT_REGION")) return r;
    const char* named = env("AWS_CONFIG_FILE");
    const fs::path file = named ? fs::path(named) : home_file(".aws/config");
    std::error_code ec;
    if (!file.empty() && fs::is_regular_file(file, ec)) {
        const auto ini = read_ini(file);
        const std::string profile = profile_name();
        // The config file heads its sections "[profile NAME]", except for the default one. For
        // profile "ci" this tries "profile ci" first and then plain "ci".
        for (const std::string& section : {profile == "default" ? std::string("default") : "profile " + profile, profile}) {
            const auto s = ini.find(section);
            if (s == ini.end()) continue;
            if (const auto r = s->second.find("region"); r != s->second.end() && !r->second.empty()) return r->second;
        }
    }
    return "us-east-1";
}

// One request in the making: its easy handle, headers, body source and answer.
struct Transfer {
    StoreRequest request;
    ObjectStore::DoneFn done;
    // Counts the attempts that have failed so far; run() raises it when it weighs a retry.
    int attempt = 0;
    // run() leaves the transfer in the waiting queue until this time. The initial value is the
    // clock's epoch, so a first attempt may start at once.
    Clock::time_point not_before{};
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    int fd = -1;
    // Body bytes handed to libcurl in the current attempt, and so also the read position, counted
    // from the start of the body.
    std::uintmax_t sent = 0;
    std::string answer;
    std::string etag;
    // libcurl writes into this buffer and holds pointers to the Transfer itself, so the object
    // must stay at one address while its handle lives. That is why it is passed around in a
    // unique_ptr.
    char error[CURL_ERROR_SIZE] = {0};
    std::atomic<std::uintmax_t>* counter = nullptr;

    ~Transfer() { release(); }
    // May be called repeatedly, since each member is reset once freed. A handle that was added to
    // the multi handle must be removed from it before this runs.
    void release() {
        if (headers) curl_slist_free_all(headers);
        headers = nullptr;
        if (easy) curl_easy_cleanup(easy);
        easy = nullptr;
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // An empty file path means the body is the text. Otherwise the body is the stretch of `length`
    // bytes from `offset`, which need not be the whole file.
    std::uintmax_t body_size() const {
        return request.body.file.empty() ? request.body.text.size() : request.body.length;
    }
};

// State shared by all requests of one store. A transfer is owned by `waiting` or by `running`, or
// by a local of run() while it moves between them.
struct ObjectStore::Impl {
    S3Location location;
    AwsCredentials credentials;
    StoreOptions options;
    std::string base;      // scheme://host[:port] of every request
    bool bucket_in_path = true;
    std::string sigv4;     // "aws:amz:REGION:s3"
    CURLM* multi = nullptr;
    std::deque<std::unique_ptr<Transfer>> waiting;
    // Keyed by easy handle, because that is how libcurl names a finished transfer.
    std::map<CURL*, std::unique_ptr<Transfer>> running;
    // Atomic, so that progress can be read from another thread while run() adds to it.
    std::atomic<std::uintmax_t> sent{0};
    // Stays 0 until an answer arrives over HTTP/2 and is 2 from then on, which raises
    // in_flight_limit().
    int http_major = 0;

    // With bucket "dist" in the path, prefix "app/" and rel "a.txt", the path is
    // "/dist/app/a.txt". An empty rel addresses the bucket itself, as listing and bulk deletion
    // need.
    std::string url_for(const StoreRequest& r) const {
        std::string path = bucket_in_path ? "/" + location.bucket : std::string();
        if (!r.rel.empty()) path += "/" + encode_url_path(location.prefix + r.rel);
        if (path.empty()) path = "/";
        // Names and values encoded and in order: the query as SigV4 wants it canonical.
        std::vector<std::pair<std::string, std::string>> q;
        for (const auto& [k, v] : r.query) q.emplace_back(encode_url_component(k), encode_url_component(v));
        std::sort(q.begin(), q.end());
        std::string query;
        // A name without a value still gets its "=", so "delete" goes out as "?delete=", the form
        // SigV4 signs.
        for (const auto& [k, v] : q) query += (query.empty() ? "?" : "&") + k + "=" + v;
        return base + path + query;
    }

    // libcurl may deliver an answer in many pieces, so they are appended. Returning any count
    // other than the one given would make it fail the transfer.
    static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        t->answer.append(data, size * n);
        return size * n;
    }
    // Gets one header line per call, without a terminating NUL. The name is compared in lower case
    // because HTTP/2 sends it that way while HTTP/1 servers often write "ETag". The status line
    // has no colon before its text and is passed over.
    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const std::string line(data, size * n);
        const auto colon = line.find(':');
        if (colon != std::string::npos && lower(line.substr(0, colon)) == "etag") t->etag = unquote(line.substr(colon + 1));
        return size * n;
    }
    static std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const std::uintmax_t total = t->body_size();
        // Capped at what is left of the body, so a request for one part of a file does not run on
        // into the next part.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uintmax_t>(size * n, total - t->sent));
        // Zero tells libcurl that the body is complete.
        if (want == 0) return 0;
        std::size_t got = want;
        if (t->request.body.file.empty()) {
            std::memcpy(buffer, t->request.body.text.data() + t->sent, want);
        } else {
            // Reads at an explicit position, so `sent` is the one record of progress and a rewind
            // needs no seek on the descriptor.
            const ssize_t r = ::pread(t->fd, buffer, want, static_cast<off_t>(t->request.body.offset + t->sent));
            // A read error or a file that ends too early aborts the transfer. Returning 0 here
            // would look like a regular end of the body.
            if (r <= 0) return CURL_READFUNC_ABORT;
            got = static_cast<std::size_t>(r);
        }
        t->sent += got;
        if (t->counter) *t->counter += got;
        return got;
    }
    // libcurl calls this to rewind the body when it has to send it again, for example after a
    // reused connection turned out to be closed.
    static int on_seek(void* user, curl_off_t offset, int origin) {
        auto* t = static_cast<Transfer*>(user);
        if (origin != SEEK_SET || offset < 0 || static_cast<std::uintmax_t>(offset) > t->body_size())
            return CURL_SEEKFUNC_CANTSEEK;
        // Bytes to be sent again are taken off the shared counter; the minimum keeps the unsigned
        // value from wrapping below zero.
        if (t->counter) *t->counter -= std::min<std::uintmax_t>(t->sent, *t->counter);
        t->sent = static_cast<std::uintmax_t>(offset);
        return CURL_SEEKFUNC_OK;
    }

    // A fresh easy handle for the transfer's next attempt. False (with `error` set) when the
    // body's file cannot be opened.
    bool prepare(Transfer& t) {
        // A retry starts from nothing: the handle, the header list, the file descriptor and the
        // partial answer of the attempt before must not carry over.
        t.release();
        t.sent = 0;
        t.answer.clear();
        t.etag.clear();
        t.error[0] = 0;
        t.counter = &sent;
        const StoreRequest& r = t.request;
        if (!r.body.file.empty()) {
            t.fd = ::open(r.body.file.c_str(), O_RDONLY | O_CLOEXEC);
            if (t.fd < 0) {
                std::snprintf(t.error, sizeof t.error, "cannot read %s: %s", in_quotes(r.body.file).c_str(),
                              error_text(errno).c_str());
                return false;
            }
        }
        t.easy = curl_easy_init();
        if (!t.easy) {
            std::snprintf(t.error, sizeof t.error, "libcurl cannot make a request");
            return false;
        }
        CURL* e = t.easy;
        const std::string url = url_for(r);
        // libcurl copies string options, so a local string will do here. The header list, the
        // error buffer and the callback data are not copied and therefore live in the Transfer.
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
        // Together with the next option this fails a transfer that stays below 1 byte per second
        // for STALL_LIMIT_S. No limit is set on the total time, so a large upload may take as long
        // as it keeps moving.
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, STALL_LIMIT_S);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        // Over TLS a new transfer waits for a connection in the making to show whether it
        // multiplexes; plain http:// never does, so it would only wait.
        if (url.compare(0, 8, "https://") == 0) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(e, CURLOPT_USERAGENT, "kelmora9-publish");
        // With this option libcurl signs the request itself and takes the key id and secret from
        // the user name and password set below.
        curl_easy_setopt(e, CURLOPT_AWS_SIGV4, sigv4.c_str());
        curl_easy_setopt(e, CURLOPT_USERNAME, credentials.key_id.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, credentials.secret.c_str());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_write);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        // A private CA of the store (MinIO, Ceph on the operator's own hosts), as the AWS tools take it.
        if (const char* ca = env("AWS_CA_BUNDLE")) curl_easy_setopt(e, CURLOPT_CAINFO, ca);

        const std::uintmax_t size = t.body_size();
        // The hash the caller gave comes first. Without one, a text body is hashed here, while a
        // file goes out as "UNSIGNED-PAYLOAD", which spares reading it once more just to hash it.
        std::string payload = r.body.sha256_hex;
        if (payload.empty()) payload = r.body.file.empty() ? sha256_hex_of(r.body.text) : "UNSIGNED-PAYLOAD";
        if (size == 0) payload = EMPTY_SHA256;
        for (const auto& h : r.headers) t.headers = curl_slist_append(t.headers, h.c_str());
        t.headers = curl_slist_append(t.headers, ("x-amz-content-sha256: " + payload).c_str());
        // Temporary credentials are accepted only together with their token. It has to be in the
        // header list so that the signature covers it.
        if (!credentials.session_token.empty())
            t.headers = curl_slist_append(t.headers, ("x-amz-security-token: " + credentials.session_token).c_str());
        // No "Expect:" to switch off the wait for "100 Continue": libcurl would sign the empty header
        // it then does not send.
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

        if (r.method == "PUT") {
            curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
            // A known size lets libcurl send Content-Length instead of a chunked body.
            curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        } else if (r.method == "POST") {
            // No POSTFIELDS are set, so libcurl fetches the body through on_read, as it does for
            // PUT.
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        } else if (r.method != "GET") {
            // Any other method, such as DELETE, is sent by name and without a body. GET is
            // libcurl's default and needs no option.
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }
        if (r.method == "PUT" || r.method == "POST") {
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &Impl::on_read);
            curl_easy_setopt(e, CURLOPT_READDATA, &t);
            curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Impl::on_seek);
            curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
        }
        return true;
    }

    // Asks the easy handle for details, so it must run before release(). It also moves the answer
    // out of the transfer.
    StoreResponse response_of(Transfer& t, CURLcode code) {
        StoreResponse out;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &out.status);
        long version = 0;
        curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
        out.http_major = version == CURL_HTTP_VERSION_2_0 ? 2 : (out.status ? 1 : 0);
        if (out.http_major == 2) http_major = 2;
        out.body = std::move(t.answer);
        out.etag = t.etag;
        if (code != CURLE_OK) {
            // The error buffer usually says more than the general text for the code, but libcurl
            // may leave it empty.
            out.transport = t.error[0] ? std::string(t.error) : curl_easy_strerror(code);
            // Separates failing to reach the store from failing in the middle of an exchange;
            // fail() picks the exit code by it. A stalled transfer also ends in
            // CURLE_OPERATION_TIMEDOUT and so counts as unreachable.
            out.unreachable = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                              code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_OPERATION_TIMEDOUT ||
                              code == CURLE_SSL_CONNECT_ERROR || code == CURLE_PEER_FAILED_VERIFICATION ||
                              code == CURLE_GOT_NOTHING || code == CURLE_UNSUPPORTED_PROTOCOL;
            // A status may have arrived before the connection broke. It is dropped, because
            // worth_retry() and fail() take status 0 as the sign of a transport failure.
            out.status = 0;
        }
        return out;
    }

    // 429 is the HTTP answer for too many requests, which a pause can cure. Other 4xx answers
    // would come back the same, so they go to the callback at once.
    static bool worth_retry(const StoreResponse& r) {
        return r.status == 0 || r.status == 429 || r.status >= 500;
    }

    // HTTP/2 carries several requests on one connection. With 8 connections, 8 transfers run at
    // first and 32 once an HTTP/2 answer has been seen. A setting of 0 counts as 1.
    std::size_t in_flight_limit() const {
        const std::size_t c = std::max(1u, options.connections);
        return http_major == 2 ? c * 4 : c;
    }
};

ObjectStore::ObjectStore(S3Location location, AwsCredentials credentials, StoreOptions options)
    : location_(std::move(location)), impl_(std::make_unique<Impl>()) {
    static std::once_flag curl_once;
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // Copies the member, because the parameter of the same meaning has already been moved from.
    impl_->location = location_;
    impl_->credentials = std::move(credentials);
    impl_->options = std::move(options);
    std::string endpoint = impl_->options.endpoint;
    if (endpoint.empty()) endpoint = "https://s3." + impl_->options.region + ".amazonaws.com";
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    const auto scheme_end = endpoint.find("://");
    if (scheme_end == std::string::npos || (endpoint.compare(0, scheme_end, "http") != 0 && endpoint.compare(0, scheme_end, "https") != 0))
        throw PublishError(EXIT_USAGE, "--endpoint " + in_quotes(endpoint) + " is not http(s)://HOST[:PORT]");
    const std::string authority = endpoint.substr(scheme_end + 3);
    // A path after the host is refused, since url_for() appends its own path to the base.
    if (authority.empty() || authority.find('/') != std::string::npos)
        throw PublishError(EXIT_USAGE, "--endpoint " + in_quotes(endpoint) + " is not http(s)://HOST[:PORT]");
    std::string host = authority;
    // Cuts off the port: "localhost:9000" becomes "localhost". An IPv6 literal has colons of its
    // own and is left whole; its leading bracket is all the next check needs.
    if (host.front() != '[') host = host.substr(0, host.find(':'));
    // A bucket name with a dot also goes into the path, because a wildcard certificate covers just
    // one label and "my.bucket.HOST" would fail verification.
    impl_->bucket_in_path = impl_->options.path_style || is_ip_or_localhost(host) || location_.bucket.find('.') != std::string::npos;
    impl_->base = impl_->bucket_in_path ? endpoint : endpoint.substr(0, scheme_end + 3) + location_.bucket + "." + authority;
    impl_->sigv4 = "aws:amz:" + impl_->options.region + ":s3";
    impl_->multi = curl_multi_init();
    curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    // in_flight_limit() may admit more transfers than there are connections; libcurl shares the
    // connections among them or makes them wait.
    curl_multi_setopt(impl_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(std::max(1u, impl_->options.connections)));
    curl_multi_setopt(impl_->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(std::max(1u, impl_->options.connections)));
}

ObjectStore::~ObjectStore() {
    // Handles must leave the multi handle before they are cleaned up, and the multi handle goes
    // last. Callbacks of requests still open are not called.
    for (auto& [easy, t] : impl_->running) curl_multi_remove_handle(impl_->multi, easy);
    impl_->running.clear();
    curl_multi_cleanup(impl_->multi);
}

// Sends nothing until run() is called. A callback may call this from within run(), which then
// picks up the new request before it returns.
void ObjectStore::submit(StoreRequest request, DoneFn done) {
    auto t = std::make_unique<Transfer>();
    t->request = std::move(request);
    t->done = std::move(done);
    impl_->waiting.push_back(std::move(t));
}

std::uintmax_t ObjectStore::bytes_sent() const { return impl_->sent; }
int ObjectStore::http_major() const { return impl_->http_major; }

// Returns when nothing is waiting or running, or when `stop` says so. Stopping drops every
// remaining transfer without calling its callback, so a caller that stops must not count on an
// answer for each request.
void ObjectStore::run(const std::function<bool()>& stop, const std::function<void()>& tick) {
    Impl& m = *impl_;
    auto last_tick = Clock::now();
    for (;;) {
        if (stop && stop()) {
            for (auto& [easy, t] : m.running) curl_multi_remove_handle(m.multi, easy);
            m.running.clear();
            m.waiting.clear();
            return;
        }
        // Start what may start: in order, skipping the ones that wait out a pause before a retry.
        const auto now = Clock::now();
        // Transfers start in queue order up to the limit; one still in its retry pause does not
        // hold up those behind it.
        for (auto it = m.waiting.begin(); it != m.waiting.end() && m.running.size() < m.in_flight_limit();) {
            if ((*it)->not_before > now) {
                ++it;
                continue;
            }
            std::unique_ptr<Transfer> t = std::move(*it);
            it = m.waiting.erase(it);
            // A body file that cannot be opened is reported at once and not retried.
            if (!m.prepare(*t)) {
                StoreResponse r;
                r.transport = t->error;
                // The callback is moved out and the transfer destroyed first, so its file and
                // memory are already free when the callback submits more work.
                auto done = std::move(t->done);
                t.reset();
                done(r);
                it = m.waiting.begin();  // the callback may have submitted more
                continue;
            }
            CURL* e = t->easy;
            curl_multi_add_handle(m.multi, e);
            m.running.emplace(e, std::move(t));
        }
        if (m.running.empty() && m.waiting.empty()) return;

        int still = 0;
        curl_multi_perform(m.multi, &still);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m.multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            // Handle and result are copied out before curl_multi_remove_handle, which makes the
            // message invalid.
            CURL* e = msg->easy_handle;
            const CURLcode code = msg->data.result;
            auto found = m.running.find(e);
            if (found == m.running.end()) continue;
            std::unique_ptr<Transfer> t = std::move(found->second);
            m.running.erase(found);
            curl_multi_remove_handle(m.multi, e);
            StoreResponse r = m.response_of(*t, code);
            t->release();
            // The counter rises only for failures worth a retry. The pauses are 200 << 1 = 400 ms,
            // then 800 and 1600; the fourth failure goes to the callback like any other answer.
            if (Impl::worth_retry(r) && ++t->attempt < ATTEMPTS) {
                t->not_before = Clock::now() + std::chrono::milliseconds(200 << t->attempt);
                m.waiting.push_back(std::move(t));
                continue;
            }
            auto done = std::move(t->done);
            t.reset();
            done(r);
        }
        // `tick` runs at most about ten times a second, however often the loop turns.
        if (tick && Clock::now() - last_tick > std::chrono::milliseconds(100)) {
            tick();
            last_tick = Clock::now();
        }
        if (!m.running.empty()) {
            // Wakes on network activity or after 100 ms, so `stop`, `tick` and ended retry pauses
            // are noticed even when the network is quiet.
            curl_multi_poll(m.multi, nullptr, 0, 100, nullptr);
        } else {
            // With only paused retries left there is no socket to wait on, and the short sleep
            // keeps the loop from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

// Waits for one request and returns its final answer; a failure comes back as status 0 or an error
// status, not as an exception. Its stop condition clears both queues, so it must not be called
// from a callback or while other submitted requests are still open.
StoreResponse ObjectStore::perform(const StoreRequest& request) {
    StoreResponse out;
    bool finished = false;
    submit(request, [&](const StoreResponse& r) {
        out = r;
        finished = true;
    });
    run([&] { return finished; }, {});
    return out;
}

// Ends in a throw on every path, and callers rely on that: the code after their call treats the
// answer as good.
void ObjectStore::fail(const std::string& action, const std::string& what, const StoreResponse& r) const {
    if (r.status == 0) {
        const std::string endpoint = impl_->base;
        if (r.unreachable)
            throw PublishError(EXIT_STORE_UNREACHABLE, action + " " + what + ": the endpoint " + endpoint +
                                                           " cannot be reached: " + r.transport);
        throw PublishError(EXIT_STORE_FAILED, action + " " + what + ": " + r.transport);
    }
    const auto codes = xml_values(r.body, "Code");
    const auto messages = xml_values(r.body, "Message");
    const std::string code = codes.empty() ? std::string() : codes.front();
    const std::string message = messages.empty() ? std::string() : messages.front();
    std::string text = action + " " + what + ": the store answered " + std::to_string(r.status);
    if (!code.empty()) text += " " + code;
    if (!message.empty()) text += ": " + message;
    static const char* const DENIED[] = {"AccessDenied",    "InvalidAccessKeyId", "SignatureDoesNotMatch",
                                         "ExpiredToken",    "InvalidToken",       "TokenRefreshRequired",
                                         "AllAccessDisabled", "AccountProblem",   "InvalidSecurity",
                                         "AuthorizationHeaderMalformed", "InvalidClientTokenId"};
    // The store's own error code decides when there is one. The bare status counts only for an
    // answer without a code, as a proxy might send, so a 403 with a code not listed here ends as
    // EXIT_STORE_FAILED.
    const bool denied = std::find(std::begin(DENIED), std::end(DENIED), code) != std::end(DENIED) ||
                        (code.empty() && (r.status == 401 || r.status == 403));
    if (denied) {
        text += " (credentials from " + impl_->credentials.source + ")";
        throw PublishError(EXIT_STORE_DENIED, text);
    }
    if (code == "NoSuchBucket") throw PublishError(EXIT_NO_BUCKET, text);
    throw PublishError(EXIT_STORE_FAILED, text);
}

// Fetches page after page until the store says the list is complete, and returns the objects by
// their name relative to the prefix.
std::map<std::string, StoredObject> ObjectStore::list() {
    std::map<std::string, StoredObject> out;
    std::string token;
    const std::string what = location_.url();
    for (;;) {
        StoreRequest r;
        r.method = "GET";
        r.query = {{"list-type", "2"}};
        if (!location_.prefix.empty()) r.query.emplace_back("prefix", location_.prefix);
        if (!token.empty()) r.query.emplace_back("continuation-token", token);
        const StoreResponse a = perform(r);
        if (a.status != 200) fail("listing", what, a);
        std::size_t pos = 0;
        for (;;) {
            const auto b = a.body.find("<Contents>", pos);
            if (b == std::string::npos) break;
            const auto e = a.body.find("</Contents>", b);
            if (e == std::string::npos) break;
            // Cutting out one entry first makes sure that name, size and tag belong to the same
            // object, even if one of them is missing.
            const std::string item = a.body.substr(b, e - b);
            pos = e;
            const auto keys = xml_values(item, "Key");
            const auto sizes = xml_values(item, "Size");
            const auto etags = xml_values(item, "ETag");
            // A key outside the prefix is skipped, because cutting off the prefix length would
            // leave a wrong name.
            if (keys.empty() || keys.front().compare(0, location_.prefix.size(), location_.prefix) != 0) continue;
            StoredObject o;
            o.size = sizes.empty() ? 0 : std::strtoull(sizes.front().c_str(), nullptr, 10);
            o.etag = etags.empty() ? std::string() : unquote(etags.front());
            // With prefix "app/", the key "app/bin/x" is stored as "bin/x".
            out[keys.front().substr(location_.prefix.size())] = o;
        }
        const auto truncated = xml_values(a.body, "IsTruncated");
        const auto next = xml_values(a.body, "NextContinuationToken");
        if (truncated.empty() || truncated.front() != "true") break;
        // A missing token would start again at the first page and a repeated one would fetch the
        // same page for ever, so both are errors.
        if (next.empty() || next.front().empty() || next.front() == token)
            throw PublishError(EXIT_STORE_FAILED, "listing " + what + ": the store said there is more but gave no way on");
        token = next.front();
    }
    return out;
}

// Reads the whole object into memory. Only a 404 with code NoSuchKey means "not there"; a 404 for
// a missing bucket goes to fail() and ends as EXIT_NO_BUCKET.
std::optional<std::string> ObjectStore::get(const std::string& rel) {
    StoreRequest r;
    r.method = "GET";
    r.rel = rel;
    const StoreResponse a = perform(r);
    if (a.status == 404 && !xml_values(a.body, "Code").empty() && xml_values(a.body, "Code").front() == "NoSuchKey")
        return std::nullopt;
    if (a.status != 200) fail("reading", name_of(rel), a);
    return a.body;
}

// 2500 names go out as batches of 1000, 1000 and 500, and an empty list sends nothing. A failure
// throws at once: batches already answered stay deleted and later ones are not sent.
void ObjectStore::delete_objects(const std::vector<std::string>& rels) {
    for (std::size_t first = 0; first < rels.size(); first += DELETE_BATCH) {
        const std::size_t last = std::min(rels.size(), first + DELETE_BATCH);
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete><Quiet>true</Quiet>";
        for (std::size_t i = first; i < last; ++i)
            xml += "<Object><Key>" + xml_escape(location_.prefix + rels[i]) + "</Key></Object>";
        xml += "</Delete>";
        StoreRequest r;
        r.method = "POST";
        r.query = {{"delete", ""}};
        // The digest covers the exact bytes of the body, so it is taken after the XML is complete.
        r.headers = {"Content-Type: application/xml", "Content-MD5: " + base64_of(md5_of(xml))};
        r.body.text = xml;
        const StoreResponse a = perform(r);
        if (a.status != 200) fail("deleting", std::to_string(last - first) + " objects from " + location_.url(), a);
        // A quiet answer lists only the objects it could not delete.
        std::size_t pos = 0;
        // The request can succeed as a whole with status 200 and still name objects that were not
        // deleted. The first of them is enough to throw.
        const auto b = a.body.find("<Error>", pos);
        if (b != std::string::npos) {
            const auto e = a.body.find("</Error>", b);
            const std::string item = a.body.substr(b, e == std::string::npos ? std::string::npos : e - b);
            StoreResponse one = a;
            one.body = item;
            one.status = 200;
            const auto keys = xml_values(item, "Key");
            const std::string key = keys.empty() ? std::string("?") : keys.front();
            const auto codes = xml_values(item, "Code");
            const auto messages = xml_values(item, "Message");
            // The key in the answer is the full one with its prefix, so it is joined to the bucket
            // and not to location_.url().
            std::string text = "deleting s3://" + location_.bucket + "/" + key + ": the store answered " +
                               (codes.empty() ? std::string() : codes.front()) +
                               (messages.empty() ? std::string() : ": " + messages.front());
            const bool denied = !codes.empty() && codes.front() == "AccessDenied";
            throw PublishError(denied ? EXIT_STORE_DENIED : EXIT_STORE_FAILED, text);
        }
    }
}

}  // namespace k9::publish
