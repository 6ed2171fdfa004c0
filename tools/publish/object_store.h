#pragma once
// An S3-compatible bucket as the publisher sees it: requests signed with AWS Signature
// Version 4 by libcurl, credentials and region from the standard places, listing every page,
// and a pool that runs many requests at once (HTTP/2 streams where the endpoint offers them,
// else several connections). Failures are PublishErrors that name the object and carry the
// store's own error code and message.

#include "publish_error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace k9::publish {

namespace fs = std::filesystem;

// "s3://BUCKET[/PREFIX]": the prefix, when given, ends with '/'. Throws PublishError(EXIT_USAGE).
struct S3Location {
    std::string bucket;
    std::string prefix;
    std::string url() const { return "s3://" + bucket + "/" + prefix; }
};
S3Location parse_s3_url(const std::string& url);

struct AwsCredentials {
    std::string key_id;
    std::string secret;  // never printed or logged
    std::string session_token;
    std::string source;  // where they came from, for messages: "the environment" or the file
};

// AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN, else the profile
// AWS_PROFILE (or "default") of the shared credentials file (AWS_SHARED_CREDENTIALS_FILE,
// else ~/.aws/credentials). Throws PublishError(EXIT_STORE_DENIED) when neither has a key.
AwsCredentials find_credentials();
// `given` (--region), else AWS_REGION, AWS_DEFAULT_REGION, the profile's region in the
// config file (AWS_CONFIG_FILE, else ~/.aws/config), else "us-east-1".
std::string find_region(const std::optional<std::string>& given);

struct StoreOptions {
    std::string endpoint;  // scheme://host[:port]; empty: AWS's endpoint for the region
    std::string region;
    bool path_style = false;  // bucket in the path, not in the host name (an IP or localhost: always)
    unsigned connections = 8;
};

// An object below the prefix, as the listing gave it.
struct StoredObject {
    std::uintmax_t size = 0;
    std::string etag;  // without quotes, lower case
};

// A body sent from a file range or from memory.
struct RequestBody {
    std::string text;         // used when `file` is empty
    fs::path file;
    std::uintmax_t offset = 0;
    std::uintmax_t length = 0;  // of the file range
    std::string sha256_hex;   // of the body; empty: computed here (memory bodies only)
};

struct StoreRequest {
    std::string method;                                      // GET, PUT, POST, DELETE
    std::string rel;                                         // object name below the prefix; empty: the bucket
    std::vector<std::pair<std::string, std::string>> query;  // names and values, not encoded
    std::vector<std::string> headers;                        // "Name: value"
    RequestBody body;
};

struct StoreResponse {
    long status = 0;
    std::string body;
    std::string etag;        // of the answer, quotes removed
    std::string transport;   // libcurl's text when no answer came
    bool unreachable = false;  // no connection could be made, or it never answered
    int http_major = 0;
};

class ObjectStore {
public:
    ObjectStore(S3Location location, AwsCredentials credentials, StoreOptions options);
    ~ObjectStore();
    ObjectStore(const ObjectStore&) = delete;
    ObjectStore& operator=(const ObjectStore&) = delete;

    const S3Location& location() const { return location_; }
    // s3://bucket/prefix/rel, for messages.
    std::string name_of(const std::string& rel) const { return location_.url() + rel; }

    // Every object below the prefix, by its name below the prefix (ListObjectsV2, every page).
    std::map<std::string, StoredObject> list();
    // One object's bytes; nullopt when it does not exist.
    std::optional<std::string> get(const std::string& rel);
    // Deletes the objects in batches of 1,000 (DeleteObjects); throws on the first refusal.
    void delete_objects(const std::vector<std::string>& rels);

    // One request, waited for; network failures and the store's 5xx are tried again a few times.
    StoreResponse perform(const StoreRequest& request);

    // Throws the PublishError for a failed answer: the kind (exit code) from the store's error
    // code or the transport, the text naming `what` (an object or the bucket) with the store's
    // code and message.
    [[noreturn]] void fail(const std::string& action, const std::string& what, const StoreResponse& r) const;

    // Many requests at once. Callbacks run on the thread that calls run().
    using DoneFn = std::function<void(const StoreResponse&)>;
    void submit(StoreRequest request, DoneFn done);
    // Drives submitted requests until none is left or `stop()` returns true (then the ones
    // in flight are ended, their callbacks not called). `tick` runs several times a second.
    void run(const std::function<bool()>& stop, const std::function<void()>& tick);
    // Body bytes sent so far by every request (a request tried again counts again).
    std::uintmax_t bytes_sent() const;
    // 2 once an answer came over HTTP/2.
    int http_major() const;

    struct Impl;

private:
    S3Location location_;
    std::unique_ptr<Impl> impl_;
};

// Helpers shared with the uploader and the tests.
std::string base64_of(const std::string& bytes);
std::string hex_to_bytes(const std::string& hex);
// A value between <tag> and </tag> in a store's XML answer, entities decoded; every one.
std::vector<std::string> xml_values(const std::string& xml, const std::string& tag);

}  // namespace k9::publish
