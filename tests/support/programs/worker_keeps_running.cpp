// Stand-in self-update worker that is still running well after the patcher's 8-second watch.
#include "standin_worker.h"

int main(int argc, char**) { return run_standin_worker(argc, 12.0, 0); }
