// The factory, the driver interface and the five objects' properties.
#include <dlfcn.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "driver_fixture.hpp"
#include "zc_core/error.hpp"

namespace driver_test {
namespace {

using namespace hal;

TEST_F(DriverTest, FactoryAndInterfacesCountReferences) {
  // The factory answers only the plug-in type and adds no reference.
  void* handle = dlopen(host->bundle().executable.c_str(), RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD gives a handle only for a library that is already loaded. The factory found
  // through it therefore works on the same static state as the host's driver, and the pointers can
  // be compared.
  ASSERT_NE(handle, nullptr);
  auto factory = reinterpret_cast<FactoryFunction>(dlsym(handle, "HarkwellAudio_Create"));
  EXPECT_EQ(factory(nullptr, &kPlugInTypeUuid), static_cast<const void*>(driver));
  EXPECT_EQ(factory(nullptr, &kDriverInterfaceUuid), nullptr);
  EXPECT_EQ(factory(nullptr, nullptr), nullptr);
  // Gives back only the reference that dlopen took. The host holds its own, so the driver stays
  // mapped.
  dlclose(handle);

  // Loading queried the driver interface once: the count is 1.
  EXPECT_EQ(ops().add_ref(driver), 2u);
  // Each query that succeeds adds a reference. The count goes from 2 to 4 here, which is why the
  // first release below returns 3.
  for (const Uuid& id : {kUnknownInterfaceUuid, kDriverInterfaceUuid}) {
    void* out = nullptr;
    EXPECT_EQ(ops().query_interface(driver, id, &out), kOk);
    EXPECT_EQ(out, static_cast<const void*>(driver));
  }
  void* out = nullptr;
  // The plug-in type is what the factory is asked for and is no interface to query. Neither this
  // refusal nor the one for a null out pointer may add a reference, or the releases below would be
  // off.
  EXPECT_EQ(ops().query_interface(driver, kPlugInTypeUuid, &out), kNoInterface);
  EXPECT_EQ(ops().query_interface(driver, kDriverInterfaceUuid, nullptr), kBadObject);
  EXPECT_EQ(ops().release(driver), 3u);
  EXPECT_EQ(ops().release(driver), 2u);
  EXPECT_EQ(ops().release(driver), 1u);
  EXPECT_EQ(ops().release(driver), 0u);
  EXPECT_EQ(ops().release(driver), 0u);  // stays at 0; nothing is freed
  // The driver is static, so it stays usable at a count of 0 and can be counted up again.
  EXPECT_EQ(ops().add_ref(driver), 1u);

  // The two devices are fixed, so none can be created or destroyed. The calls for a configuration
  // change are still answered with kOk.
  EXPECT_EQ(ops().create_device(driver, nullptr, nullptr, nullptr), kUnsupportedOperation);
  EXPECT_EQ(ops().destroy_device(driver, kMicId), kUnsupportedOperation);
  EXPECT_EQ(ops().perform_device_configuration_change(driver, kMicId, 0, nullptr), kOk);
  EXPECT_EQ(ops().abort_device_configuration_change(driver, kMicId, 0, nullptr), kOk);
}

TEST_F(DriverTest, ForeignReferencesAreRefused) {
  // A driver reference is recognised by its address alone. This one leads to a null table, so a
  // method that looked through it before comparing the address would crash here.
  DriverInterface* other_table = nullptr;
  const DriverRef foreign = &other_table;
  const PropertyAddress a = address(kPropClass);
  std::uint32_t v = 0, size = 0;
  std::uint8_t flag = 0;
  void* out = nullptr;
  EXPECT_EQ(ops().query_interface(foreign, kDriverInterfaceUuid, &out), kBadObject);
  // add_ref and release return a count and has_property a flag, so they have no status to give and
  // answer 0 for a foreign reference.
  EXPECT_EQ(ops().add_ref(foreign), 0u);
  EXPECT_EQ(ops().release(foreign), 0u);
  EXPECT_EQ(ops().initialize(foreign, nullptr), kBadObject);
  EXPECT_EQ(ops().has_property(foreign, kMicId, 0, &a), 0);
  EXPECT_EQ(ops().is_property_settable(foreign, kMicId, 0, &a, &flag), kBadObject);
  EXPECT_EQ(ops().get_property_data_size(foreign, kMicId, 0, &a, 0, nullptr, &size), kBadObject);
  EXPECT_EQ(ops().get_property_data(foreign, kMicId, 0, &a, 0, nullptr, 4, &size, &v), kBadObject);
  EXPECT_EQ(ops().set_property_data(foreign, kMicId, 0, &a, 0, nullptr, 4, &v), kBadObject);
  const ClientInfo client{7, 7, 1, nullptr};
  EXPECT_EQ(ops().add_device_client(foreign, kMicId, &client), kBadObject);
  EXPECT_EQ(ops().remove_device_client(foreign, kMicId, &client), kBadObject);
  EXPECT_EQ(ops().start_io(foreign, kMicId, 0), kBadObject);
  EXPECT_EQ(ops().get_zero_time_stamp(foreign, kMicId, 0, nullptr, nullptr, nullptr), kBadObject);
  // The cycle and both buffers are null, so the reference has to be checked before any of them is
  // touched.
  EXPECT_EQ(
      ops().do_io_operation(foreign, kMicId, 3, 0, kOpReadInput, 0, nullptr, nullptr, nullptr),
      kBadObject);
}

TEST_F(DriverTest, FixedValuesOfEveryObject) {
  // Each value is read as 32 bits and value() also insists on a size of exactly 4. For the related
  // devices this means that the list holds one id, the device itself. Both devices name the same
  // clock domain, in line with the equal time stamps they give. The Mic can be the default device,
  // while the Feed is hidden and cannot.
  const struct {
    ObjectId object;
    std::uint32_t selector;
    std::uint32_t expected;
  } cases[] = {
      {kPlugInId, kPropBaseClass, kClassObject},
      {kPlugInId, kPropClass, kClassPlugIn},
      {kPlugInId, kPropOwner, 0},
      {kMicId, kPropClass, kClassDevice},
      {kMicId, kPropOwner, kPlugInId},
      {kMicId, kPropTransportType, kTransportVirtual},
      {kMicId, kPropRelatedDevices, kMicId},
      {kMicId, kPropClockDomain, fourcc("zclk")},
      {kMicId, kPropIsAlive, 1},
      {kMicId, kPropIsRunning, 0},
      {kMicId, kPropCanBeDefault, 1},
      {kMicId, kPropCanBeSystemDefault, 0},
      {kMicId, kPropIsHidden, 0},
      {kMicId, kPropLatency, 0},
      {kMicId, kPropSafetyOffset, 0},
      {kMicId, kPropZeroTimeStampPeriod, 16384},
      {kFeedId, kPropBaseClass, kClassObject},
      {kFeedId, kPropRelatedDevices, kFeedId},
      {kFeedId, kPropClockDomain, fourcc("zclk")},
      {kFeedId, kPropCanBeDefault, 0},
      {kFeedId, kPropIsHidden, 1},
      {kMicStreamId, kPropClass, kClassStream},
      {kMicStreamId, kPropOwner, kMicId},
      {kMicStreamId, kPropIsActive, 1},
      {kMicStreamId, kPropDirection, 1},
      {kMicStreamId, kPropTerminalType, kTerminalMicrophone},
      {kMicStreamId, kPropStartingChannel, 1},
      {kFeedStreamId, kPropOwner, kFeedId},
      {kFeedStreamId, kPropDirection, 0},
      {kFeedStreamId, kPropTerminalType, kTerminalLine},
      {kFeedStreamId, kPropLatency, 0},
  };
  for (const auto& c : cases) {
    // On failure the selector is printed as its bytes lie in memory, so its letters come out
    // reversed on a little-endian machine.
    EXPECT_EQ(value<std::uint32_t>(c.object, c.selector), c.expected)
        << c.object << " " << std::string(reinterpret_cast<const char*>(&c.selector), 4);
  }

  // A string is handed out with a reference for the reader, which text() releases after copying
  // the characters.
  EXPECT_EQ(text(kPlugInId, kPropManufacturer), "Harkwell");
  EXPECT_EQ(text(kPlugInId, kPropResourceBundle), "");
  EXPECT_EQ(text(kMicId, kPropName), "Harkwell Mic");
  EXPECT_EQ(text(kFeedId, kPropName), "Harkwell Feed");
  EXPECT_EQ(text(kMicId, kPropDeviceUid), "com.harkwell.mic");
  EXPECT_EQ(text(kFeedId, kPropDeviceUid), "com.harkwell.feed");
  EXPECT_EQ(text(kFeedId, kPropModelUid), "com.harkwell.audiodriver.model");
  EXPECT_EQ(text(kFeedId, kPropManufacturer), "Harkwell");

  EXPECT_EQ(value<double>(kFeedId, kPropNominalSampleRate), 48000.0);
  // The minimum equals the maximum, so 48000 is the single rate on offer.
  const auto rates = value<ValueRange>(kMicId, kPropAvailableSampleRates);
  EXPECT_EQ(rates.minimum, 48000.0);
  EXPECT_EQ(rates.maximum, 48000.0);
  // Channels are numbered from 1, so the stereo pair is 1 and 2 and not 0 and 1.
  const auto stereo = value<std::array<std::uint32_t, 2>>(kMicId, kPropPreferredStereoChannels);
  EXPECT_EQ(stereo, (std::array<std::uint32_t, 2>{1, 2}));
  // value() checks the size, so this also shows that the list has exactly two entries. Their order
  // is part of what is checked.
  const auto custom = value<std::array<CustomPropertyInfo, 2>>(kMicId, kPropCustomPropertyList);
  EXPECT_EQ(custom[0].selector, kPropRouting);
  EXPECT_EQ(custom[1].selector, kPropClientList);
  for (const auto& c : custom) {
    EXPECT_EQ(c.property_data_type, kDataTypePropertyList);
    EXPECT_EQ(c.qualifier_data_type, 0u);
  }

  for (ObjectId stream : {kMicStreamId, kFeedStreamId}) {
    // The 18 channels are the nine stereo planes of the ring side by side. With 4 bytes a sample,
    // a frame takes 8 bytes on the Mic and 72 on the Feed.
    const std::uint32_t channels = stream == kMicStreamId ? 2 : 18;
    for (std::uint32_t selector : {kPropVirtualFormat, kPropPhysicalFormat}) {
      const auto f = value<StreamDescription>(stream, selector);
      EXPECT_EQ(f.sample_rate, 48000.0);
      EXPECT_EQ(f.format_id, kFormatLinearPcm);
      EXPECT_EQ(f.format_flags, 9u);
      EXPECT_EQ(f.bytes_per_packet, 4 * channels);
      // Uncompressed audio has one frame in each packet, so the sizes of a packet and a frame must
      // be the same.
      EXPECT_EQ(f.frames_per_packet, 1u);
      EXPECT_EQ(f.bytes_per_frame, 4 * channels);
      EXPECT_EQ(f.channels_per_frame, channels);
      EXPECT_EQ(f.bits_per_channel, 32u);
    }
    // The available formats are lists, and reading one as a single entry passes only if it holds
    // just that entry.
    for (std::uint32_t selector : {kPropAvailableVirtualFormats, kPropAvailablePhysicalFormats}) {
      const auto r = value<RangedStreamDescription>(stream, selector);
      EXPECT_EQ(r.format.channels_per_frame, channels);
      EXPECT_EQ(r.sample_rate_range.minimum, 48000.0);
      EXPECT_EQ(r.sample_rate_range.maximum, 48000.0);
    }
  }
}

// Every answered property reports the same size through GetPropertyDataSize as through a read;
// unanswered ones fail both ways.
TEST_F(DriverTest, SizesAgreeForEveryAnsweredProperty) {
  // The list mixes selectors of the plug-in, the devices and the streams, and each object answers
  // only its own. The last one belongs to no object, so the refused path is taken for all of them.
  const std::uint32_t selectors[] = {kPropBaseClass,
                                     kPropClass,
                                     kPropOwner,
                                     kPropManufacturer,
                                     kPropOwnedObjects,
                                     kPropDeviceList,
                                     kPropBoxList,
                                     kPropResourceBundle,
                                     kPropName,
                                     kPropDeviceUid,
                                     kPropModelUid,
                                     kPropTransportType,
                                     kPropRelatedDevices,
                                     kPropClockDomain,
                                     kPropIsAlive,
                                     kPropIsRunning,
                                     kPropCanBeDefault,
                                     kPropCanBeSystemDefault,
                                     kPropIsHidden,
                                     kPropLatency,
                                     kPropSafetyOffset,
                                     kPropZeroTimeStampPeriod,
                                     kPropNominalSampleRate,
                                     kPropAvailableSampleRates,
                                     kPropPreferredStereoChannels,
                                     kPropControlList,
                                     kPropStreams,
                                     kPropCustomPropertyList,
                                     kPropIsActive,
                                     kPropDirection,
                                     kPropTerminalType,
                                     kPropStartingChannel,
                                     kPropVirtualFormat,
                                     kPropPhysicalFormat,
                                     kPropAvailableVirtualFormats,
                                     kPropAvailablePhysicalFormats,
                                     kPropRouting,
                                     kPropClientList,
                                     fourcc("xxxx")};
  // Reading one of these hands over a cf reference that the loop has to release.
  const std::uint32_t strings[] = {kPropManufacturer, kPropResourceBundle, kPropName,
                                   kPropDeviceUid,    kPropModelUid,       kPropRouting,
                                   kPropClientList};
  // Counts what was really compared. Without it a driver that denied having any property would
  // pass, because the loop skips whatever has_property refuses.
  int answered = 0;
  // Ids 0 and 6 lie just outside the five objects. They add nothing to the total and must answer
  // kUnknownProperty like any other refusal.
  for (ObjectId object = 0; object <= 6; ++object) {
    for (std::uint32_t selector : selectors) {
      const PropertyAddress a = address(selector);
      std::uint32_t size = 99, read_size = 99;
      // Must hold the largest value read here, or that read would fail for lack of room and not
      // match its reported size.
      alignas(8) unsigned char buffer[64] = {};
      const bool has = ops().has_property(driver, object, 0, &a) != 0;
      const Status size_status =
          ops().get_property_data_size(driver, object, 0, &a, 0, nullptr, &size);
      const Status read_status = host->get(object, a, sizeof(buffer), buffer, &read_size);
      if (!has) {
        EXPECT_EQ(size_status, kUnknownProperty);
        EXPECT_EQ(read_status, kUnknownProperty);
        continue;
      }
      ++answered;
      EXPECT_EQ(size_status, kOk);
      EXPECT_EQ(read_status, kOk);
      EXPECT_EQ(read_size, size) << object << " " << selector;
      // The bytes are copied out rather than read through a cast pointer, and the type check shows
      // that a real value came back. Leaving out the release would leak one value for each string
      // property.
      if (std::find(std::begin(strings), std::end(strings), selector) != std::end(strings)) {
        cf::TypeRef ref;
        std::memcpy(&ref, buffer, sizeof(ref));
        EXPECT_NE(cf::type_of(ref), cf::Type::kInvalid);
        cf::release(ref);
      }
    }
  }
  // 8 on the plug-in (uidd needs a qualifier and is left out), 24 + 3 on the Mic, 24 on the
  // Feed, 13 on each stream.
  EXPECT_EQ(answered, 8 + 27 + 24 + 13 + 13);
}

TEST_F(DriverTest, TranslatesDeviceUids) {
  const PropertyAddress a = address(kPropTranslateUidToDevice);
  // A match must be exact: another case or a trailing space finds nothing. An unknown or null uid
  // is no error, as the read succeeds and gives id 0.
  const struct {
    const char* uid;  // null: a null string
    ObjectId expected;
  } cases[] = {{"com.harkwell.mic", kMicId},
               {"com.harkwell.feed", kFeedId},
               {"COM.HARKWELL.MIC", 0},
               {"com.harkwell.mic ", 0},
               {"", 0},
               {nullptr, 0}};
  for (const auto& c : cases) {
    cf::Ref<cf::String> uid(c.uid != nullptr ? cf::string_create(c.uid) : nullptr);
    cf::StringRef q = uid.get();
    // Starts at a value no row expects, so the driver has to write the 0 itself.
    ObjectId out = 99;
    std::uint32_t size = 0;
    // The qualifier is the string reference itself, so its address and the size of a pointer are
    // passed, not the text and its length.
    EXPECT_EQ(host->get(kPlugInId, a, 4, &out, &size, sizeof(q), &q), kOk);
    EXPECT_EQ(out, c.expected) << (c.uid ? c.uid : "null");
    EXPECT_EQ(size, 4u);
  }
  cf::Ref<cf::String> mic(cf::string_create("com.harkwell.mic"));
  cf::StringRef q = mic.get();
  ObjectId out = 0;
  std::uint32_t size = 0;
  // Four bytes are too few for a reference on a 64-bit platform. The right size with a null
  // pointer is refused in the same way, so both must be checked before the uid is read.
  EXPECT_EQ(host->get(kPlugInId, a, 4, &out, &size, 4, &q), kBadSize);
  EXPECT_EQ(host->get(kPlugInId, a, 4, &out, &size, 8, nullptr), kBadSize);
}

TEST_F(DriverTest, ObjectListsFollowScopeAndRoom) {
  // Room is given in bytes and ids take 4 each. A list is cut to the whole ids that fit and still
  // succeeds: the device list gives both ids in 8 bytes, the first in 4 and none in 2. A device
  // lists its stream under the global scope and its own direction, and nothing under the other
  // direction or an unknown scope.
  const struct {
    ObjectId object;
    std::uint32_t selector;
    std::uint32_t scope;
    std::uint32_t room;
    std::vector<ObjectId> expected;
  } cases[] = {
      {kPlugInId, kPropDeviceList, kScopeGlobal, 8, {kMicId, kFeedId}},
      {kPlugInId, kPropOwnedObjects, kScopeGlobal, 12, {kMicId, kFeedId}},
      {kPlugInId, kPropDeviceList, kScopeGlobal, 4, {kMicId}},
      {kPlugInId, kPropDeviceList, kScopeGlobal, 2, {}},
      {kMicId, kPropStreams, kScopeGlobal, 4, {kMicStreamId}},
      {kMicId, kPropStreams, kScopeInput, 4, {kMicStreamId}},
      {kMicId, kPropStreams, kScopeOutput, 4, {}},
      {kMicId, kPropOwnedObjects, kScopeInput, 4, {kMicStreamId}},
      {kMicId, kPropStreams, kScopeGlobal, 2, {}},
      {kFeedId, kPropStreams, kScopeGlobal, 4, {kFeedStreamId}},
      {kFeedId, kPropStreams, kScopeOutput, 4, {kFeedStreamId}},
      {kFeedId, kPropStreams, kScopeInput, 4, {}},
      {kFeedId, kPropOwnedObjects, fourcc("wxyz"), 4, {}},
      {kMicStreamId, kPropOwnedObjects, kScopeGlobal, 4, {}},
  };
  for (const auto& c : cases) {
    // The 77s mark slots that must stay as they are, so a write beyond the size reported is
    // caught.
    ObjectId out[3] = {77, 77, 77};
    std::uint32_t size = 99;
    EXPECT_EQ(host->get(c.object, address(c.selector, c.scope), c.room, out, &size), kOk);
    ASSERT_EQ(size, c.expected.size() * 4) << c.object << " room " << c.room;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(out[i], i < c.expected.size() ? c.expected[i] : 77u);
    }
  }
}

TEST_F(DriverTest, RefusedReadsAndTheirLogLines) {
  std::uint32_t v = 0, size = 0;
  // No out-size pointer: nope, and nothing logged.
  const PropertyAddress clas = address(kPropClass);
  // Called through the driver's own table so that the null size pointer reaches the driver as it
  // is.
  EXPECT_EQ(ops().get_property_data(driver, kMicId, 0, &clas, 0, nullptr, 4, nullptr, &v),
            kIllegalOperation);
  // Six refused reads follow: three on the Feed, two of the Mic's class and one of its client
  // list. The empty control list read after them succeeds and adds no line.
  const std::uint64_t lines_before = host->log_count();
  // The Feed answers none of the custom properties.
  for (std::uint32_t s : {kPropCustomPropertyList, kPropRouting, kPropClientList}) {
    cf::TypeRef ref = nullptr;
    EXPECT_EQ(host->get(kFeedId, address(s), 24, &ref, &size), kUnknownProperty);
    EXPECT_EQ(ref, nullptr);
  }
  EXPECT_EQ(host->get(kMicId, clas, 4, nullptr, &size), kBadSize);  // no out data
  EXPECT_EQ(host->get(kMicId, clas, 3, &v, &size), kBadSize);       // too small
  cf::TypeRef ref = nullptr;
  EXPECT_EQ(host->get(kMicId, address(kPropClientList), 4, &ref, &size), kBadSize);
  EXPECT_EQ(ref, nullptr);  // refused before anything was made
  // A value of size 0 needs no room at all.
  size = 99;
  // Null out data is accepted here although the class read above was refused for it, because there
  // is nothing to write.
  EXPECT_EQ(host->get(kFeedId, address(kPropControlList), 0, nullptr, &size), kOk);
  EXPECT_EQ(size, 0u);

  EXPECT_EQ(host->log_count() - lines_before, 6u);
  const auto lines = host->log_lines();
  EXPECT_EQ(lines.front(), "Harkwell Mic driver initialized");
  // The log shows selector and scope as four letters but the status as a decimal number. This line
  // comes from one of the Feed's three refusals.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "GetPropertyData object 4 selector zcrt scope glob size 24 -> 2003332927"),
            lines.end());
  // This is the read of the class with 3 bytes of room, and the line gives the size the caller
  // offered.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "GetPropertyData object 2 selector clas scope glob size 3 -> 561211770"),
            lines.end());
}

