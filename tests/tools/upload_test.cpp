// kelmora9-publish upload and prune --to s3://, as real processes against a real S3-compatible
// server on loopback (moto's, started by tests/support/s3_server.py, checking every signature),
// objects read back with a second client (awscli), and a real pass through nginx as the CDN.

#include "object_store.h"
#include "release_layout.h"
#include "release_objects.h"
#include "store_publish.h"
#include "support/nginx.h"
#include "support/test_pki.h"
#include "tools/tool_process.h"
#include "update/patch_list.h"
#include "update/sha256.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

namespace k9::test {
namespace {

// The server gets this pair as its user and the tools get it through the environment. The
// read-only user in the failure test has the same two values with an R added.
const char* const KEY_ID = "AKIAK9TESTPUBLISHER1";
const char* const SECRET = "k9-test-secret-0f3a9c";
const char* const BUCKET = "k9-releases";

// The program `name` on PATH, or empty.
std::string on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    // An unset PATH counts as an empty one: the loop does not run and the result is empty.
    std::string rest = path ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string dir = rest.substr(0, colon);
        // The last entry has no colon behind it: substr(0, npos) takes all of it and `rest`
        // becomes empty, which ends the loop. "/usr/bin:/bin" gives /usr/bin and then /bin.
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        // A shell reads an empty PATH entry as the current folder; here it is passed over.
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    }
    return {};
}

// Returns while the program still runs, so that a test can send it a signal. The caller owns the
// pid and has to collect the child with wait_for or end_process. The first word must be a path,
// because posix_spawn does not search PATH.
pid_t spawn(const std::vector<std::string>& words, const fs::path& out_file) {
    // argv needs writable character pointers. They point into this copy, so it must not change
    // until the call below has returned.
    std::vector<std::string> w = words;
    std::vector<char*> argv;
    for (auto& s : w) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added: stdout is already open on the file when stderr
    // is made a copy of it, and both streams end up in one log.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so the message is made from `rc` and not from
    // errno.
    if (rc != 0) throw std::runtime_error("cannot start " + words[0] + ": " + std::strerror(rc));
    return pid;
}

// Waits at most `limit_s` for `pid`; its exit code, 128 + signal, or -1 when it still runs.
int wait_for(pid_t pid, double limit_s) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        // WNOHANG returns at once while the child runs. A child that has ended is collected here,
        // so its pid must not be waited for again. Death by a signal is reported the way a shell
        // does: SIGKILL is 9 and gives 137.
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// For a child that outlasted its time limit. SIGKILL cannot be caught, so the blocking wait ends
// soon and leaves no zombie behind.
void end_process(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// moto's S3 server on a free loopback port, one user with KEY_ID/SECRET, the bucket made.
class S3Server {
public:
    // A constructor that returns has filled one of three strings: the endpoint when the server
    // listens, `skip_` when this machine cannot run it, `failure_` when it should have started and
    // did not. start_server reads the last two before the endpoint is used.
    explicit S3Server(const fs::path& dir, std::vector<std::string> flags = {}) {
        port_file_ = dir / "s3-port";
        std::error_code stale;
        // The loop below takes the file's existence as the sign that the server listens. A test
        // that starts a second server in the same folder would otherwise read the first one's
        // port.
        fs::remove(port_file_, stale);
        // The first python3 on PATH: the image's own carries moto.
        const std::string py = on_path("python3");
        if (py.empty()) {
            skip_ = "python3 is not installed";
            return;
        }
        std::vector<std::string> words{py, std::string(K9_SOURCE_DIR) + "/tests/support/s3_server.py"};
        words.insert(words.end(), flags.begin(), flags.end());
        // These four are positional for the script and follow the optional flags, so their order
        // has to stay as it is.
        for (const std::string& w : {port_file_.string(), std::string(KEY_ID), std::string(SECRET), std::string(BUCKET)})
            words.push_back(w);
        log_ = dir / "s3-server.log";
        pid_ = spawn(words, log_);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            std::error_code ec;
            if (fs::exists(port_file_, ec)) {
                // The content goes straight behind the colon, so the file must hold the port
                // number and nothing else.
                endpoint_ = "http://127.0.0.1:" + slurp(port_file_);
                return;
            }
            int status = 0;
            // Looked at in each round, so that a server that dies at start ends the wait at once
            // and not after 60 seconds. The child is collected here, and pid_ is reset because the
            // destructor must not signal a number that the system may have given to another
            // process.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // Exit code 77 is the script's way to say that moto is missing, which skips the
                // test; an end with another code, or by a signal, is a failure.
                if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
                    skip_ = "the S3 test server needs Python's moto, which this machine's python3 lacks: " + slurp(log_);
                else
                    failure_ = "the S3 test server ended at start: " + slurp(log_);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // pid_ stays set on this path, so the destructor still stops the slow server.
        failure_ = "the S3 test server did not listen within 60 s: " + slurp(log_);
    }
    ~S3Server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            // The server has 5 seconds to end after SIGTERM, and wait_for collects it when it
            // does. Only a negative result, meaning it still runs, leads to the kill.
            if (wait_for(pid_, 5) < 0) end_process(pid_);
        }
    }
    // A copy would hold the same pid, and both destructors would try to end it.
    S3Server(const S3Server&) = delete;
    S3Server& operator=(const S3Server&) = delete;

    const std::string& skip() const { return skip_; }
    const std::string& failure() const { return failure_; }
    const std::string& endpoint() const { return endpoint_; }

private:
    fs::path port_file_, log_;
    pid_t pid_ = -1;
    std::string endpoint_, skip_, failure_;
};

struct Env {
    std::string name, value;  // empty value: unset
};

class UploadTest : public ::testing::Test {
protected:
    void SetUp() override { start_server({}); }

