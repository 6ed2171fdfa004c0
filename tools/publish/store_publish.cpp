/*
 * Brings an S3-compatible bucket in line with a release folder, and deletes from it what no kept
 * release needs. An upload lists the bucket, plans what is missing or changed, hashes those files
 * once and sends them in four steps, so that the list goes up only after all it refers to. Each
 * step queues requests whose callbacks submit the follow-up ones, and the first failure or a
 * signal stops it and aborts its open multipart uploads. Pruning reads the live list and the
 * stored ones first and deletes only when every one of them could be decoded.
 */
#include "store_publish.h"

#include "files.h"
#include "release_layout.h"
#include "kept_releases.h"
#include "release_objects.h"
#include "update/patch_list.h"
#include "update/sha256.h"
#include "util/thread_pool.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

namespace k9::publish {

namespace {

using Clock = std::chrono::steady_clock;

// Sixteen MiB is the smallest part size part_size_for() gives. It shapes the expected ETag of
// multipart objects, so another value makes unchanged large mutable objects look different and go
// up again.
constexpr std::uintmax_t PART_SIZE = 16ull << 20;
// S3 accepts at most 10000 parts in one upload; with 16 MiB parts that is enough for 156.25 GiB.
constexpr std::uintmax_t MAX_PARTS = 10000;

// SIGINT and SIGTERM while the uploads run: end them and abort our open multipart uploads.
std::atomic<bool> g_interrupted{false};
// Only sets the flag, as little else is allowed in a signal handler. UploadStep::run() polls it
// and does the cleaning up in normal code.
extern "C" void on_interrupt(int) { g_interrupted = true; }

// Holds the two handlers for as long as it lives and puts the previous ones back on every way out,
// exceptions included. The flag is cleared before the handlers are set, so a signal that arrives
// right after is not lost.
class InterruptGuard {
public:
    InterruptGuard() {
        g_interrupted = false;
        old_int_ = std::signal(SIGINT, on_interrupt);
        old_term_ = std::signal(SIGTERM, on_interrupt);
    }
    ~InterruptGuard() {
        std::signal(SIGINT, old_int_);
        std::signal(SIGTERM, old_term_);
    }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    void (*old_int_)(int);
    void (*old_term_)(int);
};

// Lowercase hex with the high four bits first: the byte 0xA7 gives "a7". ETags are compared as
// text, so the case matters.
std::string hex_of(const unsigned char* p, std::size_t n) {
    static const char* const HEX = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += HEX[p[i] >> 4];
        s += HEX[p[i] & 15];
    }
    return s;
}

// MD5 fed piece by piece (ETags and Content-MD5; not for security).
class Md5 {
public:
    // The context is owned through a plain pointer, which is why copying is deleted: two owners
    // would free it twice.
    Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
    ~Md5() { EVP_MD_CTX_free(ctx_); }
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    // Returns the 16 raw bytes, not hex, since Content-MD5 and the multipart ETag are both built
    // from raw bytes. The context is started again afterwards, so one object can hash part after
    // part.
    std::string bytes_final() {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, d, &len);
        EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr);
        return std::string(reinterpret_cast<const char*>(d), len);
    }

private:
    EVP_MD_CTX* ctx_;
};

// One piece of a file for a multipart upload. The offset, length and digests are known before
// anything is sent; etag is filled from the store's answer and handed back when the upload is
// completed.
struct Part {
    std::uintmax_t offset = 0;
    std::uintmax_t length = 0;
    std::string sha256_hex;
    std::string md5;  // raw bytes
    std::string etag;
};

// An empty parts list is also the sign that the file goes up in a single PUT; UploadStep::start()
// chooses by it.
struct Digests {
    std::string sha256_hex;  // of the whole file
    std::string md5;         // raw bytes, of the whole file
    std::vector<Part> parts; // multipart only
    std::string etag;        // what the store will name it
};