TEST_F(DriverTest, SettableProperties) {
  // The status tells whether the object has the property and the flag whether it may be set.
  // Routing is settable on the Mic and unknown on the Feed, while the client list exists but is
  // read-only.
  const struct {
    ObjectId object;
    std::uint32_t selector;
    Status status;
    std::uint8_t settable;
  } cases[] = {
      {kMicId, kPropRouting, kOk, 1},
      {kMicId, kPropNominalSampleRate, kOk, 0},
      {kMicId, kPropClientList, kOk, 0},
      {kFeedId, kPropRouting, kUnknownProperty, 0},
      {kMicStreamId, kPropIsActive, kOk, 1},
      {kFeedStreamId, kPropVirtualFormat, kOk, 1},
      {kFeedStreamId, kPropPhysicalFormat, kOk, 1},
      {kFeedStreamId, kPropDirection, kOk, 0},
      {kPlugInId, kPropDeviceList, kOk, 0},
  };
  for (const auto& c : cases) {
    const PropertyAddress a = address(c.selector);
    std::uint8_t settable = 9;
    EXPECT_EQ(ops().is_property_settable(driver, c.object, 0, &a, &settable), c.status);
    // The flag counts only with kOk, so it is not compared after a refusal.
    if (c.status == kOk) {
      EXPECT_EQ(settable, c.settable) << c.object << " " << c.selector;
    }
  }
  const PropertyAddress a = address(kPropRouting);
  // A missing out pointer is answered with kUnknownProperty, even for a property that exists and
  // can be set.
  EXPECT_EQ(ops().is_property_settable(driver, kMicId, 0, &a, nullptr), kUnknownProperty);
}

