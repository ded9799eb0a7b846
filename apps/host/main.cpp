// harkwell-host: started by a Chromium-family browser through the native-messaging manifest.
#include "harkwell_host/host.hpp"

int main() {
  return harkwell_host::main();
}
