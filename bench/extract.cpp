// ZIP extraction with the digest of the job's file: one large member, and many small ones.
// Compares safe_extract_zip (the member hashed while written) with the same extraction
// followed by a read-back digest, and with bsdtar extracting the same archive plus
// "openssl dgst -sha256" reading the file back, in the same run; prints the ratios.
//
//   bench_extract [large|small|both] [--reps N] [--mib N] [--files N] [--data DIR]

#include "bench_support.h"

#include "util/utf8_path.h"
#include "update/sha256.h"
#include "update/apply/zip_extract.h"

#include <algorithm>
#include <iostream>
#include <random>

using namespace k9;
using namespace k9::bench;

namespace {

// Builds an archive in the work folder, then times three ways of getting its files out, each into
// the same emptied output folder. main picks the cases, and each case writes its ZIP through
// ZipFile before a clock is read. The rounds then feed one Timing per side, and report turns these
// into rates and ratios. The sides share the archive and the output folder, so they have to run
// one after another. A failed command or, in the large case, a differing digest throws and ends
// the program with status 1.
struct Timing {
    double wall = 1e9;
    double cpu = 1e9;
    // The two minima are independent: the best wall time and the best CPU time may come from
    // different rounds. The 1e9 start value gives way to the first real measurement.
    void keep(double w, double c) {
        wall = std::min(wall, w);
        cpu = std::min(cpu, c);
    }
};

// A deflate ZIP written member by member, data fed in 1 MiB blocks.
class ZipFile {
public:
    // libarchive needs the format chosen before the ZIP-specific compression call, and both
    // settings made before the output is opened.
    explicit ZipFile(const fs::path& path) : a_(archive_write_new()) {
        archive_write_set_format_zip(a_);
        archive_write_zip_set_compression_deflate(a_);
        if (archive_write_open_filename(a_, utf8_from_path(path).c_str()) != ARCHIVE_OK)
            throw std::runtime_error("cannot write " + utf8_from_path(path));
    }
    ~ZipFile() { archive_write_free(a_); }
    // `size` goes into the header ahead of the content, so it must equal the total of the data()
    // calls that follow. Starting the next member finishes the previous one.
    void begin(const std::string& name, std::size_t size) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(size));
        archive_write_header(a_, e);
        archive_entry_free(e);
    }
    void data(const std::string& block) { archive_write_data(a_, block.data(), block.size()); }
    // Finishes the last member and writes the ZIP's central directory, which readers need to find
    // the members.
    void close() { archive_write_close(a_); }

private:
    archive* a_;
};

// The error_code overload keeps a failed removal from throwing, and a path that does not exist is
// no error.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

void report(const char* what, const Timing& patcher, const Timing& readback, const Timing& reference,
            double bytes) {
    // Rates are in decimal megabytes of uncompressed content: 268,435,456 bytes in 0.5 s print as
    // 536.9 MB/s.
    auto row = [&](const char* name, const Timing& t) {
        std::printf("  %-44s %8.3f s wall %8.1f MB/s   %7.3f s CPU\n", name, t.wall, bytes / t.wall / 1e6, t.cpu);
    };
    std::printf("[%s]\n", what);
    row("safe_extract_zip, hashed while written", patcher);
    row("safe_extract_zip, then digest read back", readback);
    row("bsdtar -xf, then openssl dgst -sha256", reference);
    // The patcher's time is the divisor, so a value above 1 means it was faster: 1.5 s against 1.0
    // s gives 1.50x.
    std::printf("  ratio reference/patcher %.2fx (wall), read-back/patcher %.2fx (wall)\n",
                reference.wall / patcher.wall, readback.wall / patcher.wall);
}

void large(const fs::path& data, int reps, std::size_t mib) {
    const fs::path zip = data / "large.zip";
    std::string hash;
    {
        ZipFile z(zip);
        // The shift turns MiB into bytes: 256 << 20 is 268,435,456, which matches the 256 blocks
        // of 1 << 20 bytes written below.
        z.begin("data/big.pak", mib << 20);
        Sha256 h;
        for (std::size_t i = 0; i < mib; ++i) {
            const std::string block = make_content(1 << 20, i + 3);
            // The digest takes the same uncompressed blocks in the same order as the archive, so
            // the expected value is known without extracting anything.
            h.update(block.data(), block.size());
            z.data(block);
        }
        z.close();
        hash = h.hex_final();
    }
    Timing patcher, readback, reference;
    const fs::path out = data / "out";
    for (int r = 0; r < reps; ++r) {
        for (int k = 0; k < 3; ++k) {
            // Round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1, so with three
            // rounds each side has held each position once.
            const int variant = (k + r) % 3;  // each side runs first in turn
            // Emptying the folder makes each side create its files anew. This and the sync come
            // before the clocks are read, so their cost is not counted.
            remove_quietly(out);
            fs::create_directories(out);
            sync_disk();
            const double c0 = self_cpu_s(), t0 = now_s();
            if (variant == 0) {
                ExtractOptions o;
                o.own_rel = "data/big.pak";
                o.own_hash = hash;
                const ExtractResult res = safe_extract_zip(zip, out, o);
                // The comparison proves that the digest taken during extraction matches the
                // source, and it comes before keep(), so a wrong result is never recorded.
                if (res.own_digest != hash) throw std::runtime_error("digest differs");
                patcher.keep(now_s() - t0, self_cpu_s() - c0);
            } else if (variant == 1) {
                // Without options, the digest has to come from a second pass over the extracted
                // file, and that pass is inside the measured time.
                safe_extract_zip(zip, out);
                if (sha256_file(out / "data/big.pak") != hash) throw std::runtime_error("digest differs");
                readback.keep(now_s() - t0, self_cpu_s() - c0);
            } else {
                const CommandResult x = run_command({"bsdtar", "-xf", utf8_from_path(zip), "-C", utf8_from_path(out)});
                const CommandResult d =
                    run_command({"openssl", "dgst", "-sha256", "-out", "/dev/null", utf8_from_path(out / "data/big.pak")});
                if (x.status != 0 || d.status != 0) throw std::runtime_error("bsdtar or openssl failed");
                // The work happens in child processes, so the CPU time is the sum of what the two
                // commands report, while the wall time spans both in sequence.
                reference.keep(now_s() - t0, x.cpu_seconds + d.cpu_seconds);
            }
        }
    }
    remove_quietly(out);
    char title[64];
    std::snprintf(title, sizeof title, "one %zu MiB member", mib);
    report(title, patcher, readback, reference, static_cast<double>(mib << 20));
}