    // SetUp calls this without flags. A test that needs other flags calls it again from its body
    // and so replaces the server, whose bucket starts out empty.
    void start_server(std::vector<std::string> flags) {
        // The old server has to be gone before the new one starts, since both use the same port
        // file and log. The assignment alone would construct the new server first and destroy the
        // old one afterwards.
        server_.reset();
        server_ = std::make_unique<S3Server>(dir_.path(), std::move(flags));
        // The skip and the assertion below return from this function only. After SetUp, GoogleTest
        // then leaves out the test body by itself, but a test that calls start_server has to check
        // for both.
        if (!server_->skip().empty()) GTEST_SKIP() << server_->skip();
        ASSERT_TRUE(server_->failure().empty()) << server_->failure();
        // Nothing of this machine's own AWS settings reaches the tools.
        ::setenv("HOME", dir_.path().c_str(), 1);
        ::unsetenv("AWS_PROFILE");
        ::unsetenv("AWS_SHARED_CREDENTIALS_FILE");
        ::unsetenv("AWS_CONFIG_FILE");
        ::unsetenv("AWS_SESSION_TOKEN");
        ::unsetenv("AWS_REGION");
        ::setenv("AWS_DEFAULT_REGION", "us-east-1", 1);
        ::unsetenv("AWS_CA_BUNDLE");
        ::setenv("AWS_ACCESS_KEY_ID", KEY_ID, 1);
        ::setenv("AWS_SECRET_ACCESS_KEY", SECRET, 1);
        // Empty when awscli is not installed; the tests that read through it check this first and
        // skip.
        aws_ = on_path("aws");
    }

    std::string to(const std::string& prefix = "game") const { return std::string("s3://") + BUCKET + "/" + prefix; }

    ToolRun publisher(const std::vector<std::string>& args, double limit_s = 300) {
        return run_tool(bin("kelmora9-publish"), args, {}, limit_s);
    }

    // A release of `client` as version `version` in `out` (following what `out` holds).
    void publish(const fs::path& client, const std::string& version, const fs::path& out) {
        std::vector<std::string> args{"--client", client.string(), "--version", version, "--out", out.string()};
        std::error_code ec;
        // A list already in `out` makes the new version follow it, as 1.6 follows 1.5. Unchanged
        // files can then be reused, and the kept releases add up in one folder.
        if (fs::exists(out / std::string(release::LIST_FILE), ec)) {
            args.push_back("--previous");
            args.push_back(out.string());
        }
        const ToolRun r = publisher(args);
        ASSERT_EQ(r.exit_code, 0) << r.output;
    }

    ToolRun upload(const fs::path& out, std::vector<std::string> extra = {}, const std::string& prefix = "game") {
        // Neither keys nor region are passed: the tool finds them in the environment that
        // start_server prepares, which is where the failure cases step in.
        std::vector<std::string> args{"upload", "--out", out.string(), "--to", to(prefix), "--endpoint", server_->endpoint()};
        args.insert(args.end(), extra.begin(), extra.end());
        return publisher(args);
    }

    // The bucket below `prefix`, read with the publisher's own store client: name -> object.
    std::map<std::string, publish::StoredObject> bucket(const std::string& prefix = "game") {
        // Uses the constants and not the environment, so the bucket can be read whatever
        // credentials a case has set or removed. The names in the result are relative to the
        // prefix, as `rel` is in release_objects, so the two can be compared directly.
        publish::AwsCredentials c{KEY_ID, SECRET, "", "the test"};
        publish::StoreOptions o;
        o.endpoint = server_->endpoint();
        o.region = "us-east-1";
        publish::ObjectStore store(publish::parse_s3_url(to(prefix)), c, o);
        return store.list();
    }

    // The second client: awscli.
    ToolRun aws(std::vector<std::string> args) {
        std::vector<std::string> all{"--endpoint-url", server_->endpoint(), "--output", "json"};
        all.insert(all.end(), args.begin(), args.end());
        return run_tool(aws_, all, {}, 120);
    }
    rapidjson::Document head(const std::string& key) {
        const ToolRun r = aws({"s3api", "head-object", "--bucket", BUCKET, "--key", key});
        rapidjson::Document d;
        EXPECT_EQ(r.exit_code, 0) << r.output;
        // After a failed call the text need not be a JSON object, so callers assert IsObject()
        // before they index the result.
        d.Parse(r.output.c_str());
        return d;
    }
    std::string get(const std::string& key) {
        // The counter gives each download a file of its own, so a later one cannot be mistaken for
        // an earlier one.
        const fs::path file = dir_ / ("got-" + std::to_string(gets_++));
        const ToolRun r = aws({"s3api", "get-object", "--bucket", BUCKET, "--key", key, file.string()});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        return slurp(file);
    }

    // Client folder: `count` small files, the n-th made of seed `seed + n`.
    static void client_files(const fs::path& client, int count, std::uint32_t seed, std::size_t size = 3000) {
        // Each file is one byte longer than the one before, so no two of a call have equal content
        // and could share a packed object. A hundred files go into each folder: number 250 lands
        // in data/part2. The space in the names makes each upload deal with keys that need
        // encoding.
        for (int i = 0; i < count; ++i)
            put_file(client / ("data/part" + std::to_string(i / 100)) / ("file " + std::to_string(i) + ".bin"),
                     noise(size + static_cast<std::size_t>(i), seed + static_cast<std::uint32_t>(i)));
    }

    // The objects of release `out` the bucket lacks or holds with other bytes.
    std::set<std::string> differing(const fs::path& out, const std::map<std::string, publish::StoredObject>& there) {
        std::set<std::string> names;
        // This is the test's own reckoning of what an upload still has to send; later tests
        // compare its size with the number the tool prints.
        for (const auto& o : publish::release_objects(out)) {
            const auto found = there.find(o.rel);
            const fs::path file = out / o.rel;
            // An immutable object counts as soon as its name is there, since its bytes do not
            // change under that name. A mutable one, such as the list, keeps its name from release
            // to release, so its size and ETag decide.
            if (found == there.end() ||
                (!o.immutable && (found->second.size != fs::file_size(file) ||
                                  found->second.etag != publish::expected_etag(file))))
                names.insert(o.rel);
        }
        return names;
    }

    static std::size_t number_after(const std::string& text, const std::string& word) {
        const auto at = text.find(word);
        if (at == std::string::npos) return static_cast<std::size_t>(-1);
        return std::strtoul(text.c_str() + at + word.size(), nullptr, 10);
    }

    // Members are destroyed in reverse order: declared before server_, this folder outlasts the
    // process that keeps its port file and log in it.
    ToolTempDir dir_{"upload"};
    std::unique_ptr<S3Server> server_;
    std::string aws_;
    int gets_ = 0;
};

