/*
 * Starts the patcher with this build's deployment values and returns its exit code.
 */
#include "app/startup.h"

int main(int argc, char** argv) { return k9::run_patcher(argc, argv, k9::compiled_deployment()); }