TEST_F(DriverTest, StreamFormatsAreCheckedButFixed) {
  const StreamDescription mic = value<StreamDescription>(kMicStreamId, kPropVirtualFormat);
  // Copies the Mic's format and changes one field, so each row differs from an accepted format in
  // a known way.
  auto with = [&](auto change) {
    StreamDescription f = mic;
    change(f);
    return f;
  };
  // Rate, format id and channel count decide. Other flags pass, and so does the Feed row, which
  // has 18 channels but still the Mic's 8 bytes a frame. A size one byte short of the 40 is
  // refused before the format matters.
  const struct {
    ObjectId stream;
    std::uint32_t selector;
    StreamDescription format;
    std::uint32_t size;
    Status expected;
  } cases[] = {
      {kMicStreamId, kPropVirtualFormat, with([](auto& f) { f.sample_rate = 44100; }), 40,
       kUnsupportedFormat},
      {kMicStreamId, kPropPhysicalFormat, mic, 40, kOk},
      {kMicStreamId, kPropVirtualFormat, with([](auto& f) { f.format_flags = 0; }), 40, kOk},
      {kMicStreamId, kPropVirtualFormat, with([](auto& f) { f.channels_per_frame = 18; }), 40,
       kUnsupportedFormat},
      {kFeedStreamId, kPropVirtualFormat, with([](auto& f) { f.channels_per_frame = 18; }), 40,
       kOk},
      {kMicStreamId, kPropVirtualFormat, with([](auto& f) { f.format_id = fourcc("aac "); }), 40,
       kUnsupportedFormat},
      {kMicStreamId, kPropVirtualFormat, mic, 39, kBadSize},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host->set(c.stream, address(c.selector), c.size, &c.format), c.expected);
  }
  // The sets above leave the formats as they were: the Mic still reads 48000 after the attempt
  // with 44100, and the Feed still has 18 channels.
  EXPECT_EQ(value<StreamDescription>(kMicStreamId, kPropVirtualFormat).sample_rate, 48000.0);
  EXPECT_EQ(value<StreamDescription>(kFeedStreamId, kPropVirtualFormat).channels_per_frame, 18u);

  const std::uint32_t one = 1;
  const double rate = 44100;
  EXPECT_EQ(host->set(kMicStreamId, address(kPropIsActive), 4, &one), kOk);
  // Without data even a settable property is refused.
  EXPECT_EQ(host->set(kMicStreamId, address(kPropIsActive), 4, nullptr), kUnknownProperty);
  // The nominal rate can be read but not set, and routing can be set on the Mic alone, so both are
  // refused as unknown.
  EXPECT_EQ(host->set(kMicId, address(kPropNominalSampleRate), 8, &rate), kUnknownProperty);
  EXPECT_EQ(host->set(kFeedId, address(kPropRouting), 8, &rate), kUnknownProperty);
}

