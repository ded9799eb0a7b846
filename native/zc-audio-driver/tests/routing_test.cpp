// The Mic's client table, the routing dictionary and the pair each client hears.
#include "driver_fixture.hpp"

namespace driver_test {
namespace {

using hal::kOk;
using halsim::ListedClient;

class DriverRouting : public DriverTest {
 protected:
  std::int32_t pair_of(std::uint32_t client) {
    for (const ListedClient& c : host->clients()) {
      if (std::uint32_t(c.client) == client) return c.pair;
    }
    ADD_FAILURE() << "client " << client << " is not listed";
    return -1;
  }
};

TEST_F(DriverRouting, PidRoutesWinOverBundleRoutes) {
  host->add_client(kMicId, {1, 123, "com.example.app"});
  host->add_client(kMicId, {2, 124, "com.example.app.agent"});
  host->add_client(kMicId, {3, 125, "com.example.apple"});
  host->add_client(kMicId, {4, 126, "com.example.app"});
  host->add_client(kMicId, {5, 127, std::nullopt});
  ASSERT_EQ(host->set_routing(routes({{"pid:123", 3}, {"com.example.app", 2}}).get()), kOk);

  const std::vector<ListedClient> expected = {{1, 123, 3, "com.example.app"},
                                              {2, 124, 2, "com.example.app.agent"},
                                              {3, 125, 0, "com.example.apple"},
                                              {4, 126, 2, "com.example.app"},
                                              {5, 127, 0, ""}};
  EXPECT_EQ(host->clients(), expected);

  // The order of the entries does not matter to a pid match.
  ASSERT_EQ(host->set_routing(routes({{"com.example.app", 2}, {"pid:123", 3}}).get()), kOk);
  EXPECT_EQ(host->clients(), expected);

  // A client registered after the update gets its pair at registration.
  host->add_client(kMicId, {6, 128, "COM.Example.App.Helper"});
  EXPECT_EQ(pair_of(6), 2);

  // An empty dictionary removes every route.
  ASSERT_EQ(host->set_routing(routes({}).get()), kOk);
  for (const ListedClient& c : host->clients()) EXPECT_EQ(c.pair, 0) << c.client;
}

TEST_F(DriverRouting, KeyMatchingRules) {
  const struct {
    std::vector<std::pair<std::string, int>> routes;
    std::int32_t pid;
    std::optional<std::string> bundle;
    std::int32_t expected;
  } cases[] = {
      {{{"com.example.Browser", 4}}, 50, "com.example.browser", 4},
      {{{"com.example.Browser", 4}}, 50, "com.example.Browser.agent.Renderer", 4},
      {{{"com.example.Browser", 4}}, 50, "com.example.BrowserX", 0},
      {{{"com.example.Browser", 4}}, 50, "com.example", 0},
      {{{"com", 1}, {"com.example", 2}}, 50, "com.example.x", 1},  // first match in order
      {{{"pid:50", 5}}, 50, std::nullopt, 5},
      {{{"PID:50", 5}}, 50, std::nullopt, 0},
      {{{"pid:50", 5}}, 500, std::nullopt, 0},
      {{{"pid:0", 5}}, 0, std::nullopt, 0},  // only positive pids are routed
      {{{"pid:-3", 5}}, -3, std::nullopt, 0},
      {{{"pid:x", 5}}, 50, "pid:x", 0},  // "pid:" keys never match a bundle id
      {{{"", 6}}, 50, "", 0},
      {{{std::string(255, 'a'), 7}}, 50, std::string(255, 'a'), 7},
      {{{std::string(256, 'a'), 7}}, 50, std::string(256, 'a'), 0},  // too long
      {{{"com.example", 8}}, 50, "com.example.", 8},
  };
  std::uint32_t id = 100;
  for (const auto& c : cases) {
    ASSERT_EQ(host->set_routing(routes(c.routes).get()), kOk);
    host->add_client(kMicId, {++id, c.pid, c.bundle});
    EXPECT_EQ(pair_of(id), c.expected)
        << c.routes.front().first << " / " << c.pid << " " << c.bundle.value_or("-");
    host->remove_client(kMicId, id);
  }
}

TEST_F(DriverRouting, BadEntriesAreSkippedButReadBack) {
  cf::Ref<cf::Dictionary> written = dictionary({
      {str("com.nine"), num(9)},
      {str("com.negative"), num(-1)},
      {str("com.text"), str("3")},
      {num(12), num(2)},
      {str("com.huge"), num(4294967299)},  // 2^32 + 3 is not 3
      {str("com.float"), cf::as_type(cf::number_create_double(2.0))},
      {str("com.good"), num(8)},
  });
  ASSERT_EQ(host->set_routing(written.get()), kOk);
  const struct {
    const char* bundle;
    std::int32_t expected;
  } cases[] = {{"com.nine", 0}, {"com.negative", 0}, {"com.text", 0},
               {"com.huge", 0}, {"com.float", 2},    {"com.good", 8}};
  std::uint32_t id = 0;
  for (const auto& c : cases) host->add_client(kMicId, {++id, 0, c.bundle});
  id = 0;
  for (const auto& c : cases) EXPECT_EQ(pair_of(++id), c.expected) << c.bundle;

  // The dictionary reads back as written, skipped entries included, in its order.
  cf::Ref<cf::Dictionary> read = host->routing();
  EXPECT_TRUE(cf::equal(cf::as_type(read.get()), cf::as_type(written.get())));
  EXPECT_EQ(cf::string_data(cf::as_string(cf::dictionary_key_at(read.get(), 0))),
            std::string("com.nine"));
  EXPECT_NE(read.get(), written.get());  // the plug-in keeps its own copy

  // A later change to the caller's dictionary does not reach the plug-in's copy.
  cf::Dictionary* mutable_routes = cf::dictionary_create_mutable(1);
  cf::Ref<cf::Dictionary> owned(mutable_routes);
  const cf::Ref<cf::Object> good(str("com.good"));
  const cf::Ref<cf::Object> one(num(1));
  cf::dictionary_set(mutable_routes, good.get(), one.get());
  ASSERT_EQ(host->set_routing(owned.get()), kOk);
  cf::Ref<cf::Number> changed(cf::number_create(7));
  cf::dictionary_set(mutable_routes, good.get(), cf::as_type(changed.get()));
  EXPECT_EQ(cf::number_int64(cf::as_number(cf::dictionary_get(host->routing().get(), "com.good"))),
            1);
}

TEST_F(DriverRouting, OnlyTheFirst128EntriesCount) {
  std::vector<std::pair<std::string, int>> entries;
  for (int pid = 1; pid <= 129; ++pid) entries.emplace_back("pid:" + std::to_string(pid), 1);
  ASSERT_EQ(host->set_routing(routes(entries).get()), kOk);
  host->add_client(kMicId, {1, 128, std::nullopt});
  host->add_client(kMicId, {2, 129, std::nullopt});
  EXPECT_EQ(pair_of(1), 1);
  EXPECT_EQ(pair_of(2), 0);
  EXPECT_EQ(cf::dictionary_count(host->routing().get()), 129u);
}

TEST_F(DriverRouting, RefusedWritesChangeNothing) {
  ASSERT_EQ(host->set_routing(routes({{"pid:9", 3}}).get()), kOk);
  const hal::PropertyAddress zcrt = address(kPropRouting);
  cf::Ref<cf::Number> number(cf::number_create(3));
  cf::Ref<cf::Array> array(cf::array_create_mutable(0));
  const cf::TypeRef values[] = {cf::as_type(number.get()), cf::as_type(array.get()), nullptr};
  for (cf::TypeRef v : values) {
    EXPECT_EQ(host->set(kMicId, zcrt, 8, &v), hal::kIllegalOperation);
  }
  cf::Ref<cf::Dictionary> empty = routes({});
  cf::DictionaryRef d = empty.get();
  EXPECT_EQ(host->set(kMicId, zcrt, 4, &d), hal::kBadSize);
  EXPECT_EQ(cf::dictionary_count(host->routing().get()), 1u);

  // Only the accepted write was announced: object 2, 'zcrt', global scope, main element.
  const auto notes = host->notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].object, kMicId);
  ASSERT_EQ(notes[0].addresses.size(), 1u);
  EXPECT_EQ(notes[0].addresses[0].selector, kPropRouting);
  EXPECT_EQ(notes[0].addresses[0].scope, hal::kScopeGlobal);
  EXPECT_EQ(notes[0].addresses[0].element, hal::kElementMain);
}

