/*
 * Hands the process arguments to run() and exits with its result.
 */
#include "harkwell_desktop/main/desktop.hpp"

int main(int argc, char** argv) { return harkwell_desktop::main::run(argc, argv); }