// Each load starts from empty tables: the object is really unloaded in between.
TEST(DriverLoad, EveryLoadStartsEmpty) {
  // The second round is the one that proves the point. The first leaves a client and a route
  // behind, which would still be there if the library had stayed mapped. The host is destroyed at
  // the end of each round, before the next load.
  for (int round = 0; round < 2; ++round) {
    auto host = halsim::Host::load(ZC_AUDIO_BUNDLE, halsim::ClockMode::kManual);
    EXPECT_EQ(cf::dictionary_count(host->routing().get()), 0u) << round;
    EXPECT_TRUE(host->clients().empty());
    EXPECT_EQ(host->log_lines(), std::vector<std::string>{"Harkwell Mic driver initialized"});
    // The client is added before the routes are set, so set_routing has to update clients that are
    // already registered. The key "pid:5" matches by process id, although the client also has a
    // bundle id.
    host->add_client(kMicId, {5, 5, "com.example.app"});
    ASSERT_EQ(host->set_routing(routes({{"pid:5", 4}}).get()), kOk);
    EXPECT_EQ(host->clients().front().pair, 4);
  }
  // The driver's state is static and one copy is shared by the whole process, so a second host
  // cannot be loaded while the first is alive.
  EXPECT_THROW(
      {
        auto first = halsim::Host::load(ZC_AUDIO_BUNDLE);
        auto second = halsim::Host::load(ZC_AUDIO_BUNDLE);
      },
      zc_core::Error);
}