TEST_F(DriverRouting, SixtyFourSlotsReusedInOrder) {
  std::vector<std::pair<std::string, int>> entries;
  for (int pid = 1; pid <= 65; ++pid) entries.emplace_back("pid:" + std::to_string(pid), 5);
  ASSERT_EQ(host->set_routing(routes(entries).get()), kOk);
  for (std::uint32_t id = 1; id <= 65; ++id) host->add_client(kMicId, {id, std::int32_t(id), {}});
  auto listed = host->clients();
  ASSERT_EQ(listed.size(), 64u);
  EXPECT_EQ(listed.back().client, 64);

  // The 65th client is served as unknown: pair 0, the Mic's normal input, logged every time.
  write(0, 1000, [](std::int64_t, std::uint32_t c) { return float(c + 1); });
  const auto heard = read(65, 100, 4);
  EXPECT_EQ(heard, std::vector<float>({1, 2, 1, 2, 1, 2, 1, 2}));
  const auto routed = read(64, 100, 4);
  EXPECT_EQ(routed, std::vector<float>({11, 12, 11, 12, 11, 12, 11, 12}));

  // Slot 10 (client 11) is freed; the next client takes it, with its own log count.
  for (int i = 0; i < 5; ++i) read(11, 100, 4);
  host->remove_client(kMicId, 11);
  host->add_client(kMicId, {99, 33, {}});
  listed = host->clients();
  ASSERT_EQ(listed.size(), 64u);
  EXPECT_EQ(listed[10], (ListedClient{99, 33, 5, ""}));
  const std::uint64_t before = host->log_count();
  for (int i = 0; i < 3; ++i) read(99, 100, 4);  // six operations, four logged
  EXPECT_EQ(host->log_count() - before, 4u);
}

TEST_F(DriverRouting, DepartedClientsLeaveNoPairBehind) {
  ASSERT_EQ(host->set_routing(routes({{"pid:40", 6}}).get()), kOk);
  host->add_client(kMicId, {40, 40, {}});
  host->add_client(kMicId, {40, 40, {}});  // the same client twice takes two slots
  EXPECT_EQ(host->clients().size(), 2u);
  write(0, 1000, [](std::int64_t, std::uint32_t c) { return float(c + 1); });
  EXPECT_EQ(read(40, 10, 1), std::vector<float>({13, 14}));

  host->remove_client(kMicId, 40);
  ASSERT_EQ(host->clients().size(), 1u);
  host->remove_client(kMicId, 40);
  EXPECT_TRUE(host->clients().empty());
  // Neither the departed id nor client id 0 (which every free slot holds) hears pair 6.
  for (std::uint32_t id : {40u, 0u}) EXPECT_EQ(read(id, 10, 1), std::vector<float>({1, 2}));
}

}  // namespace
}  // namespace driver_test