TEST_F(UploadTest, ADryRunSendsNothingThenEveryObjectLandsWithItsHeaders) {
    if (aws_.empty()) GTEST_SKIP() << "awscli (aws) is not installed: nothing to read the objects back with";
    const fs::path client = dir_ / "client", out = dir_ / "release";
    client_files(client, 3, 10);
    put_file(client / "readme.txt", "hello\n");
    // The key holds letters outside ASCII and a space. It must be encoded alike in the request and
    // in the text that is signed, or the server refuses the signature.
    put_file(client / "ünïcode name.dat", noise(900, 3));
    publish(client, "1.5", out);

    // A dry run says what it would send and sends nothing.
    const ToolRun dry = upload(out, {"--dry-run"});
    ASSERT_EQ(dry.exit_code, 0) << dry.output;
    const auto objects = publish::release_objects(out);
    EXPECT_NE(dry.output.find("dry run: would upload " + std::to_string(objects.size()) + " objects"), std::string::npos)
        << dry.output;
    EXPECT_NE(dry.output.find("would upload s3://k9-releases/game/Kelmora9patcherlist/patchlist.json"), std::string::npos);
    // The printed text alone proves nothing, so the bucket itself is listed.
    EXPECT_TRUE(bucket().empty());

    const ToolRun r = upload(out);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("uploaded " + std::to_string(objects.size()) + " objects"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("; 0 already there; in "), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(SECRET), std::string::npos);

    const auto there = bucket();
    // An equal count here and an answer for each name in the loop below together mean that the
    // bucket holds the release and nothing else.
    ASSERT_EQ(there.size(), objects.size());
    for (const auto& o : objects) {
        SCOPED_TRACE(o.rel);
        const rapidjson::Document h = head("game/" + o.rel);
        ASSERT_TRUE(h.IsObject());
        EXPECT_EQ(std::string(h["ContentType"].GetString()), o.content_type);
        EXPECT_EQ(std::string(h["CacheControl"].GetString()), o.cache_control);
        EXPECT_EQ(h["ContentLength"].GetUint64(), fs::file_size(out / o.rel));
        // S3 returns the ETag with its quotation marks as part of the value, while expected_etag
        // gives it without them.
        EXPECT_EQ(std::string(h["ETag"].GetString()), "\"" + publish::expected_etag(out / o.rel) + "\"");
    }
    EXPECT_EQ(get("game/" + std::string(release::LIST_FILE)), slurp(out / std::string(release::LIST_FILE)));
    EXPECT_EQ(get("game/Kelmora9/readme.txt"), "hello\n");

    // Run again: everything is there.
    const ToolRun again = upload(out);
    ASSERT_EQ(again.exit_code, 0) << again.output;
    // "0 replaced" matters as well: the list and the plain paths may change under their names, so
    // the tool has to recognise them as equal and not send them again.
    EXPECT_NE(again.output.find("uploaded 0 objects, 0.0 MB (0 replaced); " + std::to_string(objects.size()) +
                                " already there"),
              std::string::npos)
        << again.output;
}

// Each failure ends with its own exit code and names the object and the store's answer; the
// bucket is as it was.
TEST_F(UploadTest, FailuresNameTheObjectAndTheStoresAnswerAndChangeNothing) {
    const fs::path client = dir_ / "client", out = dir_ / "release";
    client_files(client, 4, 20);
    publish(client, "1.5", out);
    ASSERT_EQ(upload(out).exit_code, 0);
    // 1.6 changes two of the four files and is built but not uploaded, so the cases have something
    // left to send. With a bucket already up to date, the user without write permission would
    // never get to a PUT that could be refused.
    client_files(client, 2, 90);
    publish(client, "1.6", out);
    const auto before = bucket();

    // A port nothing listens on.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 lets the system choose a free port, and getsockname reads back which one. The socket
    // never listens and is closed, so a connection to that port is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    ::close(fd);

    struct Case {
        const char* name;
        std::vector<Env> env;
        std::vector<std::string> args;  // after "upload --out DIR"
        int exit_code;
        std::vector<std::string> said;
        fs::path folder = {};  // --out, when not the release
    };
    const std::string endpoint = server_->endpoint();
    // Two ways to be no release: `broken` has a list that does not parse, `empty` has none. Both
    // end with 10, and only the message tells them apart.
    put_file(dir_ / "broken" / std::string(release::LIST_FILE), "{not json");
    fs::create_directories(dir_ / "empty");
    // The exit codes group the causes: 20 for credentials and permissions, 21 for the bucket, 22
    // for an endpoint that cannot be reached, 2 for the command line and 10 for the folder.
    const std::vector<Case> cases = {
        {"wrong secret", {{"AWS_SECRET_ACCESS_KEY", "not-the-secret"}}, {"--to", to(), "--endpoint", endpoint}, 20,
         {"s3://k9-releases/game/", "403 SignatureDoesNotMatch: The request signature we calculated"}},
        {"unknown key", {{"AWS_ACCESS_KEY_ID", "AKIAK9NOSUCHKEY00000"}}, {"--to", to(), "--endpoint", endpoint}, 20,
         {"s3://k9-releases/game/", "403 InvalidAccessKeyId"}},
        {"no credentials", {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}}, {"--to", to(), "--endpoint", endpoint},
         20, {"no credentials"}},
        // The server's second user may list and read, not write: the first PUT is refused.
        {"missing permission", {{"AWS_ACCESS_KEY_ID", std::string(KEY_ID) + "R"}, {"AWS_SECRET_ACCESS_KEY", std::string(SECRET) + "R"}},
         {"--to", to(), "--endpoint", endpoint}, 20, {"uploading s3://k9-releases/game/Kelmora9/", "403 AccessDenied"}},
        {"no such bucket", {}, {"--to", "s3://k9-no-such-bucket/game", "--endpoint", endpoint}, 21,
         {"s3://k9-no-such-bucket/game/", "404 NoSuchBucket"}},
        {"unreachable endpoint", {}, {"--to", to(), "--endpoint", closed}, 22,
         {"s3://k9-releases/game/", "the endpoint " + closed + " cannot be reached"}},
        {"not an s3 URL", {}, {"--to", "https://k9-releases/game", "--endpoint", endpoint}, 2, {"is not s3://BUCKET"}},
        {"a folder without a list", {}, {"--to", to(), "--endpoint", endpoint}, 10, {"is not a release folder"}, dir_ / "empty"},
        {"a list that cannot be read", {}, {"--to", to(), "--endpoint", endpoint}, 10, {"cannot be read as a release"},
         dir_ / "broken"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Env& e : c.env) {
            // The tool inherits this process's environment. An empty value removes the variable,
            // because the case is about a missing setting and not about an empty one.
            if (e.value.empty()) ::unsetenv(e.name.c_str());
            else ::setenv(e.name.c_str(), e.value.c_str(), 1);
        }
        std::vector<std::string> args{"upload", "--out", (c.folder.empty() ? out : c.folder).string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The two keys are put back right after the run and before the checks, so that a case that
        // changes them does not pass its values on to the next.
        const ToolRun r = publisher(args);
        ::setenv("AWS_ACCESS_KEY_ID", KEY_ID, 1);
        ::setenv("AWS_SECRET_ACCESS_KEY", SECRET, 1);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
        for (const std::string& s : c.said) EXPECT_NE(r.output.find(s), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find(SECRET), std::string::npos);
        EXPECT_EQ(r.output.find("not-the-secret"), std::string::npos);
        const auto after = bucket();
        // Asserted first because at() throws for a missing name. Equal counts and each old name
        // found mean the same set of names, and the ETags show that none was overwritten.
        ASSERT_EQ(after.size(), before.size());
        for (const auto& [rel, o] : before) EXPECT_EQ(after.at(rel).etag, o.etag) << rel;
    }
}

