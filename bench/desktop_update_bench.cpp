// The updater's package work on large packages, each beside its reference tool:
// - the Ed25519 check of a 100 MB package beside `sha512sum` of the same file;
// - unpacking a 200 MB .tar.gz beside the installation and swapping it in, beside `tar -xzf` of
//   the same package into an empty folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "harkwell_desktop/updater/package.hpp"
#include "zc_test/temp_dir.hpp"
#include "zc_test/update_signer.hpp"

namespace {

namespace fs = std::filesystem;
namespace updater = harkwell_desktop::updater;

// Bytes that compress like a program's files: half random, half repeated text.
void fill(const fs::path& file, std::size_t bytes, unsigned seed) {
  // The same seed and size write the same bytes, so packages are alike from run to run.
  std::mt19937_64 rng(seed);
  std::ofstream out(file, std::ios::binary);
  std::string block(1 << 16, '\0');
  // The block is refilled on every pass, so its random half does not recur in the next 64 KiB. The
  // last write is cut to what remains: 100,000 bytes become one write of 65,536 and one of 34,464.
  for (std::size_t done = 0; done < bytes; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      // Eight-byte words alternate: even ones hold the constant, odd ones a fresh random value.
      const std::uint64_t v = (i / 8) % 2 ? rng() : 0x6172656b6c776168ull;
      std::memcpy(block.data() + i, &v, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
  }
}

// dir must stay declared before file, whose initializer uses it. The package is also held in
// memory, so the signature check is timed without reading the disk.
struct Signed100 {
  zc_test::TempDir dir{"zc-bench-sign"};
  zc_test::UpdateSigner signer;
  fs::path file = dir / "pkg.bin";
  std::string bytes, signature;
  Signed100() {
    fill(file, 100'000'000, 1);
    bytes = zc_test::read_file(file);
    signature = signer.sign(file);
  }
};

void BM_Update_Ed25519Check_100MB(benchmark::State& state) {
  Signed100 s;
  for (auto _ : state)
    if (!updater::signature_valid(s.bytes, s.signature, s.signer.public_key()))
      state.SkipWithError("signature refused");
}
BENCHMARK(BM_Update_Ed25519Check_100MB)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Reference_Sha512sum_100MB(benchmark::State& state) {
  Signed100 s;
  // The timed command includes starting a shell and the tool, and reading the file.
  const std::string command = "sha512sum '" + s.file.string() + "' >/dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha512sum failed");
}
// Real time is needed because the work happens in a child process, which this thread's CPU time
// does not count.
BENCHMARK(BM_Reference_Sha512sum_100MB)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The tree holds 40 MB + 8 x 20 MB + 200 x 0.1 MB = 220 MB before compression. It is deleted once
// packed, leaving the archive on disk and its bytes in memory.
struct Package200 {
  zc_test::TempDir dir{"zc-bench-unpack"};
  fs::path pkg = dir / "pkg.tar.gz";
  std::string bytes;
  Package200() {
    const fs::path tree = dir / "tree";
    fs::create_directories(tree / "bin");
    fs::create_directories(tree / "lib");
    fill(tree / "bin" / "harkwell-desktop", 40'000'000, 2);
    // Seeds 3 to 10 here, 20 to 219 below and 2 above never coincide, so no file repeats another's
    // random words.
    for (int i = 0; i < 8; ++i)
      fill(tree / "lib" / ("lib" + std::to_string(i) + ".so"), 20'000'000, 3 + i);
    for (int i = 0; i < 200; ++i)
      fill(tree / "lib" / ("asset" + std::to_string(i) + ".dat"), 100'000, 20 + i);
    zc_test::UpdateSigner::pack(tree, pkg);
    fs::remove_all(tree);
    bytes = zc_test::read_file(pkg);
  }
};

void BM_Update_UnpackAndSwap_200MB(benchmark::State& state) {
  Package200 p;
  const fs::path app = p.dir / "app";
  for (auto _ : state) {
    state.PauseTiming();
    // The swap needs an installation to replace; one holding just an empty bin folder is put there
    // untimed.
    fs::create_directories(app / "bin");
    state.ResumeTiming();
    const fs::path old = updater::unpack_and_swap(p.bytes, app);
    state.PauseTiming();
    // Both the returned folder and the new installation go, so the next iteration starts from the
    // same state and the deletion is not timed.
    fs::remove_all(old);
    fs::remove_all(app);
    state.ResumeTiming();
  }
  // The compressed size, well below that of the unpacked tree.
  state.counters["package_MB"] = static_cast<double>(p.bytes.size()) / 1e6;
}
BENCHMARK(BM_Update_UnpackAndSwap_200MB)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Reference_TarXzf_200MB(benchmark::State& state) {
  Package200 p;
  const fs::path out = p.dir / "out";
  const std::string command = "tar -xzf '" + p.pkg.string() + "' -C '" + out.string() + "'";
  for (auto _ : state) {
    state.PauseTiming();
    // tar does not create the folder given to -C, so it must exist before the command runs.
    fs::create_directories(out);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("tar failed");
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Reference_TarXzf_200MB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
