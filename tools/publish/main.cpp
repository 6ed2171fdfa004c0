#include "publish.h"

int main(int argc, char** argv) { return k9::publish::main_entry(argc, argv); }
