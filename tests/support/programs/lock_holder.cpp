// Holds an exclusive lock (flock) on the file named by its first argument, itself and with no
// child, for the seconds of its second argument (60 when absent), then ends. Killed, it lets
// go of the lock once it has ended: nothing else holds the descriptor.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int fd = ::open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
    const double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 60.0;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return 0;
}
