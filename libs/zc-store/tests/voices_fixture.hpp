/*
 * Extends the store fixture for tests of speakers, samples and clips. The builders return values
 * with predictable contents that a test hands to the store, while the readers bypass the store's
 * voice calls and query the tables, so a result is checked against the rows themselves. All of
 * them work on the database opened by the base class.
 */
#pragma once
// A store fixture with helpers for the voice tables: vectors, clips, labelled transcript events and
// direct reads of what the voice operations stored.
#include <string>
#include <vector>

#include "store_fixture.hpp"
#include "zc_store/voices.hpp"

namespace zc_store::testing {

class VoicesTest : public StoreTest {
 protected:
  // Counts up from the seed in steps of 0.25: vec(1) is {1, 1.25, 1.5, 1.75}. Such values are
  // exact in binary, so tests can compare vectors with ==.
  static std::vector<float> vec(float seed, std::size_t n = 4) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = seed + 0.25f * static_cast<float>(i);
    return v;
  }
  static voices::VoiceClip clip(const std::optional<std::string>& session, std::int64_t start = 0,
                                std::int64_t end = 3000, bool local = false) {
    return voices::VoiceClip{zc_core::new_id(), "ignored", session, start, end, local};
  }
  // Stores a transcript event labelled with `speaker` and returns its id.
  std::string labelled(const std::string& session, std::int64_t start, std::int64_t end,
                       std::optional<std::int64_t> speaker, const std::string& state = "final") {
    auto e = event(session, start, end, "words", state);
    e.speaker = speaker;
    store_->insert_transcript(e, "live");
    return e.id;
  }
  // An empty result means that the event exists without a label. A missing event throws, so a
  // wrong id cannot pass for an unlabelled one.
  std::optional<std::int64_t> label_of(const std::string& event_id) {
    return store_->locked([&](Connection& c) -> std::optional<std::int64_t> {
      auto st = c.prepare("SELECT speaker FROM transcript_events WHERE id = ?1");
      st.bind(1, event_id);
      if (!st.step()) throw std::runtime_error("no such event");
      return st.opt_int64(0);
    });
  }
  // The ids of the profile's samples, oldest insertion first.
  std::vector<std::string> sample_ids(const std::string& profile_id) {
    return ids("SELECT id FROM voice_samples WHERE profile_id = ?1 ORDER BY rowid", profile_id);
  }
  std::vector<std::string> clip_ids(const std::string& profile_id) {
    return ids("SELECT id FROM voice_clips WHERE profile_id = ?1 ORDER BY rowid", profile_id);
  }
  // The statement must take one parameter and return text in its first column; the order of the
  // result is whatever the statement asks for.
  std::vector<std::string> ids(const char* sql, const std::string& arg) {
    return store_->locked([&](Connection& c) {
      std::vector<std::string> out;
      auto st = c.prepare(sql);
      st.bind(1, arg);
      while (st.step()) out.push_back(st.text(0));
      return out;
    });
  }
  // SQLite counts the rows inserted, updated or deleted on a connection since it was opened. Equal
  // values before and after a call show that it changed no rows.
  std::int64_t total_changes() { return count("SELECT total_changes()"); }
  voices::SpeakerRow speaker(const std::string& session, std::int64_t idx,
                             std::optional<std::string> profile = std::nullopt,
                             std::optional<float> score = std::nullopt, bool user_set = false) {
    // The vector is seeded with the index, so speakers with different indexes carry different
    // vectors: index 2 gets {2, 2.25, 2.5, 2.75}.
    return voices::SpeakerRow{
        session, idx,     "ecapa", vec(static_cast<float>(idx)), 3, 1200, std::move(profile),
        score,   user_set};
  }
};

}  // namespace zc_store::testing