// Reads the file once: the whole file's digests, and each part's when it goes up in parts.
Digests digests_of(const fs::path& file, std::uintmax_t size) {
    // A file of 40 MiB that goes up in parts gets three, at offsets 0, 16 and 32 MiB, the last one
    // 8 MiB long. An empty file skips the loop and gets the digests of no bytes.
    Digests d;
    const bool multipart = size > MULTIPART_ABOVE;
    const std::uintmax_t part = part_size_for(size);
    std::ifstream in(file, std::ios::binary);
    if (!in) throw PublishError(EXIT_UNREADABLE, "cannot read " + in_quotes(file) + ": " + error_text(errno));
    Sha256 whole_sha;
    Md5 whole_md5;
    Sha256 part_sha;
    Md5 part_md5;
    std::vector<char> buffer(BLOCK);
    std::uintmax_t done = 0;
    Part current;
    while (done < size) {
        // A read stops at the end of a block, of the file or of the current part, whichever is
        // nearest, so no read spans two parts and each block belongs wholly to one part's digest.
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uintmax_t>({BLOCK, size - done, multipart ? part - current.length : BLOCK}));
        in.read(buffer.data(), static_cast<std::streamsize>(want));
        // The size was taken before the file was opened. A file that has shrunk since is refused
        // here, rather than sent with a length and digests that do not fit.
        if (in.gcount() != static_cast<std::streamsize>(want))
            throw PublishError(EXIT_UNREADABLE, "cannot read " + in_quotes(file) + ": it ended early or failed");
        whole_sha.update(buffer.data(), want);
        whole_md5.update(buffer.data(), want);
        if (multipart) {
            part_sha.update(buffer.data(), want);
            part_md5.update(buffer.data(), want);
            current.length += want;
            // Closes a part when it is full or the file ends. The two part hashers are used again
            // for the next part, so their final calls must leave them ready for new input.
            if (current.length == part || done + want == size) {
                current.sha256_hex = part_sha.hex_final();
                current.md5 = part_md5.bytes_final();
                d.parts.push_back(current);
                current = Part{};
                current.offset = done + want;
            }
        }
        done += want;
    }
    d.sha256_hex = whole_sha.hex_final();
    d.md5 = whole_md5.bytes_final();
    if (multipart) {
        // For a multipart object S3 names the MD5 of the parts' raw MD5s joined together, then a
        // dash and the number of parts: three parts give 32 hex digits and "-3". It therefore
        // depends on the part size, not only on the content.
        Md5 of_parts;
        for (const Part& p : d.parts) of_parts.update(p.md5.data(), p.md5.size());
        const std::string m = of_parts.bytes_final();
        d.etag = hex_of(reinterpret_cast<const unsigned char*>(m.data()), m.size()) + "-" + std::to_string(d.parts.size());
    } else {
        // For a single PUT the expected ETag is just the file's MD5 in hex. A store that forms
        // ETags otherwise never matches, and a mutable object is then sent again although its
        // bytes are the same.
        d.etag = hex_of(reinterpret_cast<const unsigned char*>(d.md5.data()), d.md5.size());
    }
    return d;
}

// One object on its way up. The upload callbacks keep references to it and to its parts, so it
// must stay where it is in memory until its step has ended.
struct Planned {
    ReleaseObject object;
    fs::path file;
    std::uintmax_t size = 0;
    bool replace = false;  // there already, with other bytes
    Digests digests;
};

std::string mb(std::uintmax_t bytes) {
    char s[32];
    std::snprintf(s, sizeof s, "%.1f MB", double(bytes) / 1048576.0);
    return s;
}

// The progress bar, on standard error when it is a terminal.
class Progress {
public:
    Progress(std::size_t objects, std::uintmax_t bytes) : objects_(objects), bytes_(bytes), shown_(::isatty(2) == 1) {}
    // The share is counted in bytes, or in objects when there are no bytes to send. It is capped
    // at 1 because the sent count may pass the total; above 1 the count of dots would turn
    // negative. Half way gives 15 hashes, 15 dots and 50%.
    void draw(std::size_t objects_done, std::uintmax_t bytes_sent) {
        if (!shown_ || objects_ == 0) return;
        const double f = bytes_ ? std::min(1.0, double(bytes_sent) / double(bytes_)) : double(objects_done) / double(objects_);
        const int width = 30, filled = static_cast<int>(f * width);
        char line[200];
        std::snprintf(line, sizeof line, "\r[%s%s] %3d%%  %zu/%zu objects  %s of %s", std::string(filled, '#').c_str(),
                      std::string(width - filled, '.').c_str(), static_cast<int>(f * 100), objects_done, objects_,
                      mb(std::min(bytes_sent, bytes_)).c_str(), mb(bytes_).c_str());
        std::cerr << line << std::flush;
        drawn_ = true;
    }
    // Goes back to the start of the line and erases it, so the bar does not mix with the summary
    // or an error. Nothing is written if no bar was drawn.
    ~Progress() {
        if (drawn_) std::cerr << "\r\033[K" << std::flush;
    }

private:
    std::size_t objects_;
    std::uintmax_t bytes_;
    bool shown_;
    bool drawn_ = false;
};

