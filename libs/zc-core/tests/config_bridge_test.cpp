/*
 * Checks how the audio bridge section of the configuration is read, validated and written. Most
 * tests parse a small document leniently, convert it to the bridge structures, and compare fields,
 * compact text or the exact error message. Validation is tested apart from reading, on structures
 * changed in memory, because a section can read well and still break a rule. The last test covers
 * the bare route list and its value form.
 */
#include <gtest/gtest.h>

#include <functional>

#include "config_test_support.hpp"
#include "zc_core/config/bridge.hpp"
#include "zc_core/json.hpp"

namespace {

using namespace config_test;
using namespace zc_core::config;
using zc_core::json::from_value;
using zc_core::json::parse;
using zc_core::json::read;
using zc_core::json::RepeatedKeys;
using zc_core::json::to_compact;

// Parses with the last repeated key winning and then converts the value, which is the lenient
// route. Tests of the strict reading call read directly.
BridgeConfig bridge_section(std::string_view text) {
  return from_value<BridgeConfig>(parse(text, RepeatedKeys::kLastWins));
}

// Gives the error text of a failed reading; `(ok)` is what the tests compare with to detect that
// nothing failed.
std::string bridge_section_failure(std::string_view text) {
  return failure_of([&] { bridge_section(text); });
}

// The default name is a valid one, so a case that gives only an id can fail only because of that
// id.
BridgeRoute route(std::string id, std::string name = "Route") {
  BridgeRoute r;
  r.id = std::move(id);
  r.name = std::move(name);
  return r;
}

TEST(BridgeSection, DefaultsAndDocumentForm) {
  const auto empty = bridge_section("{}");
  EXPECT_EQ(empty, BridgeConfig{});
  // An absent optional value is still written, as null, so the compact form names both fields even
  // when nothing is set.
  EXPECT_EQ(to_compact(empty), R"({"routes":[],"saved_default_input_uid":null})");
  // A record may also be given as an array of its fields in order; with no elements every field
  // takes its default.
  EXPECT_EQ(bridge_section("[]"), BridgeConfig{});

  // The keys are out of order and both levels hold an unknown key. Neither matters for reading,
  // and the text written afterwards has the fixed order without the unknown keys.
  const auto c = bridge_section(R"({"routes":[{"name":"Calls","id":"calls","x":1}],"other":2})");
  ASSERT_EQ(c.routes.size(), 1u);
  EXPECT_TRUE(c.routes[0].enabled);
  EXPECT_FALSE(c.routes[0].mute_sources);
  EXPECT_EQ(to_compact(c),
            R"({"routes":[{"id":"calls","name":"Calls","enabled":true,"sources":[],)"
            R"("targets":[],"mute_sources":false}],"saved_default_input_uid":null})");
  // The array form gives id and name by position, and the four fields after them fall back to the
  // same defaults.
  EXPECT_EQ(bridge_section(R"({"routes":[["calls","Calls"]]})"), c);
}

TEST(BridgeSection, SourcesAndTargets) {
  // Mixes object and array forms. In the array form the kind comes first, followed by the fields
  // of that kind in order.
  const auto c = bridge_section(R"({"routes":[{"id":"r","name":"R",
      "sources":[{"name":"Zoom","kind":"app","app_id":"us.zoom","extra":1},
                 {"kind":"mic","device_uid":"uid-1","name":"Mic","app_id":"dropped"},
                 ["mic","uid-2","Mic 2"]],
      "targets":[{"kind":"app","app_id":"a","name":"A"},["app","b","B",null],["app","c","C","/Applications/C.app"],
                 {"kind":"web","origin":"https://meet.example"},["web","https://x.example"]]}],
      "saved_default_input_uid":"built-in"})");
  const BridgeRoute& r = c.routes.at(0);
  ASSERT_EQ(r.sources.size(), 3u);
  EXPECT_EQ(std::get<BridgeSource::App>(r.sources[0]), (BridgeSource::App{"us.zoom", "Zoom"}));
  // The app_id given with this microphone belongs to the other kind, so it is ignored on reading
  // and is missing from the text checked below.
  EXPECT_EQ(std::get<BridgeSource::Mic>(r.sources[1]), (BridgeSource::Mic{"uid-1", "Mic"}));
  EXPECT_EQ(std::get<BridgeSource::Mic>(r.sources[2]), (BridgeSource::Mic{"uid-2", "Mic 2"}));
  ASSERT_EQ(r.targets.size(), 5u);
  // An absent bundle_path and an explicit null both read as no value: the first target leaves it
  // out and the second one gives null.
  EXPECT_FALSE(std::get<BridgeTarget::App>(r.targets[0]).bundle_path);
  EXPECT_EQ(r.targets[0], BridgeTarget(BridgeTarget::App{"a", "A", std::nullopt}));
  EXPECT_EQ(r.targets[1], BridgeTarget(BridgeTarget::App{"b", "B", std::nullopt}));
  EXPECT_EQ(std::get<BridgeTarget::App>(r.targets[2]).bundle_path, "/Applications/C.app");
  EXPECT_EQ(std::get<BridgeTarget::Web>(r.targets[4]).origin, "https://x.example");
  EXPECT_EQ(c.saved_default_input_uid, "built-in");

  EXPECT_EQ(to_compact(r.sources[1]), R"({"kind":"mic","device_uid":"uid-1","name":"Mic"})");
  EXPECT_EQ(to_compact(r.targets[0]),
            R"({"kind":"app","app_id":"a","name":"A","bundle_path":null})");
  // Writing and reading again must lose nothing; this also shows that the null written for a
  // missing bundle_path is accepted back.
  EXPECT_EQ(bridge_section(to_compact(c)), c);
}

