/*
 * Turns property selectors, and a few values that properties answer, into 32-bit numbers that
 * fourcc packs at compile time with the first character most significant, so "bcls" becomes
 * 0x62636C73. A selector travels in PropertyAddress::selector, where only the number counts:
 * renaming a constant changes nothing for the other side, while changing its four characters makes
 * it a different property. The two selectors special to this plug-in are kept in devices.hpp.
 */
#pragma once
// Property selectors and the values some of them answer, as four-character codes. Constants only.
#include <cstdint>

#include "hal/types.hpp"

namespace hal {

constexpr std::uint32_t kPropBaseClass = fourcc("bcls");
constexpr std::uint32_t kPropClass = fourcc("clas");
constexpr std::uint32_t kPropOwner = fourcc("stdv");
constexpr std::uint32_t kPropManufacturer = fourcc("lmak");
constexpr std::uint32_t kPropOwnedObjects = fourcc("ownd");
constexpr std::uint32_t kPropDeviceList = fourcc("dev#");
constexpr std::uint32_t kPropBoxList = fourcc("box#");
constexpr std::uint32_t kPropResourceBundle = fourcc("rsrc");
constexpr std::uint32_t kPropTranslateUidToDevice = fourcc("uidd");
constexpr std::uint32_t kPropName = fourcc("lnam");
// The trailing space is part of the code. fourcc accepts exactly four characters plus the
// terminator, so "uid" would not compile. The result, 0x75696420, differs from "uidd" (0x75696464)
// only in its last byte.
constexpr std::uint32_t kPropDeviceUid = fourcc("uid ");
constexpr std::uint32_t kPropModelUid = fourcc("muid");
constexpr std::uint32_t kPropTransportType = fourcc("tran");
constexpr std::uint32_t kPropRelatedDevices = fourcc("akin");
constexpr std::uint32_t kPropClockDomain = fourcc("clkd");
constexpr std::uint32_t kPropIsAlive = fourcc("livn");
constexpr std::uint32_t kPropIsRunning = fourcc("goin");
constexpr std::uint32_t kPropCanBeDefault = fourcc("dflt");
constexpr std::uint32_t kPropCanBeSystemDefault = fourcc("sflt");
constexpr std::uint32_t kPropIsHidden = fourcc("hidn");
constexpr std::uint32_t kPropLatency = fourcc("ltnc");
constexpr std::uint32_t kPropSafetyOffset = fourcc("saft");
constexpr std::uint32_t kPropZeroTimeStampPeriod = fourcc("ring");
constexpr std::uint32_t kPropNominalSampleRate = fourcc("nsrt");
constexpr std::uint32_t kPropAvailableSampleRates = fourcc("nsr#");
constexpr std::uint32_t kPropPreferredStereoChannels = fourcc("dch2");
constexpr std::uint32_t kPropControlList = fourcc("ctrl");
constexpr std::uint32_t kPropStreams = fourcc("stm#");
constexpr std::uint32_t kPropCustomPropertyList = fourcc("cust");
constexpr std::uint32_t kPropIsActive = fourcc("sact");
constexpr std::uint32_t kPropDirection = fourcc("sdir");
constexpr std::uint32_t kPropTerminalType = fourcc("term");
constexpr std::uint32_t kPropStartingChannel = fourcc("schn");
constexpr std::uint32_t kPropVirtualFormat = fourcc("sfmt");
constexpr std::uint32_t kPropPhysicalFormat = fourcc("pft ");
constexpr std::uint32_t kPropAvailableVirtualFormats = fourcc("sfma");
constexpr std::uint32_t kPropAvailablePhysicalFormats = fourcc("pfta");

// From here on these are answers, not selectors: they belong in the data returned for the
// transport or terminal type, not in an address.
constexpr std::uint32_t kTransportVirtual = fourcc("virt");
constexpr std::uint32_t kTerminalMicrophone = fourcc("micr");
constexpr std::uint32_t kTerminalLine = fourcc("line");

}  // namespace hal
