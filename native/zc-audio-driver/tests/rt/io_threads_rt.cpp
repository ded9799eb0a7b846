// A million IO cycles on each of two threads (the Feed writing, the Mic serving its clients), with
// every allocation and lock call of those threads counted.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "cf/cf.hpp"
#include "counting_hooks.hpp"
#include "halsim/cycle.hpp"
#include "halsim/host.hpp"
#include "zc_audio_driver/devices.hpp"

namespace {

using namespace zc_audio_driver;

constexpr std::uint32_t kFrames = 256;
constexpr std::uint64_t kCycles = 1'000'000;

TEST(DriverRealtime, AMillionCyclesAllocateNothingAndTakeNoLock) {
  auto host = halsim::Host::load(ZC_AUDIO_BUNDLE, halsim::ClockMode::kManual);
  const hal::DriverRef driver = host->driver();

  // 64 known clients, one per slot, spread over the nine pairs; one client the table lacks.
  cf::Dictionary* routes = cf::dictionary_create_mutable(64);
  for (std::int32_t pid = 1000; pid < 1064; ++pid) {
    host->add_client(kMicId, {std::uint32_t(pid), pid, std::nullopt});
    cf::Ref<cf::String> key(cf::string_create(("pid:" + std::to_string(pid)).c_str()));
    cf::Ref<cf::Number> pair(cf::number_create(pid % kPairs));
    cf::dictionary_set(routes, cf::as_type(key.get()), cf::as_type(pair.get()));
  }
  cf::Ref<cf::Dictionary> owned(routes);
  ASSERT_EQ(host->set_routing(owned.get()), hal::kOk);
  const std::uint32_t readers[] = {1000, 1031, 1063, 77777};

  // The hooks see the plug-in's own calls: StartIO locks, reading the client list allocates.
  rt_hooks::count_this_thread(true);
  const std::uint64_t locks_at_start = rt_hooks::locks();
  host->ops().start_io(driver, kFeedId, 0);
  const std::uint64_t locks_after_start = rt_hooks::locks();
  const std::uint64_t allocations_at_start = rt_hooks::allocations();
  cf::TypeRef list = nullptr;
  std::uint32_t size = 0;
  const hal::PropertyAddress zccl{kPropClientList, hal::kScopeGlobal, 0};
  host->ops().get_property_data(driver, kMicId, 0, &zccl, 0, nullptr, 8, &size, &list);
  const std::uint64_t allocations_before = rt_hooks::allocations();
  const std::uint64_t locks_before = rt_hooks::locks();
  rt_hooks::count_this_thread(false);
  host->ops().stop_io(driver, kFeedId, 0);
  ASSERT_EQ(cf::array_count(cf::as_array(list)), 64u);
  cf::release(list);
  ASSERT_GT(locks_after_start, locks_at_start);
  ASSERT_GT(allocations_before, allocations_at_start);

  std::vector<float> mix(kFrames * kFeedChannels);
  for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = std::sin(0.001f * float(i));
  std::vector<float> main(kFrames * 2), secondary(kFrames * 2);
  double feed_sum = 0, mic_sum = 0;

  std::thread feed([&] {
    rt_hooks::count_this_thread(true);
    for (std::uint64_t c = 0; c < kCycles; ++c) {
      const double s = double(c * kFrames);
      halsim::feed_cycle(driver, 0, halsim::cycle_info(c, kFrames, s - kFrames, s + kFrames, 0),
                         mix.data());
      feed_sum += mix[c % mix.size()];
    }
    rt_hooks::count_this_thread(false);
  });
  std::thread mic([&] {
    rt_hooks::count_this_thread(true);
    for (std::uint64_t c = 0; c < kCycles; ++c) {
      const double s = double(c * kFrames);
      const auto cycle = halsim::cycle_info(c, kFrames, s - kFrames, s + kFrames, 0);
      const std::uint32_t client = readers[c % std::size(readers)];
      mic_sum += halsim::mic_cycle(driver, client, cycle, main.data(), secondary.data())[0];
    }
    rt_hooks::count_this_thread(false);
  });
  feed.join();
  mic.join();

  EXPECT_EQ(rt_hooks::allocations() - allocations_before, 0u);
  EXPECT_EQ(rt_hooks::locks() - locks_before, 0u);
  EXPECT_TRUE(std::isfinite(feed_sum + mic_sum));
  // Each known reader logged its first four operations; the unknown one its first four and then
  // one in 10,000 (it ran 250,000 cycles of two operations: 4 + 49 lines).
  EXPECT_EQ(host->log_count(), 1u + 3 * 4 + 4 + 49);
}

}  // namespace
