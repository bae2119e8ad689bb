/*
 * Passes the arguments to RunHost and returns its exit code.
 */
#include "host/entry.h"

int main(int argc, char** argv) { return host::RunHost(argc, argv); }
