// Stand-in self-update worker that ends with exit code 1 after 2 seconds.
#include "standin_worker.h"

int main(int argc, char**) { return run_standin_worker(argc, 2.0, 1); }
