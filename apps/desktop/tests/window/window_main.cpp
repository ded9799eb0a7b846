// The window tests' program: GTK and WebKit on the main thread, the tests on another.
#include "window_fixture.hpp"

int main(int argc, char** argv) {
  return harkwell_desktop::window_testing::UiThread::run_tests(argc, argv);
}
