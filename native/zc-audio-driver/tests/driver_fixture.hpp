#pragma once
// Shared set-up of the driver tests: the built bundle hosted by halsim on a manual clock, and
// small helpers to build routing dictionaries, read properties and run single IO operations.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cf/cf.hpp"
#include "hal/properties.hpp"
#include "halsim/cycle.hpp"
#include "halsim/host.hpp"
#include "zc_audio_driver/devices.hpp"

namespace driver_test {

using namespace zc_audio_driver;

// A routing dictionary in the given order; values may be any cf value.
inline cf::Ref<cf::Dictionary> dictionary(
    const std::vector<std::pair<cf::TypeRef, cf::TypeRef>>& entries) {
  cf::Dictionary* d = cf::dictionary_create_mutable(entries.size());
  for (const auto& [k, v] : entries) cf::dictionary_set(d, k, v);
  for (const auto& [k, v] : entries) {
    cf::release(k);
    cf::release(v);
  }
  return cf::Ref<cf::Dictionary>(d);
}

// New values the caller owns (dictionary() takes them over).
inline cf::TypeRef str(const std::string& s) {
  return cf::as_type(cf::string_create(s.c_str()));
}
inline cf::TypeRef num(std::int64_t n) {
  return cf::as_type(cf::number_create(n));
}

inline cf::Ref<cf::Dictionary> routes(const std::vector<std::pair<std::string, int>>& entries) {
  std::vector<std::pair<cf::TypeRef, cf::TypeRef>> e;
  for (const auto& [k, v] : entries) e.emplace_back(str(k), num(v));
  return dictionary(e);
}

constexpr hal::PropertyAddress address(std::uint32_t selector,
                                       std::uint32_t scope = hal::kScopeGlobal) {
  return {selector, scope, hal::kElementMain};
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = halsim::Host::load(ZC_AUDIO_BUNDLE, halsim::ClockMode::kManual);
    driver = host->driver();
  }

  const hal::DriverInterface& ops() const { return host->ops(); }

  // Reads a fixed-size value; fails the test on any status but 0.
  template <class T>
  T value(hal::ObjectId object, std::uint32_t selector, std::uint32_t scope = hal::kScopeGlobal) {
    T out{};
    std::uint32_t size = 0;
    EXPECT_EQ(host->get(object, address(selector, scope), sizeof(T), &out, &size), hal::kOk)
        << object << " " << selector;
    EXPECT_EQ(size, sizeof(T));
    return out;
  }

  // Reads a string-valued property as text.
  std::string text(hal::ObjectId object, std::uint32_t selector) {
    auto ref = value<cf::TypeRef>(object, selector);
    std::string out = cf::string_data(cf::as_string(ref));
    cf::release(ref);
    return out;
  }

  // The Feed writes `frames` frames at output time `start`; channel c of frame t is fill(t, c).
  template <class Fill>
  void write(double start, std::uint32_t frames, Fill fill) {
    std::vector<float> mix(std::size_t(frames) * kFeedChannels);
    for (std::uint32_t i = 0; i < frames; ++i) {
      for (std::uint32_t c = 0; c < kFeedChannels; ++c) {
        mix[i * kFeedChannels + c] = fill(std::int64_t(start) + i, c);
      }
    }
    const auto cycle = halsim::cycle_info(0, frames, 0, start, 0);
    ASSERT_EQ(ops().do_io_operation(driver, kFeedId, kFeedStreamId, 0, hal::kOpWriteMix, frames,
                                    &cycle, mix.data(), nullptr),
              hal::kOk);
  }

  // What `client` hears for `frames` frames at input time `start`: ReadInput, then ProcessInput.
  std::vector<float> read(std::uint32_t client, double start, std::uint32_t frames) {
    std::vector<float> main(std::size_t(frames) * 2, -9.0f), secondary(main.size(), -9.0f);
    const auto cycle = halsim::cycle_info(0, frames, start, start + 2 * frames, 0);
    return to_vector(halsim::mic_cycle(driver, client, cycle, main.data(), secondary.data()),
                     frames);
  }

  static std::vector<float> to_vector(const float* p, std::uint32_t frames) {
    return std::vector<float>(p, p + std::size_t(frames) * 2);
  }

  std::unique_ptr<halsim::Host> host;
  hal::DriverRef driver = nullptr;
};

}  // namespace driver_test