// Runs the uploads of one step at once and waits for them. The first failure ends the step:
// what is in flight is ended, our open multipart uploads are aborted, the failure thrown.
class UploadStep {
public:
    // The finished count and the summary belong to upload_release() and run on from step to step;
    // the failure and the open uploads are this step's own. None of them is locked, so the store's
    // callbacks must not run at the same time as one another.
    UploadStep(ObjectStore& store, const StoreCommand& command, Progress& progress, std::size_t& done_count,
               UploadSummary& summary)
        : store_(store), command_(command), progress_(progress), done_(done_count), summary_(summary) {}

    void run(std::vector<Planned*> items) {
        for (Planned* p : items) start(*p);
        // The first function tells the store when to give up, the second redraws the bar.
        // Callbacks submit further requests during this call, such as the parts of an upload once
        // its id is known.
        store_.run([&] { return failure_ != nullptr || g_interrupted.load(); },
                   [&] { progress_.draw(done_, base_sent_ + store_.bytes_sent()); });
        // An interruption is turned into a stored exception so that it takes the same way out as a
        // failed request, with the aborts before the throw.
        if (!failure_ && g_interrupted) {
            try {
                throw PublishError(EXIT_STORE_FAILED, "interrupted; the list and its signature in " +
                                                          command_.to.url() + " are as they were");
            } catch (...) {
                failure_ = std::current_exception();
            }
        }
        if (failure_) {
            abort_open_uploads();
            std::rethrow_exception(failure_);
        }
    }
    std::uintmax_t base_sent_ = 0;

private:
    // Keeps only the first failure, as later ones are often its consequence. The exception that
    // store_.fail() throws is caught and stored, so it does not pass through the store's own loop;
    // run() throws it again once the open uploads are aborted.
    void fail_with(const std::string& action, const std::string& what, const StoreResponse& r) {
        if (failure_) return;
        try {
            store_.fail(action, what, r);
        } catch (...) {
            failure_ = std::current_exception();
        }
    }

    void finished(Planned& p) {
        ++done_;
        ++summary_.uploaded;
        summary_.bytes += p.size;
        if (p.replace) ++summary_.replaced;
    }

    // Both ways of uploading use these. For a multipart upload they go with the request that
    // starts it, because S3 takes an object's metadata there and not from its parts.
    std::vector<std::string> object_headers(const Planned& p) const {
        std::vector<std::string> h;
        if (!p.object.content_type.empty()) h.push_back("Content-Type: " + p.object.content_type);
        if (!p.object.cache_control.empty()) h.push_back("Cache-Control: " + p.object.cache_control);
        return h;
    }

    // Sends the object in one PUT, or hands it to start_multipart() if it was hashed in parts. The
    // callback may call this again for the same object, so everything in the request is built anew
    // from p.
    void start(Planned& p) {
        if (!p.digests.parts.empty()) return start_multipart(p);
        StoreRequest r;
        r.method = "PUT";
        r.rel = p.object.rel;
        r.headers = object_headers(p);
        // S3 wants the base64 of the raw digest, not of its hex text: 64 hex digits become 32
        // bytes and then 44 characters.
        if (command_.checksum == Checksum::sha256)
            r.headers.push_back("x-amz-checksum-sha256: " + base64_of(hex_to_bytes(p.digests.sha256_hex)));
        else
            r.headers.push_back("Content-MD5: " + base64_of(p.digests.md5));
        // Never over an object that came meanwhile under an immutable name.
        const bool conditional = p.object.immutable && conditional_;
        // Asks the store to refuse the write with 412 if the name exists. The listing was made
        // before the hashing, so another upload may have put the object there in between.
        if (conditional) r.headers.push_back("If-None-Match: *");
        r.body.file = p.file;
        r.body.length = p.size;
        r.body.sha256_hex = p.digests.sha256_hex;
        // The lambda keeps its own copy of whether this request carried the header. Several may be
        // in flight when the first refusal clears conditional_, and each of them must still see
        // that it was conditional and try again.
        store_.submit(r, [this, &p, conditional](const StoreResponse& a) {
            if (a.status == 200) return finished(p);
            if (a.status == 412 && p.object.immutable) {  // someone else put it first: it is there
                ++done_;
                ++summary_.present;
                return;
            }
            // Some stores report the missing feature by status 501, others by the error code in
            // the body; either counts. The second try carries no condition, so an object is
            // retried this way at most once.
            const auto codes = xml_values(a.body, "Code");
            const bool not_implemented = a.status == 501 || (!codes.empty() && codes.front() == "NotImplemented");
            if (not_implemented && conditional) {  // a store without conditional writes: plain PUTs from now on
                conditional_ = false;
                return start(p);
            }
            fail_with("uploading", store_.name_of(p.object.rel), a);
        });
    }

