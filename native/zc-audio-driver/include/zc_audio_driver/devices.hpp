#pragma once
// What the desktop and the plug-in agree on: the objects of the virtual audio device, the UIDs of
// its two devices, its two custom properties and the shape of its audio. Constants only.
#include <cstdint>

#include "hal/types.hpp"

namespace zc_audio_driver {

constexpr hal::ObjectId kPlugInId = 1;
constexpr hal::ObjectId kMicId = 2;
constexpr hal::ObjectId kMicStreamId = 3;
constexpr hal::ObjectId kFeedId = 4;
constexpr hal::ObjectId kFeedStreamId = 5;

constexpr const char* kMicUid = "com.harkwell.mic";
constexpr const char* kFeedUid = "com.harkwell.feed";

// The Mic's routing dictionary ("pid:<n>" or a bundle id -> pair 0-8), settable.
constexpr std::uint32_t kPropRouting = hal::fourcc("zcrt");
// The Mic's clients: an array of {"client", "pid", "pair", "bundle_id"} dictionaries.
constexpr std::uint32_t kPropClientList = hal::fourcc("zccl");

constexpr double kSampleRate = 48000.0;
constexpr std::uint32_t kMicChannels = 2;
constexpr std::uint32_t kFeedChannels = 18;
constexpr int kPairs = 9;  // pair k is Feed channels 2k+1 and 2k+2
constexpr std::uint32_t kZeroTimeStampPeriod = 16384;

}  // namespace zc_audio_driver