TEST(BridgeSection, ReadingFailures) {
  // Null is refused where a default exists only for an absent field: enabled may be left out but
  // not be null. Arrays longer than the record are refused too, such as seven elements for the six
  // fields of a route, and the kind is case-sensitive.
  const char* failing[] = {
      "null",
      R"({"routes":null})",
      R"({"routes":[{"id":"r"}]})",
      R"({"routes":[{"name":"R"}]})",
      R"({"routes":[{"id":"r","name":"R","enabled":null}]})",
      R"({"routes":[{"id":"r","name":"R","enabled":1}]})",
      R"({"routes":[{"id":"r","name":"R","sources":null}]})",
      R"({"routes":[["r","R",true,[],[],false,1]]})",
      R"({"routes":[{"id":"r","name":"R","sources":[{"kind":"App","app_id":"a","name":"n"}]}]})",
      R"({"routes":[{"id":"r","name":"R","sources":[{"kind":"app","app_id":"a"}]}]})",
      R"({"routes":[{"id":"r","name":"R","sources":[["mic","uid"]]}]})",
      R"({"routes":[{"id":"r","name":"R","sources":[[]]}]})",
      R"({"routes":[{"id":"r","name":"R","sources":["mic"]}]})",
      R"({"routes":[{"id":"r","name":"R","targets":[["web","o","x"]]}]})",
      R"({"routes":[{"id":"r","name":"R","targets":[{"kind":"web"}]}]})",
      R"({"routes":[{"id":7,"name":"R"}]})",
      R"(["a","b","c"])",
  };
  // These texts need only fail. The checks after the loop pin the wording and the path for a few
  // of them.
  for (const char* text : failing) EXPECT_NE(bridge_section_failure(text), "(ok)") << text;
  EXPECT_EQ(
      bridge_section_failure(R"({"routes":[{"id":"r","name":"R","sources":[{"kind":"usb"}]}]})"),
      "routes[0].sources[0].kind: unknown variant `usb`, expected one of `app`, `mic`");
  EXPECT_EQ(bridge_section_failure(R"({"routes":[{"id":"r"}]})"),
            "routes[0]: missing field `name`");
  // Both id and name are missing here, and the first one in field order is reported.
  EXPECT_EQ(bridge_section_failure(R"({"routes":[{}]})"), "routes[0]: missing field `id`");
  // An empty array lacks even its first element, which is the kind, so that is the field named.
  EXPECT_EQ(bridge_section_failure(R"({"routes":[{"id":"r","name":"R","sources":[[]]}]})"),
            "routes[0].sources[0]: missing field `kind`");
  EXPECT_EQ(bridge_section_failure(R"({"routes":[{"id":"r","name":"R","targets":[[]]}]})"),
            "routes[0].targets[0]: missing field `kind`");

  // The strict reading refuses a repeated tag; the parsed document keeps the last one.
  const char* twice =
      R"({"routes":[{"id":"r","name":"R","sources":[{"kind":"app","kind":"mic","device_uid":"u","name":"n"}]}]})";
  // The strict reading reports the repeated key with the path of the record that holds it, not of
  // the whole document.
  EXPECT_EQ(failure_of([&] { read<BridgeConfig>(twice); }),
            "routes[0].sources[0]: duplicate field `kind`");
  EXPECT_TRUE(
      std::holds_alternative<BridgeSource::Mic>(bridge_section(twice).routes[0].sources[0]));
}

