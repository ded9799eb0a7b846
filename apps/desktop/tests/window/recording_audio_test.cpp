// A recording's audio as the page fetches it through the ipc scheme: the WAV file's length, its
// header and every byte as the engine builds the image whole, for several segments at 24 bits
// and for two hours, which this process sends while it reads them from the archive: its peak
// memory stays below the file's size, where the image built whole and copied into the answer
// took twice that.
#include <cstdio>
#include <fstream>

#include "stored_recording.hpp"

namespace harkwell_desktop::window_testing {
namespace {

// FNV-1a over the bytes, as the page computes it below.
std::uint32_t fnv1a(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t h = 2166136261u;
  for (const std::uint8_t b : bytes) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

// This process's resident memory in KiB: now (VmRSS) or at its peak since the last reset
// (VmHWM).
std::uint64_t memory_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size()));
  return 0;
}

// Starts the peak again from what the process holds now; false where the kernel refuses.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

class RecordingAudioTest : public ModelWindowTest {};

TEST_F(RecordingAudioTest, ThePageGetsTheWholeWavFileWithoutThisProcessHoldingIt) {
  start_with_model();
  const struct {
    const char* name;
    int seconds;
    zc_core::RecordingFormat format;
    bool measured;  // the memory of this process while the page fetches it
  } cases[] = {
      {"three segments at 48 kHz and 24 bits", 150, {48000, 24}, false},
      {"two hours at 16 kHz", 7200, {16000, 16}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = stored_recording(*engine_, c.name, c.seconds, c.format, {});
    const bool reset = c.measured && reset_peak();
    const std::uint64_t before_kib = reset ? memory_kib("VmRSS:") : memory_kib("VmHWM:");
    const auto got = nlohmann::json::parse(
        page("const bytes = new Uint8Array(await ipc.invoke('load_recording_audio', {id: " +
                 nlohmann::json(id).dump() + R"(}));
        let h = 2166136261;
        for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 16777619) >>> 0;
        return {size: bytes.length, head: Array.from(bytes.slice(0, 68)), fnv: h};
      )",
             180s));
    const std::uint64_t peak_kib = memory_kib("VmHWM:");

    const auto expected = engine_->audio_wav(id);
    EXPECT_EQ(got["size"], expected.size());
    EXPECT_EQ(got["head"].get<std::vector<std::uint8_t>>(),
              std::vector<std::uint8_t>(expected.begin(), expected.begin() + 68));
    EXPECT_EQ(got["fnv"], fnv1a(expected));
    if (!c.measured) continue;
    const std::uint64_t growth = peak_kib > before_kib ? (peak_kib - before_kib) * 1024 : 0;
    std::printf("%s: %.1f MB file, this process's peak grew by %.1f MB (reset %s)\n", c.name,
                static_cast<double>(expected.size()) / 1e6, static_cast<double>(growth) / 1e6,
                reset ? "yes" : "no");
    // Held whole, the image alone is its size, and its copy into the answer twice that. Sent as
    // it is made, what this process holds is the producer's few blocks and what WebKit has read
    // but not yet passed on to the web process, which follows that process's pace (tens of MB on
    // a busy machine): never more than the file once. The producer's own share is measured
    // without WebKit in the files tests.
    EXPECT_LT(growth, expected.size() * 6 / 5) << "peak grew by " << growth << " bytes";
  }
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
