#pragma once
// Shared body of the stand-in self-update workers: notes how it was started in
// "worker_ran.txt" in its working folder (the number of arguments), waits, and ends.

#include "platform/platform.h"

#include <cstdio>
#include <fstream>

inline int run_standin_worker(int argc, double seconds, int exit_code) {
    // Let go of the inherited output at once, so whoever reads the patcher's output (a test
    // runner's pipe) is not held open by a worker that outlives the patcher.
    std::fclose(stdout);
    std::fclose(stderr);
    {
        std::ofstream note("worker_ran.txt", std::ios::trunc);
        note << "args=" << (argc - 1) << "\n";
    }
    k9::platform::sleep_seconds(seconds);
    return exit_code;
}