TEST(DriverLoad, BundleNamesVersionAndFactory) {
  const auto info = halsim::read_bundle(ZC_AUDIO_BUNDLE);
  EXPECT_EQ(info.version, ZC_PROJECT_VERSION);
  EXPECT_EQ(info.factory, "HarkwellAudio_Create");
  EXPECT_TRUE(std::filesystem::exists(info.executable));

  const auto dir = std::filesystem::temp_directory_path() / "zc-driver-bundle-test";
  std::filesystem::create_directories(dir / "Contents");
  // Each row stops the reader at a different check. The last one names neither a usable executable
  // nor a factory and must complain about the executable, so that check comes first. A name that
  // is a path, such as "../X", counts as no name, which keeps the executable inside the bundle.
  const struct {
    const char* plist;  // null: no file
    const char* message_part;
  } cases[] = {
      {nullptr, "Cannot read"},
      {"not a plist", "is not a property-list dictionary"},
      {"<plist><array/></plist>", "is not a property-list dictionary"},
      {"<plist><dict><key>CFBundleExecutable</key><string>X</string></dict></plist>",
       "names no factory"},
      {"<plist><dict><key>CFBundleExecutable</key><string>../X</string></dict></plist>",
       "names no executable"},
  };
  for (const auto& c : cases) {
    // Clears what the row before, or an earlier run that broke off, left behind. The first row
    // needs the file to be absent.
    std::filesystem::remove(dir / "Contents" / "Info.plist");
    // The stream is a temporary, so it is flushed and closed at the end of this statement and
    // read_bundle sees the whole text.
    if (c.plist != nullptr) std::ofstream(dir / "Contents" / "Info.plist") << c.plist;
    try {
      halsim::read_bundle(dir);
      // Reached only if read_bundle accepted the bundle. An error of another type is not caught
      // here and fails the test by itself.
      ADD_FAILURE() << c.message_part;
    } catch (const zc_core::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace driver_test