// A store without conditional writes refuses If-None-Match: the upload puts the objects plainly.
TEST_F(UploadTest, AStoreWithoutConditionalWritesGetsPlainPuts) {
    start_server({"--no-conditional-writes"});
    // start_server may have recorded a skip or a failure without ending this test, and there would
    // be no endpoint to upload to.
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path client = dir_ / "client", out = dir_ / "release";
    client_files(client, 3, 120);
    publish(client, "1.5", out);
    const ToolRun r = upload(out);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // Exit code 0 alone would not show that the objects refused at first were sent again; this
    // compares the bucket with the folder.
    EXPECT_TRUE(differing(out, bucket()).empty());
}

// The standard places, in order: the environment, then the shared credentials file's profile;
// the region from the config file.
TEST_F(UploadTest, CredentialsAndRegionComeFromTheStandardPlaces) {
    const fs::path client = dir_ / "client", out = dir_ / "release";
    client_files(client, 1, 30);
    publish(client, "1.5", out);
    // The default profile pairs the right key with a wrong secret, and only [ops] has the right
    // one. The store's answer therefore tells which profile was read: SignatureDoesNotMatch for
    // the default, success for ops.
    put_file(dir_ / "credentials", std::string("[default]\naws_access_key_id = ") + KEY_ID +
                                       "\naws_secret_access_key = wrong-default\n\n[ops]\naws_access_key_id = " + KEY_ID +
                                       "\naws_secret_access_key = " + SECRET + "\n");
    // Found through HOME, which start_server points at dir_. Its default profile is the right one,
    // unlike that of the file above, so the two files cannot be confused either.
    put_file(dir_ / ".aws/credentials", std::string("[default]\naws_access_key_id = ") + KEY_ID +
                                            "\naws_secret_access_key = " + SECRET + "\n");
    // A region the request is signed for; moto accepts any, so a broken config shows as no signing at all.
    put_file(dir_ / "config", "[profile ops]\nregion = eu-central-1\n");
    struct Case {
        const char* name;
        std::vector<Env> env;
        int exit_code;
        const char* said;
    };
    const std::string file = (dir_ / "credentials").string(), config = (dir_ / "config").string();
    // In the first case the environment is right and the file's default is wrong, so success shows
    // that the environment comes first. The later cases remove both keys from the environment to
    // reach the files.
    const std::vector<Case> cases = {
        {"environment before the file", {{"AWS_SHARED_CREDENTIALS_FILE", file}}, 0, "dry run: would upload"},
        {"the file's default profile", {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}, {"AWS_SHARED_CREDENTIALS_FILE", file}},
         20, "SignatureDoesNotMatch"},
        {"the file's named profile and its region",
         {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}, {"AWS_SHARED_CREDENTIALS_FILE", file},
          {"AWS_PROFILE", "ops"}, {"AWS_CONFIG_FILE", config}},
         0, "dry run: would upload"},
        {"~/.aws/credentials", {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}}, 0, "dry run: would upload"},
        {"a profile the file lacks",
         {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}, {"AWS_SHARED_CREDENTIALS_FILE", file}, {"AWS_PROFILE", "none"}},
         20, "no credentials"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Env& e : c.env) {
            if (e.value.empty()) ::unsetenv(e.name.c_str());
            else ::setenv(e.name.c_str(), e.value.c_str(), 1);
        }
        // A dry run is enough, since it already has to ask the store what is there, and a wrong
        // signature fails at that point. It also leaves the bucket empty for the next case.
        const ToolRun r = upload(out, {"--dry-run"});
        // Removes everything the case has set, AWS_PROFILE and the file paths included, before the
        // two usual keys return; otherwise the next case would still read this one's file.
        for (const Env& e : c.env) ::unsetenv(e.name.c_str());
        ::setenv("AWS_ACCESS_KEY_ID", KEY_ID, 1);
        ::setenv("AWS_SECRET_ACCESS_KEY", SECRET, 1);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
        EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("wrong-default"), std::string::npos);
    }
    EXPECT_TRUE(bucket().empty());
}

