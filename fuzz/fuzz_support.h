#pragma once
// What the fuzz targets share: a fresh folder per input and the checks that hold whatever
// the input was.

#include "util/utf8_path.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace k9::fuzz {

namespace fs = std::filesystem;

// Stops the run with a message; libFuzzer saves the input that led here.
[[noreturn]] inline void broken(const std::string& what) {
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// A folder of its own below the temporary directory, made once per process.
inline const fs::path& scratch() {
    static const fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "k9-fuzz-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) broken("cannot create a scratch folder");
        return fs::path(tmpl);
    }();
    return dir;
}

inline void put(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

inline std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry below `dir`, links not followed: relative path to a kind and the content of
// regular files ("L" + target for links, "D" for folders, "F" + bytes for files).
inline std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string rel = utf8_from_path(it->path().lexically_relative(dir));
        const fs::file_status st = it->symlink_status(ec);
        if (fs::is_symlink(st))
            out[rel] = "L" + utf8_from_path(fs::read_symlink(it->path(), ec));
        else if (fs::is_directory(st))
            out[rel] = "D";
        else
            out[rel] = "F" + slurp(it->path());
    }
    if (ec) broken("cannot list " + utf8_from_path(dir) + ": " + ec.message());
    return out;
}

// Log lines of the code under test would flood the fuzzer's output.
inline void quiet_stdout() {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) broken("cannot silence standard output");
}

}  // namespace k9::fuzz