    // Works in three stages driven by the answers: the first request yields an upload id, then all
    // parts are submitted under it, and the last part to succeed calls complete().
    void start_multipart(Planned& p) {
        StoreRequest r;
        r.method = "POST";
        r.rel = p.object.rel;
        r.query = {{"uploads", ""}};
        r.headers = object_headers(p);
        if (command_.checksum == Checksum::sha256) r.headers.push_back("x-amz-checksum-algorithm: SHA256");
        store_.submit(r, [this, &p](const StoreResponse& a) {
            const auto ids = xml_values(a.body, "UploadId");
            if (a.status != 200 || ids.empty() || ids.front().empty())
                return fail_with("starting the multipart upload of", store_.name_of(p.object.rel), a);
            const std::string id = ids.front();
            // Noted before any part is submitted, so that a failure from here on finds the id and
            // aborts the upload.
            open_.emplace(id, p.object.rel);
            // The counter is shared by the callbacks of all parts and must outlive this one, hence
            // the shared pointer. A failed part does not lower it, so an upload with a gap is
            // never completed.
            auto left = std::make_shared<std::size_t>(p.digests.parts.size());
            for (std::size_t i = 0; i < p.digests.parts.size(); ++i) {
                Part& part = p.digests.parts[i];
                StoreRequest u;
                u.method = "PUT";
                u.rel = p.object.rel;
                // Part numbers start at 1 while the index starts at 0; complete() uses the same
                // shift.
                u.query = {{"partNumber", std::to_string(i + 1)}, {"uploadId", id}};
                if (command_.checksum == Checksum::sha256)
                    u.headers.push_back("x-amz-checksum-sha256: " + base64_of(hex_to_bytes(part.sha256_hex)));
                else
                    u.headers.push_back("Content-MD5: " + base64_of(part.md5));
                u.body.file = p.file;
                u.body.offset = part.offset;
                u.body.length = part.length;
                u.body.sha256_hex = part.sha256_hex;
                store_.submit(u, [this, &p, &part, id, left, i](const StoreResponse& b) {
                    // An answer without an ETag counts as a failure too, because the part could
                    // not be named when the upload is completed.
                    if (b.status != 200 || b.etag.empty())
                        return fail_with("uploading part " + std::to_string(i + 1) + " of", store_.name_of(p.object.rel), b);
                    part.etag = b.etag;
                    if (--*left == 0) complete(p, id);
                });
            }
        });
    }