// More than one page of the listing (1,000 names each): a second run finds every object. Then
// more than one DeleteObjects batch (1,000 names each): a prune after every file changed.
TEST_F(UploadTest, ListingAndDeletesSpanPagesAndBatches) {
    const fs::path client = dir_ / "client", out = dir_ / "release";
    // Each file is stored under more than one name, so 520 files give over 1,200 objects, enough
    // for a second page. The assertion below keeps watch over that if the packing ever changes.
    client_files(client, 520, 40, 200);
    publish(client, "1.5", out);
    const std::size_t objects = publish::release_objects(out).size();
    ASSERT_GT(objects, 1200u);
    const ToolRun r = upload(out);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(bucket().size(), objects);
    // A listing that stopped after its first page would make the names beyond 1,000 look missing,
    // and this run would send them again.
    const ToolRun again = upload(out);
    ASSERT_EQ(again.exit_code, 0) << again.output;
    EXPECT_NE(again.output.find("uploaded 0 objects, 0.0 MB (0 replaced); " + std::to_string(objects) + " already there"),
              std::string::npos)
        << again.output;

    // Seeds from 4000 on do not meet the 40 to 559 used before, so the content of each file
    // changes and the packed objects of 1.5 lose their last use.
    client_files(client, 520, 4000, 200);
    publish(client, "1.6", out);
    ASSERT_EQ(upload(out).exit_code, 0);
    const auto both = bucket();
    const auto fetched = publish::paths_fetched_by(decode_patch_list(slurp(out / std::string(release::LIST_FILE))));
    // Counts without the tool's help what has to go: objects under Kelmora9/ that the new list
    // does not fetch, and the kept list of 1.5. Each match adds 1.
    std::size_t doomed = 0;
    for (const auto& [rel, o] : both)
        doomed += (rel.rfind("Kelmora9/", 0) == 0 && !fetched.count(rel)) || rel == "Kelmora9patcherlist/releases/patch_1.5.json";
    ASSERT_GT(doomed, 1000u);
    const ToolRun p = publisher({"prune", "--to", to(), "--keep-releases", "1", "--endpoint", server_->endpoint()});
    ASSERT_EQ(p.exit_code, 0) << p.output;
    // The "; " in front fixes where the number starts, so that 1040 would not be found inside
    // 11040.
    EXPECT_NE(p.output.find("; " + std::to_string(doomed) + " objects deleted"), std::string::npos) << p.output;
    EXPECT_EQ(bucket().size(), both.size() - doomed);
}

// A 200 MiB file goes up in parts and reads back whole; an upload ended half-way leaves no
// incomplete multipart upload and no changed list.
TEST_F(UploadTest, LargeObjectsGoUpInPartsAndAnEndedUploadIsAborted) {
    if (aws_.empty()) GTEST_SKIP() << "awscli (aws) is not installed: nothing to read the objects back with";
    const fs::path client = dir_ / "client", out = dir_ / "release";
    const std::uintmax_t size = 200ull << 20;
    {
        // The braces end the stream's life, which writes out its buffer before publish reads the
        // file.
        fs::create_directories(client);
        std::ofstream big(client / "huge.pak", std::ios::binary);
        // Written in pieces of 1 MiB, so the whole file is never held in memory. Each piece has a
        // seed of its own, so parts that were swapped or repeated would change the hash checked at
        // the end.
        for (std::uint32_t i = 0; i < 200; ++i) big << noise(1u << 20, 1000 + i);
    }
    put_file(client / "small.txt", "small\n");
    publish(client, "1.5", out);

    // Ended with SIGTERM once a multipart upload is open: the tool aborts it and fails.
    const fs::path log = dir_ / "ended.log";
    // Started with spawn because the test needs the pid while the tool still runs.
    const pid_t pid = spawn({bin("kelmora9-publish").string(), "upload", "--out", out.string(), "--to", to(), "--endpoint",
                             server_->endpoint(), "--threads", "2"},
                            log);
    bool open = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Asks the store itself until it reports an open multipart upload, so that the signal arrives
    // in the middle of one.
    while (!open && std::chrono::steady_clock::now() < end) {
        const ToolRun l = aws({"s3api", "list-multipart-uploads", "--bucket", BUCKET});
        open = l.output.find("\"UploadId\"") != std::string::npos;
        if (wait_for(pid, 0) >= 0) break;
    }
    ::kill(pid, SIGTERM);
    // After the signal the tool still has to tell the store to abort the open upload, so it gets
    // up to 60 seconds before it is killed.
    const int code = wait_for(pid, 60);
    if (code < 0) end_process(pid);
    // Asserted only now that the process is gone, so a failure here does not leave it running.
    ASSERT_TRUE(open) << "no multipart upload was seen open: " << slurp(log);
    EXPECT_EQ(code, 23) << slurp(log);
    EXPECT_NE(slurp(log).find("interrupted"), std::string::npos) << slurp(log);
    // The parts of an unfinished multipart upload stay in the store without showing up in a normal
    // listing, so this question has to be asked separately.
    EXPECT_EQ(aws({"s3api", "list-multipart-uploads", "--bucket", BUCKET}).output.find("UploadId"), std::string::npos);
    // The list is sent last, so a run that was ended early must not have reached it.
    EXPECT_EQ(bucket().count(std::string(release::LIST_FILE)), 0u);

    const ToolRun r = upload(out);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // The file is stored unpacked under two names, its plain path and a versioned one made from
    // its hash. Both have the full size, so both have to go up in parts.
    for (const std::string& key : {std::string("game/Kelmora9/huge.pak"), "game/Kelmora9/" + publish::versioned_raw_rel("huge.pak", sha256_file(client / "huge.pak"))}) {
        SCOPED_TRACE(key);
        const rapidjson::Document h = head(key);
        ASSERT_TRUE(h.IsObject());
        EXPECT_EQ(h["ContentLength"].GetUint64(), size);
        const std::string etag = h["ETag"].GetString();
        // 200 MiB in parts of 16 MiB are 12.5, so 13 parts with the last one of 8 MiB. S3 ends the
        // ETag of such an object with a dash and the number of parts, which shows the part size as
        // well.
        EXPECT_NE(etag.find("-13\""), std::string::npos) << etag;  // 16 MiB parts
    }
    const fs::path back = dir_ / "huge.back";
    ASSERT_EQ(aws({"s3api", "get-object", "--bucket", BUCKET, "--key", "game/Kelmora9/huge.pak", back.string()}).exit_code, 0);
    EXPECT_EQ(sha256_file(back), sha256_file(client / "huge.pak"));
    // The ETag of an object sent in parts is not the MD5 of its content. To find the plain
    // huge.pak unchanged, the tool has to work out the same form from the local file.
    const ToolRun again = upload(out);
    EXPECT_NE(again.output.find("uploaded 0 objects"), std::string::npos) << again.output;
}