void small(const fs::path& data, int reps, int files) {
    const fs::path zip = data / "small.zip";
    std::uint64_t bytes = 0;
    {
        ZipFile z(zip);
        // The fixed seed repeats the same sequence of sizes from run to run, which keeps results
        // of the same build comparable.
        std::mt19937_64 rng(7);
        std::uniform_int_distribution<std::size_t> size_of(1024, 16384);
        for (int i = 0; i < files; ++i) {
            const std::string content = make_content(size_of(rng), static_cast<std::uint64_t>(i) + 1);
            // Members are spread over 50 folders by remainder: number 0 is data/d0/f0.bin and
            // number 51 is data/d1/f51.bin. Number 0 exists for any count, since main keeps the
            // count at 1 or more.
            z.begin("data/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".bin", content.size());
            z.data(content);
            // The sizes are random, so the total for the MB/s figures has to be added up here.
            bytes += content.size();
        }
        z.close();
    }
    Timing patcher, readback, reference;
    const fs::path out = data / "out";
    for (int r = 0; r < reps; ++r) {
        for (int k = 0; k < 3; ++k) {
            const int variant = (k + r) % 3;  // each side runs first in turn
            remove_quietly(out);
            fs::create_directories(out);
            sync_disk();
            const double c0 = self_cpu_s(), t0 = now_s();
            if (variant == 0) {
                // The first member stands for the job's own file; the others are extracted alike.
                ExtractOptions o;
                o.own_rel = "data/d0/f0.bin";
                safe_extract_zip(zip, out, o);
                patcher.keep(now_s() - t0, self_cpu_s() - c0);
            } else if (variant == 1) {
                safe_extract_zip(zip, out);
                // Only this one small file is read back, so the extra cost over the plain
                // extraction is one digest, not one for each member.
                sha256_file(out / "data/d0/f0.bin");
                readback.keep(now_s() - t0, self_cpu_s() - c0);
            } else {
                const CommandResult x = run_command({"bsdtar", "-xf", utf8_from_path(zip), "-C", utf8_from_path(out)});
                const CommandResult d =
                    run_command({"openssl", "dgst", "-sha256", "-out", "/dev/null", utf8_from_path(out / "data/d0/f0.bin")});
                if (x.status != 0 || d.status != 0) throw std::runtime_error("bsdtar or openssl failed");
                reference.keep(now_s() - t0, x.cpu_seconds + d.cpu_seconds);
            }
        }
    }
    remove_quietly(out);
    char title[64];
    std::snprintf(title, sizeof title, "%d members of 1-16 KiB", files);
    report(title, patcher, readback, reference, static_cast<double>(bytes));
}

}  // namespace

int main(int argc, char** argv) {
    std::string which = "both";
    int reps = 3, files = 2000;
    std::size_t mib = 256;
    fs::path data = fs::temp_directory_path() / "k9bench/extract";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // atoi gives 0 for text that is no number, and max lifts that to 1. At least one round is
        // needed, or the timings would stay at their 1e9 start value.
        if (a == "--reps" && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--mib" && i + 1 < argc) mib = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
        else if (a == "--files" && i + 1 < argc) files = std::max(1, std::atoi(argv[++i]));
        else if (a == "--data" && i + 1 < argc) data = path_from_utf8(argv[++i]);
        else which = a;
    }
    try {
        fs::create_directories(data);
        if (which == "large" || which == "both") large(data, reps, mib);
        if (which == "small" || which == "both") small(data, reps, files);
        // The peak covers the whole life of the process, including the writing of the archives.
        std::printf("peak RSS %ld KiB\n", self_max_rss_kib());
        // The work folder goes with all its content, also when --data named it. After an exception
        // this line is not reached and the files stay.
        remove_quietly(data);
    } catch (const std::exception& e) {
        std::cerr << "bench_extract: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
