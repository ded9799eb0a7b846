#pragma once
// Makes file permissions count for a test process that runs as root: drops the capabilities that
// let root write into read-only folders and read unreadable files, from the calling thread's
// effective set (threads started afterwards inherit that). Call it before any thread starts, for
// example from a static initializer of the test program.
namespace zc_test {

// Returns false when the capabilities could not be read or changed (the process is then left as
// it was).
bool honour_file_permissions();

}  // namespace zc_test