// Killed mid-way: the list stays the old one; the rerun sends exactly what is still missing.
// Then a later release sends only its changed objects.
TEST_F(UploadTest, AKilledRunLeavesTheOldListAndTheRerunSendsOnlyWhatIsMissing) {
    const fs::path client = dir_ / "client", out = dir_ / "release";
    client_files(client, 30, 50);
    publish(client, "1.5", out);
    ASSERT_EQ(upload(out).exit_code, 0);
    // Read before the next publish replaces the file; the store must still hold exactly these
    // bytes after the kill.
    const std::string list15 = slurp(out / std::string(release::LIST_FILE));

    client_files(client, 400, 60, 4000);
    publish(client, "1.6", out);
    // All that 1.6 has to send, counted before the upload starts. The killed run must have made
    // this number smaller.
    const std::size_t changed = differing(out, bucket()).size();
    const fs::path log = dir_ / "killed.log";
    const pid_t pid = spawn({bin("kelmora9-publish").string(), "upload", "--out", out.string(), "--to", to(), "--endpoint",
                             server_->endpoint(), "--threads", "2"},
                            log);
    // Read after the start, so it may already include the first new objects. The loop below waits
    // for 40 more than this, which puts the kill inside the transfer.
    const std::size_t before = bucket().size();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (bucket().size() < before + 40 && std::chrono::steady_clock::now() < end && wait_for(pid, 0) < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid, SIGKILL);
    // SIGKILL leaves the tool no chance to clean up, unlike the SIGTERM in the test above. 137
    // shows that the signal ended it; a 0 would mean that it had finished first and the rest of
    // this test would prove nothing.
    EXPECT_EQ(wait_for(pid, 30), 128 + SIGKILL) << "the upload ended before it was killed: " << slurp(log);

    // A request the store had whole when the upload died may still land: wait for a still bucket.
    auto after_kill = bucket();
    // Two listings 250 ms apart with the same count are taken as a bucket at rest. Twenty rounds
    // limit the pauses to 5 seconds in all.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        auto now = bucket();
        if (now.size() == after_kill.size()) break;
        after_kill = std::move(now);
    }
    publish::AwsCredentials c{KEY_ID, SECRET, "", "the test"};
    publish::StoreOptions o;
    o.endpoint = server_->endpoint();
    o.region = "us-east-1";
    publish::ObjectStore store(publish::parse_s3_url(to()), c, o);
    // A missing list becomes an empty text, which fails the comparison instead of throwing.
    EXPECT_EQ(store.get(std::string(release::LIST_FILE)).value_or(""), list15);
    const std::set<std::string> missing = differing(out, after_kill);
    EXPECT_LT(missing.size(), changed);
    EXPECT_TRUE(missing.count(std::string(release::LIST_FILE)));

    const ToolRun r = upload(out);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // The exact number shows both that nothing stored before the kill is sent twice and that
    // nothing is overlooked.
    EXPECT_NE(r.output.find("uploaded " + std::to_string(missing.size()) + " objects"), std::string::npos)
        << r.output << "\nexpected " << missing.size();
    EXPECT_TRUE(differing(out, bucket()).empty());
    EXPECT_EQ(store.get(std::string(release::LIST_FILE)).value_or(""), slurp(out / std::string(release::LIST_FILE)));

    // The next release changes 5 files: only its changed objects go up.
    for (int i = 0; i < 5; ++i)
        put_file(client / "data/part0" / ("file " + std::to_string(i) + ".bin"), noise(5000, 700 + static_cast<std::uint32_t>(i)));
    publish(client, "1.7", out);
    const std::set<std::string> next = differing(out, bucket());
    const ToolRun second = upload(out);
    ASSERT_EQ(second.exit_code, 0) << second.output;
    EXPECT_NE(second.output.find("uploaded " + std::to_string(next.size()) + " objects"), std::string::npos)
        << second.output << "\nexpected " << next.size();
    // Five changed files bring a few objects each, and the mutable ones of the release come on
    // top. A full upload would be over 400, so 40 leaves room without hiding a resend.
    EXPECT_LT(next.size(), 40u);
    EXPECT_TRUE(differing(out, bucket()).empty());
}