    // Lists the parts by rising number, as S3 requires, whatever order they finished in. Each
    // entry repeats the ETag the store gave and, with sha256, the checksum sent with that part.
    void complete(Planned& p, const std::string& id) {
        std::string xml = "<CompleteMultipartUpload>";
        for (std::size_t i = 0; i < p.digests.parts.size(); ++i) {
            const Part& part = p.digests.parts[i];
            xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>\"" + part.etag + "\"</ETag>";
            if (command_.checksum == Checksum::sha256)
                xml += "<ChecksumSHA256>" + base64_of(hex_to_bytes(part.sha256_hex)) + "</ChecksumSHA256>";
            xml += "</Part>";
        }
        xml += "</CompleteMultipartUpload>";
        StoreRequest r;
        r.method = "POST";
        r.rel = p.object.rel;
        r.query = {{"uploadId", id}};
        r.headers = {"Content-Type: application/xml"};
        r.body.text = xml;
        store_.submit(r, [this, &p, id](const StoreResponse& a) {
            // The store may answer 200 and still report a failure in the body.
            if (a.status != 200 || a.body.find("<Error>") != std::string::npos) {
                // The error is reported from a copy with status 500, so that a failure hidden in a
                // 200 answer does not look like a success to store_.fail().
                StoreResponse e = a;
                if (e.status == 200) e.status = 500;
                return fail_with("completing the multipart upload of", store_.name_of(p.object.rel), e);
            }
            // Forgotten only once the store has confirmed the object. After a failed completion
            // the id stays in the map and the upload is aborted.
            open_.erase(id);
            finished(p);
        });
    }

    // Parts of an unfinished upload stay in the bucket and take up space until it is aborted. A
    // 404 is accepted, since the upload is then gone already. Other refusals are only noted, so
    // the failure that led here remains the one reported.
    void abort_open_uploads() {
        for (const auto& [id, rel] : open_) {
            StoreRequest r;
            r.method = "DELETE";
            r.rel = rel;
            r.query = {{"uploadId", id}};
            const StoreResponse a = store_.perform(r);
            if (a.status != 204 && a.status != 200 && a.status != 404)
                note("could not abort the incomplete multipart upload of " + store_.name_of(rel) +
                     "; a lifecycle rule on the bucket removes such leftovers");
        }
        open_.clear();
    }

    ObjectStore& store_;
    const StoreCommand& command_;
    Progress& progress_;
    std::size_t& done_;
    UploadSummary& summary_;
    std::exception_ptr failure_;
    std::map<std::string, std::string> open_;  // upload id -> object
    // Applies to one step; a new UploadStep tries the conditional header again.
    bool conditional_ = true;
};

}  // namespace

// Gives the same answer for the same size on every run, which the ETag comparison needs. A size of
// 200 GiB would make 12800 parts of 16 MiB, so the part grows to 21 MiB and 9753 parts are enough.
std::uintmax_t part_size_for(std::uintmax_t size) {
    std::uintmax_t part = PART_SIZE;
    // Rounds the size divided by 10000 down to whole MiB and adds one, so the parts always cover
    // the file within the limit. At exactly 10000 parts of 16 MiB this already gives 17 MiB.
    if (size / part >= MAX_PARTS) part = ((size / MAX_PARTS) / (1ull << 20) + 1) << 20;
    return part;
}

// Reads the whole file. Unlike upload_release(), it lets the filesystem error of a missing file
// through as it is.
std::string expected_etag(const fs::path& file) { return digests_of(file, fs::file_size(file)).etag; }

