/* The reference for the native host's start-up: a C program that answers the browsers' framing
   with a fixed "hello" reply and relays nothing. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int read_all(int fd, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, (char*)buf + got, n - got);
    if (r <= 0) return -1;
    got += (size_t)r;
  }
  return 0;
}

int main(void) {
  static const char reply[] =
      "{\"app_version\":\"0.1.0\",\"browser_bundle_id\":null,\"protocol\":1,\"status\":\"ready\","
      "\"type\":\"hello\"}";
  static char body[262144];
  for (;;) {
    uint32_t length = 0;
    if (read_all(0, &length, 4) != 0) return 0;
    if (length > sizeof body || read_all(0, body, length) != 0) return 1;
    char out[4 + sizeof reply];
    uint32_t n = (uint32_t)(sizeof reply - 1);
    memcpy(out, &n, 4);
    memcpy(out + 4, reply, n);
    if (write(1, out, 4 + n) != (ssize_t)(4 + n)) return 1;
  }
}
