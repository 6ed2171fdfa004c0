// Stand-in for a started program (game, settings program): writes each argument on a line
// of its own, then "cwd=" and its working folder, to the file named by K9_RECORD_FILE
// ("record_start.txt" in the working folder when unset). The file appears whole.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const char* target = std::getenv("K9_RECORD_FILE");
    const fs::path out = (target && *target) ? fs::path(target) : fs::current_path() / "record_start.txt";
    const fs::path part = out.string() + ".part";
    {
        std::ofstream f(part, std::ios::binary);
        for (int i = 1; i < argc; ++i) f << argv[i] << '\n';
        f << "cwd=" << fs::current_path().string() << '\n';
    }
    std::error_code ec;
    fs::rename(part, out, ec);
    return ec ? 1 : 0;
}
