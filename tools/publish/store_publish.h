#pragma once
// A release folder put into an S3-compatible bucket, in the order that keeps players safe at
// every moment: the objects the bucket lacks (an existing immutable name is never written
// again), then the other replaced objects, then the signature, then the list. And the
// bucket's clean-up: the objects no kept release names, deleted in batches.

#include "kept_releases.h"
#include "object_store.h"

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace k9::publish {

namespace fs = std::filesystem;

// Objects above this size go up as a multipart upload.
inline constexpr std::uintmax_t MULTIPART_ABOVE = 64ull << 20;

enum class Checksum { sha256, md5 };

struct StoreCommand {
    fs::path out;  // the release folder (upload)
    S3Location to;
    StoreOptions store;
    bool dry_run = false;
    unsigned keep_releases = 3;  // prune
    Checksum checksum = Checksum::sha256;
};

struct UploadSummary {
    std::size_t uploaded = 0;  // objects sent, the replaced ones included
    std::size_t replaced = 0;  // of those, objects that were there with other bytes
    std::size_t present = 0;   // already there with the same bytes
    std::uintmax_t bytes = 0;  // of the objects sent
    std::uintmax_t wire_bytes = 0;  // body bytes on the wire, tries again included
    double seconds = 0;
};

// Throws PublishError (publish_error.h); on failure nothing of the live release (the list and
// its signature) has changed unless the failure came while putting them. `log` gets the
// dry run's lines.
UploadSummary upload_release(const StoreCommand& command, const AwsCredentials& credentials, std::ostream& log);

// Deletes, in batches, the objects below the pack base, the patcher's folder and the kept
// lists that no kept release fetches: the live list's release and the newest kept lists in the
// bucket, `keep_releases` in all. The list, its signature, the news and `_headers` stay. With
// `dry_run`, writes what it would delete to `log` and deletes nothing.
PruneSummary prune_store(const StoreCommand& command, const AwsCredentials& credentials, std::ostream& log);

// The ETag a store gives an object uploaded as `upload_release` sends it: the MD5 in hex, or
// for a multipart upload the MD5 of the parts' MD5s and "-<parts>". Of a whole file.
std::string expected_etag(const fs::path& file);

// The part size of a multipart upload of `size` bytes.
std::uintmax_t part_size_for(std::uintmax_t size);

}  // namespace k9::publish
