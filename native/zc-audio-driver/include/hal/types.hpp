#pragma once
// The plain values that cross between an audio server and its driver plug-in: four-character
// codes, status codes, object ids, property addresses, client records, IO cycle records, stream
// descriptions and interface UUIDs. Plain data; no state, so safe everywhere.
#include <cstdint>

namespace hal {

// A four-character code: the bytes of `s`, the first one most significant.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

using Status = std::int32_t;
using ObjectId = std::uint32_t;

constexpr Status kOk = 0;
constexpr Status kBadObject = Status(fourcc("!obj"));
constexpr Status kUnknownProperty = Status(fourcc("who?"));
constexpr Status kBadSize = Status(fourcc("!siz"));
constexpr Status kIllegalOperation = Status(fourcc("nope"));
constexpr Status kUnsupportedFormat = Status(fourcc("!dat"));
constexpr Status kUnsupportedOperation = Status(fourcc("unop"));
constexpr Status kNoInterface = Status(0x80000004u);

// Object classes.
constexpr std::uint32_t kClassObject = fourcc("aobj");
constexpr std::uint32_t kClassPlugIn = fourcc("aplg");
constexpr std::uint32_t kClassDevice = fourcc("adev");
constexpr std::uint32_t kClassStream = fourcc("astr");

// Property scopes; the element is a plain number, 0 the main element.
constexpr std::uint32_t kScopeGlobal = fourcc("glob");
constexpr std::uint32_t kScopeInput = fourcc("inpt");
constexpr std::uint32_t kScopeOutput = fourcc("outp");
constexpr std::uint32_t kElementMain = 0;

// IO operations a device may take part in.
constexpr std::uint32_t kOpWriteMix = fourcc("rite");
constexpr std::uint32_t kOpReadInput = fourcc("read");
constexpr std::uint32_t kOpProcessInput = fourcc("pinp");

constexpr std::uint32_t kFormatLinearPcm = fourcc("lpcm");
constexpr std::uint32_t kDataTypePropertyList = fourcc("plst");

struct PropertyAddress {
  std::uint32_t selector;
  std::uint32_t scope;
  std::uint32_t element;
};

// A process that opened a device. `bundle_id` is a cf string or null; the server owns it.
struct ClientInfo {
  std::uint32_t client_id;
  std::int32_t pid;
  std::uint8_t native_endian;
  const void* bundle_id;  // cf::StringRef
};

struct TimeStamp {
  double sample_time;
  std::uint64_t host_time;
  double rate_scalar;
  std::uint32_t flags;
  std::uint32_t reserved;
};

// What the server tells each IO operation about the cycle it belongs to.
struct IoCycleInfo {
  std::uint64_t cycle_counter;
  std::uint32_t nominal_frames;
  std::uint32_t reserved;
  TimeStamp current_time;
  TimeStamp input_time;
  TimeStamp output_time;
};

struct ValueRange {
  double minimum;
  double maximum;
};

// 40 bytes, the layout every stream format read or write uses.
struct StreamDescription {
  double sample_rate;
  std::uint32_t format_id;
  std::uint32_t format_flags;
  std::uint32_t bytes_per_packet;
  std::uint32_t frames_per_packet;
  std::uint32_t bytes_per_frame;
  std::uint32_t channels_per_frame;
  std::uint32_t bits_per_channel;
  std::uint32_t reserved;
};
static_assert(sizeof(StreamDescription) == 40);

struct RangedStreamDescription {
  StreamDescription format;
  ValueRange sample_rate_range;
};
static_assert(sizeof(RangedStreamDescription) == 56);

// One entry of a device's custom property list.
struct CustomPropertyInfo {
  std::uint32_t selector;
  std::uint32_t property_data_type;
  std::uint32_t qualifier_data_type;
};

struct Uuid {
  std::uint8_t bytes[16];
  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
};

// 443ABAB8-E7B3-491A-B985-BEB9187030DB: the plug-in type a factory is asked for.
constexpr Uuid kPlugInTypeUuid{{0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE,
                                0xB9, 0x18, 0x70, 0x30, 0xDB}};
// EEA5773D-CC43-49F1-8E00-8F96E7D23B17: the driver interface.
constexpr Uuid kDriverInterfaceUuid{{0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00,
                                     0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17}};
// 00000000-0000-0000-C000-000000000046: the base interface every driver answers.
constexpr Uuid kUnknownInterfaceUuid{{0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

}  // namespace hal
