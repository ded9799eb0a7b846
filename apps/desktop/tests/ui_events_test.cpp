/*
 * Pins down how UiEvents queues events and channel messages and hands them over as one JSON array:
 * what gives way when the queue is full, when the wakeup fires, and which messages a change of
 * generation discards. Both tests drain the queue through batch_of, which yields JSON null when
 * there is no batch.
 */
#include "harkwell_desktop/shell/ui_events.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace harkwell_desktop {
namespace {

nlohmann::json batch_of(UiEvents& events) {
  auto batch = events.take_batch();
  return batch ? nlohmann::json::parse(*batch) : nlohmann::json();
}

TEST(UiEventsTest, KeepsTheNewestInOrderAndCountsWhatGaveWay) {
  UiEvents events(3);
  int wakes = 0;
  events.set_wakeup([&] { ++wakes; });
  for (int i = 0; i < 5; ++i) events.emit_engine(R"({"n":)" + std::to_string(i) + "}");
  // Other events are never dropped, and losses upstream join the same count.
  events.emit("app-update", R"({"state":"idle"})");
  // Five engine events into room for 3 push out n = 0 and 1; those 2 plus the 2 added here make
  // the 4 reported ahead of the survivors.
  events.add_lagged(2);
  // One wakeup covers everything queued until the batch is taken; the first event after that
  // raises it to 2.
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(batch_of(events), nlohmann::json::parse(R"([
    {"event":"engine_lagged","payload":4},
    {"event":"engine","payload":{"n":2}},
    {"event":"engine","payload":{"n":3}},
    {"event":"engine","payload":{"n":4}},
    {"event":"app-update","payload":{"state":"idle"}}])"));
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(events.take_batch());
  // Taking the batch frees the room again.
  events.emit_engine(R"({"n":5})");
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(batch_of(events), nlohmann::json::parse(R"([{"event":"engine","payload":{"n":5}}])"));
}

TEST(UiEventsTest, ChannelMessagesOfAReplacedPageAreDropped) {
  UiEvents events;
  events.set_generation(1);
  events.send_channel(7, 1, R"({"type":"connected"})");
  events.set_generation(2);
  events.send_channel(7, 1, R"({"type":"done"})");
  events.send_channel(8, 2, R"({"type":"closed","reason":"x"})");
  EXPECT_EQ(batch_of(events), nlohmann::json::parse(
                                  R"([{"channel":8,"payload":{"type":"closed","reason":"x"}}])"));
  // A batch that only held stale messages is nothing to send.
  events.send_channel(7, 1, "{}");
  EXPECT_FALSE(events.take_batch());
}

}  // namespace
}  // namespace harkwell_desktop
