#pragma once
// The object storage commands of kelmora9-publish (upload, prune --to s3://...).

namespace k9::publish {

// Their lines of the usage text.
extern const char* const STORE_USAGE;

// `prune` with --to: the bucket's prune rather than a folder's.
bool is_store_prune(int argc, char** argv);

// Both throw PublishError; they print their summary line on standard output.
int upload_entry(int argc, char** argv);
int store_prune_entry(int argc, char** argv);

}  // namespace k9::publish