// Puts the release in command.out into the bucket, or only logs what it would send. Objects sent
// before a failure stay there, and a later run finds them in the listing and skips the immutable
// ones.
UploadSummary upload_release(const StoreCommand& command, const AwsCredentials& credentials, std::ostream& log) {
    const auto started = Clock::now();
    std::error_code ec;
    if (!fs::is_regular_file(command.out / fs::path(std::string(release::LIST_FILE)), ec))
        throw PublishError(EXIT_OUT_NOT_RELEASE, in_quotes(command.out) + " is not a release folder: it has no " +
                                                     std::string(release::LIST_FILE));
    std::vector<ReleaseObject> objects;
    try {
        objects = release_objects(command.out);
    } catch (const PublishError&) {
        // Passed on unchanged to keep its own exit code; anything else thrown while reading the
        // folder means it is not a usable release.
        throw;
    } catch (const std::exception& e) {
        throw PublishError(EXIT_OUT_NOT_RELEASE, in_quotes(command.out) + " cannot be read as a release: " + e.what());
    }

    ObjectStore store(command.to, credentials, command.store);
    // One listing serves all the comparisons below, so no request per object is needed to learn
    // what is there.
    const std::map<std::string, StoredObject> there = store.list();

    // What goes up: every object the bucket lacks; a mutable one also when its bytes differ.
    std::vector<Planned> plan;
    UploadSummary summary;
    for (const ReleaseObject& o : objects) {
        Planned p;
        p.object = o;
        p.file = command.out / fs::path(o.rel);
        p.size = fs::file_size(p.file, ec);
        if (ec) throw PublishError(EXIT_UNREADABLE, "cannot read " + in_quotes(p.file) + ": " + ec.message());
        const auto found = there.find(o.rel);
        // For an immutable name already in the bucket the size alone is compared, and the file is
        // not hashed. A different size stops the run before anything is sent.
        if (found != there.end() && o.immutable) {
            if (found->second.size != p.size)
                throw PublishError(EXIT_STORE_FAILED,
                                   store.name_of(o.rel) + " is there with " + std::to_string(found->second.size) +
                                       " bytes, the release's has " + std::to_string(p.size) +
                                       "; an immutable name is never written again: remove the stray object by hand");
            ++summary.present;
            continue;
        }
        // Only a guess at this point: an object that is there may still prove equal once its
        // digests are known.
        p.replace = found != there.end();
        plan.push_back(std::move(p));
    }
    // One read of each file: its checksums, and whether a mutable one differs from the bucket's.
    run_parallel(plan.size(), std::max(1u, std::thread::hardware_concurrency()),
                 [&](std::size_t i, std::size_t) { plan[i].digests = digests_of(plan[i].file, plan[i].size); });
    std::vector<Planned> sending;
    for (Planned& p : plan) {
        if (p.replace) {
            const StoredObject& old = there.at(p.object.rel);
            // Size and ETag must both match for a mutable object to be left alone. One stored
            // earlier with another part size has another ETag and is simply sent again.
            if (old.size == p.size && old.etag == p.digests.etag) {
                ++summary.present;
                continue;
            }
        }
        sending.push_back(std::move(p));
    }
    std::uintmax_t total = 0;
    for (const Planned& p : sending) total += p.size;

    // Ends after the listing and the hashing, so its counts come from the same plan as a real
    // run's. Nothing has been sent up to here.
    if (command.dry_run) {
        for (const Planned& p : sending) {
            log << (p.replace ? "would replace " : "would upload ") << store.name_of(p.object.rel) << " (" << p.size
                << " bytes, " << p.object.content_type << ", " << p.object.cache_control << ")\n";
            ++summary.uploaded;
            summary.bytes += p.size;
            if (p.replace) ++summary.replaced;
        }
        summary.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        return summary;
    }

    // The steps, in order: immutable objects, the other mutable ones, the signature, the list.
    std::vector<Planned*> steps[4];
    // The steps hold pointers into sending, which must not grow or move from here on. The list and
    // the signature are picked out by name first, so they go last whatever their immutable flag
    // says.
    for (Planned& p : sending) {
        if (p.object.rel == release::LIST_FILE) steps[3].push_back(&p);
        else if (p.object.rel == release::SIGNATURE_FILE) steps[2].push_back(&p);
        else steps[p.object.immutable ? 0 : 1].push_back(&p);
    }
    // Set only now, so during the listing and hashing Ctrl-C still does what it did before.
    InterruptGuard guard;
    Progress progress(sending.size(), total);
    std::size_t done = 0;
    for (auto& step : steps) {
        if (step.empty()) continue;
        // run() returns only when the whole step has succeeded and throws otherwise, so a failure
        // keeps the later steps, and with them the list, from starting.
        UploadStep s(store, command, progress, done, summary);
        s.run(step);
    }
    progress.draw(done, store.bytes_sent());
    summary.wire_bytes = store.bytes_sent();
    summary.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return summary;
}

