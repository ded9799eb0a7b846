// A stand-in for the desktop program that updates itself: checks the manifest it is given,
// downloads and verifies the release, installs it over the folder it is given and so becomes the
// new program (which never returns here). Arguments: manifest URL, CA file, public key, folder.
// It holds an inheritable descriptor, as a library may leave one, that the new program must not
// get.
#include <fcntl.h>

#include <cstdio>

#include "harkwell_desktop/updater/app_updater.hpp"
#include "zc_runtime/runtime.hpp"

int main(int argc, char** argv) {
  using namespace harkwell_desktop::updater;
  if (argc < 5) return 64;
  if (::open("/dev/null", O_RDONLY) < 0) return 65;  // left open, without close-on-exec
  zc_runtime::Runtime rt(zc_runtime::RuntimeOptions{2, 2});
  rt.start();
  UpdaterOptions o;
  o.config = UpdateConfig{argv[1], argv[3], "0.1.0", argv[4]};
  o.ca_file = argv[2];
  o.first_check = std::chrono::hours(1);
  auto updater = start(rt.executor(), o);
  rt.block_on(check_app_update(updater));
  if (updater->status().phase != UpdateStatus::Phase::Ready) {
    std::fprintf(stderr, "not ready: %s\n", updater->status().to_json().dump().c_str());
    return 3;
  }
  rt.block_on(install_app_update(updater));
  std::fprintf(stderr, "still here: %s\n", updater->status().to_json().dump().c_str());
  return 4;
}
