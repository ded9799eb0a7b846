/*
 * Makes time-ordered random identifiers and UTC timestamps, and checks or composes other id
 * strings. new_id joins the wall clock in milliseconds with bytes from a per-thread random buffer,
 * so threads need no lock between them. A fork handler resets that buffer in the child.
 */
#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "zc_core/ids.hpp"
#include "zc_core/json/writer.hpp"

namespace zc_core {

namespace {

// Each thread draws from its own buffer of operating-system randomness (getrandom), refilled a
// page at a time; a forked child discards the buffer it inherited so parent and child never share
// random bits.
struct RandomBuffer {
  std::array<unsigned char, 4096> bytes{};
  // Starting as fully used makes the first take() fill the buffer.
  std::size_t used = bytes.size();

  void take(unsigned char* out, std::size_t n) {
    // `n` must not exceed the buffer size. Leftover bytes are dropped rather than split over a
    // refill: with used at 4090, a request for 10 refills.
    if (used + n > bytes.size()) refill();
    std::memcpy(out, bytes.data() + used, n);
    used += n;
  }

 private:
  void refill() {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      // getrandom may return fewer bytes than asked for or be interrupted by a signal, hence the
      // loop.
      ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        std::abort();  // no secure randomness: identifiers could collide, so do not go on
      }
      filled += static_cast<std::size_t>(got);
    }
    used = 0;
  }
};

thread_local RandomBuffer tls_random;

// Only the forking thread exists in the child, so resetting its own buffer is enough.
void discard_after_fork() { tls_random = RandomBuffer{}; }
const int kForkHook = ::pthread_atfork(nullptr, nullptr, discard_after_fork);

constexpr char kCrockford[] = "0123456789abcdefghjkmnpqrstvwxyz";

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01, so that a leap day falls at the end of its year. Day 0 becomes 719468:
  // era 4, year 1969 counted from March, day 306 of it, which is 1970-01-01.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the previous March-based year, so they move on by one.
  if (m <= 2) ++y;
}

void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

// Ids sort as strings by creation millisecond, since the alphabet is in ASCII order. Ids made
// within the same millisecond have no defined order.
std::string new_id() {
  (void)kForkHook;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::uint64_t ms = 0;
  // A clock set before 1970 leaves the time part at zero.
  if (ts.tv_sec >= 0)
    ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
  ms &= (std::uint64_t{1} << 48) - 1;

  unsigned char r[10];
  tls_random.take(r, sizeof r);
  // 128 bits: 48 bits of time, then 80 random bits.
  std::uint64_t hi = (ms << 16) | (std::uint64_t{r[0]} << 8) | r[1];
  std::uint64_t lo = 0;
  for (int i = 2; i < 10; ++i) lo = (lo << 8) | r[i];

  std::string out(26, '0');
  // Fills from the right, five bits per character. 26 characters hold 130 bits, so the first
  // carries only the top three and is 0 to 7.
  for (int i = 25; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kCrockford[lo & 31];
    // The low five bits of `hi` move into the top of `lo`, making the two words shift as one
    // 128-bit number.
    lo = (lo >> 5) | (hi << 59);
    hi >>= 5;
  }
  return out;
}

std::string now_iso() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::int64_t secs = ts.tv_sec;
  // Rounds down for times before 1970: -1 gives day -1 and second 86399, where plain division
  // would give day 0.
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  std::int64_t sod = secs - days * 86400;
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  const unsigned ms = static_cast<unsigned>(ts.tv_nsec / 1000000);

  std::string out = "0000-00-00T00:00:00.000Z";
  // The template has room for four year digits, so the year is held within 0 to 9999.
  auto y = static_cast<unsigned>(year < 0 ? 0 : year > 9999 ? 9999 : year);
  out[0] = static_cast<char>('0' + y / 1000);
  out[1] = static_cast<char>('0' + y / 100 % 10);
  put2(&out[2], y % 100);
  put2(&out[5], month);
  put2(&out[8], day);
  put2(&out[11], static_cast<unsigned>(sod / 3600));
  put2(&out[14], static_cast<unsigned>(sod / 60 % 60));
  put2(&out[17], static_cast<unsigned>(sod % 60));
  out[20] = static_cast<char>('0' + ms / 100);
  put2(&out[21], ms % 100);
  return out;
}

// Wider than what new_id makes: 1 to 64 ASCII letters or digits in either case.
bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

// The result is a JSON array whose length depends on the client id: ["b",7] without one,
// ["b","c",7] with one. A missing browser is written as null, so it differs from an empty name.
std::string chromium_source_id(const std::optional<std::string>& browser, std::int64_t tab_id,
                               const std::optional<std::string>& browser_client_id) {
  std::string out = "[";
  if (browser)
    json::append_string(out, *browser);
  else
    out += "null";
  out += ',';
  if (browser_client_id) {
    json::append_string(out, *browser_client_id);
    out += ',';
  }
  json::append_int(out, tab_id);
  out += ']';
  return out;
}

}  // namespace zc_core
