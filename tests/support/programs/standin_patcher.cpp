// A stand-in patcher for the self-update worker's tests. Appends to "started.log" in its
// working folder a line with the size of its own file (a replaced copy differs in size) and
// the arguments it was given, and with "--hold SECONDS" stays running that long before it
// logs "ended".

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto size = fs::file_size(fs::read_symlink("/proc/self/exe", ec), ec);
    {
        std::ofstream log("started.log", std::ios::app);
        log << "started " << size;
        for (int i = 1; i < argc; ++i)
            if (std::string(argv[1]) != "--hold") log << " " << argv[i];
        log << "\n";
    }
    if (argc == 3 && std::string(argv[1]) == "--hold") {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(argv[2])));
        std::ofstream log("started.log", std::ios::app);
        log << "ended\n";
    }
    return 0;
}