// Requests run at once: as HTTP/2 streams on one connection where the endpoint offers it over
// TLS, else on up to --threads kept-alive connections; each body carries the checksum asked
// for. nginx stands in front of the store and logs each request's protocol, connection and
// checksum headers.
TEST_F(UploadTest, ConcurrentRequestsUseHttp2StreamsOrUpToTheirConnectionsWithChecksums) {
    if (NginxServer::binary().empty()) GTEST_SKIP() << "nginx is not installed (scripts/deps installs it)";
    const fs::path client = dir_ / "client", out = dir_ / "release";
    client_files(client, 60, 110, 500);
    publish(client, "1.5", out);
    const std::size_t objects = publish::release_objects(out).size();
    // The server's certificate comes from a CA made for this test; AWS_CA_BUNDLE points the tool
    // at it for the run.
    const TestPki pki = make_test_pki(dir_ / "pki");
    const std::string origin = server_->endpoint();
    struct Case {
        const char* name;
        bool tls;
        const char* threads;
        const char* protocol;
        // HTTP/2 has to manage with exactly one connection. For HTTP/1.1 the lower limit of 2
        // shows that requests really ran side by side, and the upper one is the --threads value.
        long connections_at_least, connections_at_most;
        const char* checksum;
    } cases[] = {
        {"https: HTTP/2 streams on one connection", true, "8", "HTTP/2.0", 1, 1, "sha256"},
        {"http: HTTP/1.1 on up to 4 connections, Content-MD5", false, "4", "HTTP/1.1", 2, 4, "md5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path log = dir_ / (std::string(c.tls ? "tls" : "plain") + "-access.log");
        // `client_max_body_size 0` turns off nginx's limit on the size of a body, which would
        // refuse larger objects. The access log refers to the format `front`, which is defined
        // further down.
        NginxServer front(dir_.path(), 0,
                          "access_log " + log.string() + " front;\n"
                          "    client_max_body_size 0;\n"
                          "    location / {\n"
                          "      proxy_pass " + origin + ";\n"
                          "      proxy_set_header Host $http_host;\n"  // what the client signed
                          "      proxy_http_version 1.1;\n"
                          "    }");
        // nginx accepts log_format only at the http level, outside the server block. $uri stands
        // last because the file names contain spaces: the fields before it can be split at blanks,
        // and the rest of the line is the name.
        front.set_http_extra(
            "log_format front '$server_protocol $connection $request_method $status "
            "[$http_x_amz_checksum_sha256] [$http_content_md5] $uri';");
        if (c.tls) front.use_tls(pki.server_cert, pki.server_key);
        front.start();
        ::setenv("AWS_CA_BUNDLE", pki.ca_cert.c_str(), 1);
        // Each case has a prefix of its own, `tls` or `plain`. Under a shared one the second case
        // would find everything in place and send no PUT at all.
        const ToolRun r = publisher({"upload", "--out", out.string(), "--to", to(c.tls ? "tls" : "plain"), "--endpoint",
                                     front.base(), "--threads", c.threads, "--checksum", c.checksum});
        ::unsetenv("AWS_CA_BUNDLE");
        ASSERT_EQ(r.exit_code, 0) << r.output << front.error_log();
        // Stopped before the log is read, so that the last requests are in it.
        front.stop();
        std::istringstream lines(slurp(log));
        std::set<std::string> connections;
        std::size_t puts = 0;
        const std::string below = std::string("/") + BUCKET + "/" + (c.tls ? "tls" : "plain") + "/";
        for (std::string line; std::getline(lines, line);) {
            std::istringstream w(line);
            std::string protocol, connection, method, status, sha256, md5, uri;
            w >> protocol >> connection >> method >> status >> sha256 >> md5;
            // Skips the blank and takes the rest of the line, so that "file 7.bin" stays in one
            // piece.
            std::getline(w >> std::ws, uri);
            EXPECT_EQ(protocol, c.protocol);
            EXPECT_EQ(status, "200");
            connections.insert(connection);
            // Requests such as the listing count for the protocol, status and connection checks
            // above, but they carry no object whose checksum could be compared.
            if (method != "PUT") continue;
            ++puts;
            // Each body's checksum, of the kind asked for, as the store would verify it.
            ASSERT_EQ(uri.rfind(below, 0), 0u) << uri;
            // What follows the prefix is the object's path in the release, which leads back to the
            // local file it was made from.
            const fs::path file = out / uri.substr(below.size());
            // The headers carry the digest in base64 and not in hex. nginx logs a header that was
            // not sent as a dash, so "[-]" shows that the other kind is absent.
            const std::string want_sha = "[" + publish::base64_of(publish::hex_to_bytes(sha256_file(file))) + "]";
            // expected_etag serves as the MD5 here. That holds only for objects sent in one piece,
            // as these small files are.
            const std::string want_md5 = "[" + publish::base64_of(publish::hex_to_bytes(publish::expected_etag(file))) + "]";
            EXPECT_EQ(sha256, std::string(c.checksum) == "sha256" ? want_sha : "[-]") << uri;
            EXPECT_EQ(md5, std::string(c.checksum) == "md5" ? want_md5 : "[-]") << uri;
        }
        // One PUT for each object: none left out and none sent twice.
        EXPECT_EQ(puts, objects);
        EXPECT_GE(static_cast<long>(connections.size()), c.connections_at_least);
        EXPECT_LE(static_cast<long>(connections.size()), c.connections_at_most);
    }
}

// prune --to: the objects only dropped releases fetch go, in batches; the kept ones, the list,
// its signature, the news and anything else of the operator's stay.
TEST_F(UploadTest, PruneDeletesWhatNoKeptReleaseFetches) {
    const fs::path client = dir_ / "client", out = dir_ / "release";
    std::vector<std::set<std::string>> fetched;
    for (int v = 5; v <= 8; ++v) {
        // Each release changes 3 files and removes one.
        for (int i = 0; i < 3; ++i)
            put_file(client / ("f" + std::to_string(i) + ".bin"), noise(2000, static_cast<std::uint32_t>(v * 10 + i)));
        std::error_code ec;
        // In the first round this asks for gone4.bin, which never existed; removing nothing is no
        // error. Each gone<N>.bin thus belongs to release 1.N only, and its plain path is free to
        // go once that release is dropped.
        fs::remove(client / ("gone" + std::to_string(v - 1) + ".bin"), ec);
        put_file(client / ("gone" + std::to_string(v) + ".bin"), noise(1000, static_cast<std::uint32_t>(v)));
        publish(client, "1." + std::to_string(v), out);
        // Uploading after each publish gathers all four releases in the bucket, although the local
        // folder keeps three by default and drops 1.5 when 1.8 comes.
        ASSERT_EQ(upload(out).exit_code, 0);
        fetched.push_back(publish::paths_fetched_by(decode_patch_list(slurp(out / std::string(release::LIST_FILE)))));
    }
    // Other things of the operator in the bucket are never touched.
    {
        publish::AwsCredentials c{KEY_ID, SECRET, "", "the test"};
        publish::StoreOptions o;
        o.endpoint = server_->endpoint();
        o.region = "us-east-1";
        publish::ObjectStore store(publish::parse_s3_url(to()), c, o);
        // Put there with the store client, since a release never contains such a file. It lies
        // directly below the prefix, outside the folders that the prune may clear.
        publish::StoreRequest r;
        r.method = "PUT";
        r.rel = "robots.txt";
        r.body.text = "x";
        ASSERT_EQ(store.perform(r).status, 200);
    }
    const auto full = bucket();
    std::set<std::string> keep;
    // Releases 1.5 to 1.8 have the indexes 0 to 3, so starting at 2 collects what 1.7 and 1.8
    // fetch.
    for (std::size_t i = 2; i < fetched.size(); ++i) keep.insert(fetched[i].begin(), fetched[i].end());
    std::set<std::string> doomed;
    for (const auto& [rel, o] : full) {
        // Only client files and kept lists may be deleted. Whatever else lies below the prefix is
        // expected to stay, whether a list names it or not.
        const bool release_kind = rel.rfind("Kelmora9/", 0) == 0 || rel.rfind("Kelmora9patcherlist/releases/", 0) == 0;
        if (release_kind && !keep.count(rel) && rel != "Kelmora9patcherlist/releases/patch_1.7.json" &&
            rel != "Kelmora9patcherlist/releases/patch_1.8.json")
            doomed.insert(rel);
    }
    // Without these two the set could be empty, and the checks below would pass although nothing
    // was deleted.
    ASSERT_TRUE(doomed.count("Kelmora9patcherlist/releases/patch_1.5.json"));
    ASSERT_TRUE(doomed.count("Kelmora9/gone5.bin"));

    const std::vector<std::string> prune{"prune", "--to", to(), "--keep-releases", "2", "--endpoint", server_->endpoint()};
    std::vector<std::string> dry = prune;
    dry.push_back("--dry-run");
    const ToolRun d = publisher(dry);
    ASSERT_EQ(d.exit_code, 0) << d.output;
    EXPECT_NE(d.output.find("dry run: pruned s3://k9-releases/game/: kept patch_1.8, patch_1.7; dropped patch_1.6, patch_1.5; " +
                            std::to_string(doomed.size()) + " objects to delete"),
              std::string::npos)
        << d.output;
    // The line break at the end fixes where the name stops, so a longer name with the same
    // beginning does not count as a match.
    for (const std::string& rel : doomed) EXPECT_NE(d.output.find("would delete s3://k9-releases/game/" + rel + "\n"), std::string::npos);
    EXPECT_EQ(bucket().size(), full.size());

    const ToolRun p = publisher(prune);
    ASSERT_EQ(p.exit_code, 0) << p.output;
    EXPECT_NE(p.output.find(std::to_string(doomed.size()) + " objects deleted"), std::string::npos) << p.output;
    const auto left = bucket();
    for (const auto& [rel, o] : full) EXPECT_EQ(left.count(rel), doomed.count(rel) ? 0u : 1u) << rel;
    // The loop above speaks only of names that were there before; this says outright that these
    // three exist now.
    for (const std::string& rel : {std::string(release::LIST_FILE), std::string("_headers"), std::string("robots.txt")})
        EXPECT_EQ(left.count(rel), 1u) << rel;

    // Without a live list nothing tells what players need: nothing is deleted.
    const ToolRun other = publisher({"prune", "--to", to("elsewhere"), "--keep-releases", "1", "--endpoint", server_->endpoint()});
    // Nothing was ever uploaded below this prefix, so there is no list to go by. The tool has to
    // fail with 23 and name the object it looked for, not treat everything as unneeded.
    EXPECT_EQ(other.exit_code, 23) << other.output;
    EXPECT_NE(other.output.find("s3://k9-releases/elsewhere/Kelmora9patcherlist/patchlist.json does not exist"),
              std::string::npos)
        << other.output;
}

// The bucket behind nginx as the CDN (proxy_pass, caching on): a real pass brings a folder to
// the release, first 1.5, then 1.6 after the next upload.
TEST_F(UploadTest, APassThroughTheCdnBringsAFolderToTheRelease) {
    if (NginxServer::binary().empty()) GTEST_SKIP() << "nginx is not installed (scripts/deps installs it)";
    // nginx passes requests on without signing them, so this test needs a bucket that can be read
    // without credentials.
    start_server({"--public-read"});
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path client = dir_ / "client", out = dir_ / "release", game = dir_ / "game";
    client_files(client, 12, 80);
    put_file(client / "big.pak", noise(3u << 20, 81));
    publish(client, "1.5", out);
    ASSERT_EQ(upload(out).exit_code, 0);

    const std::string origin = server_->endpoint().substr(std::string("http://").size());
    // The slash at the end of proxy_pass makes nginx put /k9-releases/game/ in place of the
    // location's own slash, so /Kelmora9/big.pak is fetched from below the prefix. The
    // Cache-Control stored with an object outranks proxy_cache_valid: the list says no-cache and
    // is fetched anew, while versioned objects may be served from the cache.
    NginxServer cdn(dir_.path(), 0,
                    "location / {\n"
                    "      proxy_pass http://" + origin + "/" + BUCKET + "/game/;\n"
                    "      proxy_cache edge;\n"
                    "      proxy_cache_valid 200 1h;\n"
                    "      proxy_cache_key $uri$is_args$args;\n"
                    "      add_header X-Cache $upstream_cache_status;\n"
                    "    }");
    const fs::path cache = dir_ / "edge-cache";
    fs::create_directories(cache);
    // proxy_cache_path belongs at the http level, and the zone name has to match the `proxy_cache
    // edge` above.
    cdn.set_http_extra("proxy_cache_path " + cache.string() + " keys_zone=edge:1m max_size=100m;");
    cdn.start();

    // Both rounds share the game folder and the cache. The second pass has to update what the
    // first one brought, and a list served stale from the cache would leave the files of 1.5 in
    // place.
    for (const char* version : {"1.5", "1.6"}) {
        SCOPED_TRACE(version);
        if (std::string(version) == "1.6") {
            for (int i = 0; i < 4; ++i)
                put_file(client / "data/part0" / ("file " + std::to_string(i) + ".bin"), noise(4500, 900 + static_cast<std::uint32_t>(i)));
            publish(client, "1.6", out);
            ASSERT_EQ(upload(out).exit_code, 0);
        }
        const ToolRun pass = run_tool(bin("run_pass"), {cdn.base(), game.string(), (dir_ / "version.txt").string()}, {}, 120);
        ASSERT_EQ(pass.exit_code, 0) << pass.output << cdn.error_log();
        // Walks the client folder, so each file of the release has to arrive with the right
        // content; files that exist only in `game` are not looked at.
        for (const auto& e : fs::recursive_directory_iterator(client)) {
            if (!e.is_regular_file()) continue;
            const fs::path rel = fs::relative(e.path(), client);
            EXPECT_EQ(sha256_file(game / rel), sha256_file(e.path())) << rel;
        }
    }
}

}  // namespace
}  // namespace k9::test