// Works out the set of names to keep from the patch lists, then deletes the rest of the release's
// own objects. Each read that can fail comes before the first deletion.
PruneSummary prune_store(const StoreCommand& command, const AwsCredentials& credentials, std::ostream& log) {
    ObjectStore store(command.to, credentials, command.store);
    // Taken before the live list is read. Only names in this listing can be deleted, so an object
    // that arrives later is left alone.
    const std::map<std::string, StoredObject> there = store.list();
    const std::string list_file(release::LIST_FILE);
    const std::string releases_dir = std::string(RELEASES_DIR) + "/";

    const std::optional<std::string> live = store.get(list_file);
    if (!live)
        throw PublishError(EXIT_STORE_FAILED, store.name_of(list_file) + " does not exist: without the live list "
                                              "nothing tells what players still need; nothing was deleted");
    // Turns a stored list into a PatchList or stops the run. A list without a key is refused as
    // well, because releases are ordered by their keys.
    auto decode = [&](const std::string& rel, const std::string& bytes) {
        PatchList list;
        try {
            list = decode_patch_list(bytes);
        } catch (const std::exception& e) {
            throw PublishError(EXIT_STORE_FAILED, store.name_of(rel) + " cannot be read: " + e.what() +
                                                      "; nothing was deleted");
        }
        if (!list.key) throw PublishError(EXIT_STORE_FAILED, store.name_of(rel) + " names no release; nothing was deleted");
        return list;
    };
    const PatchList live_list = decode(list_file, *live);
    const std::string live_key = *live_list.key;

    // The kept lists in the bucket, newest first. One newer than the live list belongs to an
    // upload in the making: its objects stay, and it does not count among the kept.
    std::vector<std::string> older, newer;
    for (const auto& [rel, o] : there) {
        if (rel.compare(0, releases_dir.size(), releases_dir) != 0) continue;
        std::string key = rel.substr(releases_dir.size());
        // Accepts only names directly in the folder with something before ".json": "abc.json"
        // gives the key "abc", while ".json" and "x/abc.json" are passed over.
        if (key.size() <= 5 || key.substr(key.size() - 5) != ".json" || key.find('/') != std::string::npos) continue;
        key.resize(key.size() - 5);
        // The live release is kept from the live list itself, so its stored copy is not read
        // again.
        if (key == live_key) continue;
        (newer_key(key, live_key) ? newer : older).push_back(key);
    }
    std::sort(older.begin(), older.end(), [](const std::string& a, const std::string& b) { return newer_key(a, b); });

    PruneSummary summary;
    std::set<std::string> keep;
    // Keeps a release's stored list along with every path it fetches. The set removes duplicates,
    // so an object shared by several releases stays as long as one of them is kept.
    auto keep_release = [&](const std::string& key, const PatchList& list) {
        keep.insert(releases_dir + key + ".json");
        for (const std::string& rel : paths_fetched_by(list)) keep.insert(rel);
    };
    auto keep_stored = [&](const std::string& key) {
        const std::string rel = releases_dir + key + ".json";
        const std::optional<std::string> bytes = store.get(rel);
        // The name was in the listing, so its absence now means that something else is changing
        // the bucket. Going on without this list would delete objects that its release needs.
        if (!bytes) throw PublishError(EXIT_STORE_FAILED, store.name_of(rel) + " went away while pruning; nothing was deleted");
        keep_release(key, decode(rel, *bytes));
    };
    keep_release(live_key, live_list);
    summary.kept.push_back(live_key);
    for (const std::string& key : older) {
        // The live release is already in summary.kept, so it counts: with --keep-releases 3 the
        // two newest older ones stay, and with 1 only the live one does.
        if (summary.kept.size() < command.keep_releases) {
            keep_stored(key);
            summary.kept.push_back(key);
        } else {
            summary.dropped.push_back(key);
        }
    }
    for (const std::string& key : newer) keep_stored(key);

    // Candidates are the release's own kinds of object only: bodies below the pack base, the
    // patcher's folder, the kept lists. The list, its signature, the news, `_headers` and
    // anything else in the bucket are never touched.
    const std::vector<std::string> roots = {std::string(release::PACK_DIR) + "/", releases_dir,
                                            std::string(release::LIST_DIR) + "/" + std::string(release::PATCHER_SUBDIR) + "/"};
    std::vector<std::string> doomed;
    for (const auto& [rel, o] : there) {
        // Each root ends in a slash, so a folder whose name merely starts the same way does not
        // match.
        const bool candidate = std::any_of(roots.begin(), roots.end(),
                                           [&](const std::string& r) { return rel.compare(0, r.size(), r) == 0; });
        if (!candidate || keep.count(rel)) continue;
        doomed.push_back(rel);
        summary.bytes_removed += o.size;
    }
    // The totals are set before the branch, so a dry run reports the same numbers as a real one.
    summary.files_removed = doomed.size();
    if (command.dry_run) {
        for (const std::string& rel : doomed) log << "would delete " << store.name_of(rel) << "\n";
    } else {
        store.delete_objects(doomed);
    }
    return summary;
}

}  // namespace k9::publish