TEST(BridgeSection, Validation) {
  const std::string kName = "An audio bridge route needs a name of at most 60 characters";
  // An empty message means that the section is valid. Nine routes that also have bad ids and names
  // report only the count, so the count is checked first. The id made of control and accented
  // characters is given an explicit length of 8 bytes, since it contains a NUL that would
  // otherwise end it.
  const struct {
    std::function<void(BridgeConfig&)> change;
    std::string message;
  } cases[] = {
      {[](BridgeConfig&) {}, ""},
      {[](BridgeConfig& b) {
         // Eight routes are the most allowed, with the distinct ids r0 to r7, so neither the count
         // nor the duplicate rule applies.
         for (int i = 0; i < 8; ++i) b.routes.push_back(route("r" + std::to_string(i)));
       },
       ""},
      {[](BridgeConfig& b) { b.routes.assign(9, route("Bad Id", "")); },
       "At most 8 audio bridge routes"},
      {[](BridgeConfig& b) { b.routes = {route(std::string(32, 'a'))}; }, ""},
      {[](BridgeConfig& b) { b.routes = {route(std::string(33, 'a'))}; },
       "Invalid audio bridge route id \"" + std::string(33, 'a') + "\""},
      {[](BridgeConfig& b) {
         // A hyphen is allowed anywhere, even as the whole id.
         b.routes = {route("abc-123"), route("-")};
       },
       ""},
      {[](BridgeConfig& b) { b.routes = {route("Calls")}; },
       "Invalid audio bridge route id \"Calls\""},
      {[](BridgeConfig& b) { b.routes = {route("a_b")}; }, "Invalid audio bridge route id \"a_b\""},
      {[](BridgeConfig& b) { b.routes = {route(" a")}; }, "Invalid audio bridge route id \" a\""},
      {[](BridgeConfig& b) { b.routes = {route("")}; }, "Invalid audio bridge route id \"\""},
      {[](BridgeConfig& b) { b.routes = {route("a\"\\\t\n\r")}; },
       "Invalid audio bridge route id \"a\\\"\\\\\\t\\n\\r\""},
      {[](BridgeConfig& b) { b.routes = {route(std::string("a\0b\x01\u00e9\u00a0", 8))}; },
       "Invalid audio bridge route id \"a\\0b\\u{1}é\\u{a0}\""},
      {[](BridgeConfig& b) {
         b.routes = {route("calls"), route("calls")};
       },
       "Duplicate audio bridge route id \"calls\""},
      {[](BridgeConfig& b) { b.routes = {route("a", "   ")}; }, kName},
      {[](BridgeConfig& b) { b.routes = {route("a", "")}; }, kName},
      {[](BridgeConfig& b) {
         // Sixty characters of three bytes each are 180 bytes and still pass, so the limit counts
         // characters. The next case has 59 letters and two spaces, 61 in all, and fails: outer
         // spaces count towards the length.
         std::string name;
         for (int i = 0; i < 60; ++i) name += "語";
         b.routes = {route("a", name)};
       },
       ""},
      {[](BridgeConfig& b) { b.routes = {route("a", std::string(59, 'n') + "  ")}; }, kName},
      {[](BridgeConfig& b) {
         // The first route has a blank name and the second a bad id. The name is reported, so all
         // the rules for one route run before the next route is looked at.
         b.routes = {route("a", " "), route("B")};
       },
       kName},
      {[](BridgeConfig& b) { b.saved_default_input_uid = "anything \n at all"; }, ""},
  };
  // Each case starts from a fresh section, so no change carries over into the next one.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    BridgeConfig b;
    cases[i].change(b);
    EXPECT_EQ(check_message(b), cases[i].message) << "case " << i;
  }
}

TEST(BridgeSection, RouteListAndValueForm) {
  const auto routes = read_bridge_routes(parse(
      R"([{"id":"r","name":"R","sources":[{"kind":"app","app_id":"a","name":"A"},["mic","u","M"]],)"
      R"("targets":[["app","t","T"],{"kind":"web","origin":"o"}]}])"));
  ASSERT_EQ(routes.size(), 1u);
  // The value form sorts its keys by name, unlike the compact text of the structures, which keeps
  // the field order.
  EXPECT_EQ(
      bridge_routes_value(routes).dump(),
      R"([{"enabled":true,"id":"r","mute_sources":false,"name":"R",)"
      R"("sources":[{"app_id":"a","kind":"app","name":"A"},{"device_uid":"u","kind":"mic","name":"M"}],)"
      R"("targets":[{"app_id":"t","bundle_path":null,"kind":"app","name":"T"},{"kind":"web","origin":"o"}]}])");
  // This reader takes the bare list; an object that wraps it in `routes` is refused.
  EXPECT_THROW(read_bridge_routes(parse(R"({"routes":[]})")), zc_core::json::ReadError);
}

}  // namespace
