// Voice samples: loading the voiceprints of a model, enrolment, recognised and automatic samples,
// trimming a profile to its newest samples, and removing what a recording contributed.
#include <string>

#include "voice_columns.hpp"
#include "zc_core/error.hpp"
#include "zc_core/ids.hpp"
#include "zc_store/store.hpp"

namespace zc_store {
namespace {

// The caller chooses `id` because a sample and its clip are linked by having the same id; there is
// no separate link column. The caller also supplies the time, so that all rows of one operation
// carry the same one.
void insert_sample(Connection& c, const std::string& id, const std::string& profile_id,
                   const std::string& model, std::span<const float> vector,
                   const std::optional<std::string>& session_id, const std::string& now,
                   bool pinned) {
  auto st = c.prepare(
      "INSERT INTO voice_samples (id, profile_id, model, vector, session_id, created_at, pinned) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  st.bind(1, id).bind(2, profile_id).bind(3, model);
  // The vector goes through bind_vector, which stores an empty one as a zero-length BLOB; this is
  // why the chain of binds is split around it.
  voices::bind_vector(st, 4, vector);
  st.bind(5, session_id).bind(6, now).bind(7, pinned ? 1 : 0).run();
}

// Here `id` is the id of the sample the clip belongs to. A false `local_file` means that the times
// point into the recording `session_id`; true means that the clip has a file of its own.
void insert_clip(Connection& c, const std::string& id, const std::string& profile_id,
                 const std::optional<std::string>& session_id, std::int64_t start_ms,
                 std::int64_t end_ms, bool local_file) {
  c.prepare(
       "INSERT INTO voice_clips (id, profile_id, session_id, start_ms, end_ms, local_file) "
       "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(1, id)
      .bind(2, profile_id)
      .bind(3, session_id)
      .bind(4, start_ms)
      .bind(5, end_ms)
      .bind(6, local_file ? 1 : 0)
      .run();
}

// NOCASE folds ASCII letters, so an existing "voice 3" also blocks "Voice 3".
bool name_in_use(Connection& c, const std::string& name) {
  auto st = c.prepare("SELECT 1 FROM voice_profiles WHERE name = ?1 COLLATE NOCASE LIMIT 1");
  st.bind(1, name);
  return st.step();
}

}  // namespace

// Works on the caller's connection and opens no transaction itself, so that it commits together
// with the insert before it. It returns the clips with their own files whose rows it has just
// deleted: the list is the caller's last record of those files.
std::vector<voices::VoiceClip> voices::trim_voice_samples(Connection& c,
                                                          const std::string& profile_id,
                                                          const std::string& now) {
  // Pinned samples rank before newer unpinned ones, and rowid settles equal times. With a limit of
  // 3, a pinned sample from January and unpinned ones from February, March and April, February's
  // goes. If pinned samples fill the limit, even an unpinned sample inserted a moment ago is
  // dropped.
  c.prepare(
       "DELETE FROM voice_samples WHERE profile_id = ?1 AND rowid NOT IN ("
       "SELECT rowid FROM voice_samples WHERE profile_id = ?1 "
       "ORDER BY pinned DESC, created_at DESC, rowid DESC LIMIT ?2)")
      .bind(1, profile_id)
      .bind(2, kMaxSamplesPerProfile)
      .run();
  std::vector<VoiceClip> orphaned;
  {
    // Must run before the DELETE below, which removes these rows. Clips that still point into a
    // recording are not listed, since they have no file of their own.
    auto st = c.prepare(
        "SELECT id, profile_id, session_id, start_ms, end_ms, local_file FROM voice_clips "
        "WHERE profile_id = ?1 AND local_file = 1 "
        "AND NOT EXISTS (SELECT 1 FROM voice_samples s WHERE s.id = voice_clips.id)");
    st.bind(1, profile_id);
    while (st.step()) orphaned.push_back(clip_from_row(st));
  }
  // Takes clips of both kinds once no sample has their id.
  c.prepare(
       "DELETE FROM voice_clips WHERE profile_id = ?1 "
       "AND NOT EXISTS (SELECT 1 FROM voice_samples s WHERE s.id = voice_clips.id)")
      .bind(1, profile_id)
      .run();
  c.prepare("UPDATE voice_profiles SET updated_at = ?2 WHERE id = ?1")
      .bind(1, profile_id)
      .bind(2, now)
      .run();
  return orphaned;
}

std::vector<voices::VoiceSampleRow> Store::voice_samples(const std::string& model) {
  return locked([&](Connection& c) {
    std::vector<voices::VoiceSampleRow> out;
    // Filtering by model keeps vectors of different models apart. The order puts each voice's
    // samples together, oldest first, and a sample whose profile is missing falls out through the
    // join.
    auto st = c.prepare(
        "SELECT s.profile_id, p.name, s.vector FROM voice_samples s "
        "JOIN voice_profiles p ON p.id = s.profile_id WHERE s.model = ?1 "
        "ORDER BY s.profile_id, s.created_at, s.rowid");
    st.bind(1, model);
    // A damaged vector makes column_vector throw, so a single bad row fails the whole load instead
    // of being skipped.
    while (st.step())
      out.push_back(voices::VoiceSampleRow{st.text(0), st.text(1), voices::column_vector(st, 2)});
    return out;
  });
}

std::string Store::add_enrollment(const std::optional<std::string>& name,
                                  const std::optional<std::string>& profile_id,
                                  const std::string& model, std::span<const float> vector,
                                  const voices::VoiceClip& clip, bool replace) {
  return locked([&](Connection& c) {
    Transaction tx(c);
    const std::string now = zc_core::now_iso();
    std::string id;
    // A given profile id takes precedence and `name` is then ignored: enrolling into an existing
    // voice does not rename it. The name is used, and must be free, only when a new profile is
    // created.
    if (profile_id) {
      auto st = c.prepare("SELECT 1 FROM voice_profiles WHERE id = ?1");
      st.bind(1, *profile_id);
      if (!st.step()) throw zc_core::Error("No such voice");
      id = *profile_id;
    } else if (name) {
      if (name_in_use(c, *name)) throw zc_core::Error("That voice name is already in use");
      id = zc_core::new_id();
      c.prepare(
           "INSERT INTO voice_profiles (id, name, created_at, updated_at, auto) "
           "VALUES (?1, ?2, ?3, ?3, 0)")
          .bind(1, id)
          .bind(2, *name)
          .bind(3, now)
          .run();
    } else {
      throw zc_core::Error("Enter a name");
    }
    // Clears the voice's samples of every model, not only those of `model`. It has to come before
    // the inserts, or it would delete the new sample too.
    if (replace) {
      c.prepare("DELETE FROM voice_samples WHERE profile_id = ?1").bind(1, id).run();
      c.prepare("DELETE FROM voice_clips WHERE profile_id = ?1").bind(1, id).run();
    }
    // Both rows get clip.id, which ties them together. The owner is `id`, not clip.profile_id,
    // because a new voice's id is only created above.
    insert_clip(c, clip.id, id, clip.session_id, clip.start_ms, clip.end_ms, clip.local_file);
    // Pinned, so that later automatic samples cannot push an enrolled one out while the limit has
    // room for the pinned ones.
    insert_sample(c, clip.id, id, model, vector, clip.session_id, now, true);
    c.prepare("UPDATE voice_profiles SET updated_at = ?2 WHERE id = ?1")
        .bind(1, id)
        .bind(2, now)
        .run();
    tx.commit();
    return id;
  });
}

std::vector<voices::VoiceClip> Store::add_voice_sample(const std::string& profile_id,
                                                       const std::string& model,
                                                       std::span<const float> vector,
                                                       const std::optional<std::string>& session_id,
                                                       bool pinned) {
  return locked([&](Connection& c) {
    Transaction tx(c);
    const std::string now = zc_core::now_iso();
    // Keeps one sample per voice and recording by replacing the earlier one. Samples without a
    // recording are not replaced and simply add up until the trim.
    if (session_id)
      c.prepare("DELETE FROM voice_samples WHERE profile_id = ?1 AND session_id = ?2")
          .bind(1, profile_id)
          .bind(2, *session_id)
          .run();
    // The new id has no clip. A clip of the sample replaced above thereby loses its partner, and
    // the trim below removes it, returning it if it has its own file.
    insert_sample(c, zc_core::new_id(), profile_id, model, vector, session_id, now, pinned);
    auto orphaned = voices::trim_voice_samples(c, profile_id, now);
    tx.commit();
    return orphaned;
  });
}

// The result has two kinds of "nothing": nullopt means that the voice already had a sample from
// this recording and nothing was added, while an empty list means that the sample was processed
// and no clip file was orphaned.
std::optional<std::vector<voices::VoiceClip>> Store::add_recognized_voice_sample(
    const std::string& profile_id, const std::string& session_id, const voices::VoiceTurn& turn) {
  return locked([&](Connection& c) -> std::optional<std::vector<voices::VoiceClip>> {
    Transaction tx(c);
    {
      auto st = c.prepare(
          "SELECT 1 FROM voice_samples WHERE profile_id = ?1 AND session_id = ?2 LIMIT 1");
      st.bind(1, profile_id).bind(2, session_id);
      // Leaves before any write, so there is nothing to commit.
      if (st.step()) return std::nullopt;
    }
    const std::string id = zc_core::new_id();
    const std::string now = zc_core::now_iso();
    insert_sample(c, id, profile_id, turn.model, turn.vector, session_id, now, false);
    // The clip must be in place before the trim: if the trim drops the new sample at once, it then
    // takes the clip along. Inserted afterwards, the clip would be left without a sample.
    insert_clip(c, id, profile_id, session_id, turn.start_ms, turn.end_ms, false);
    auto orphaned = voices::trim_voice_samples(c, profile_id, now);
    tx.commit();
    return orphaned;
  });
}

// Returns the id of the voice learned at this place in the recording, whether new or found from an
// earlier run. An empty string means that the voice was deleted, so callers must check for it
// before using the id.
std::string Store::create_automatic_voice(const std::string& session_id, std::int64_t start_ms,
                                          const std::string& model, std::span<const float> vector,
                                          std::int64_t clip_start_ms, std::int64_t clip_end_ms) {
  return locked([&](Connection& c) {
    Transaction tx(c);
    {
      // The recording and start time identify the origin. A row with a NULL profile is a marker
      // left by a deletion, which differs from having no row at all.
      auto st = c.prepare(
          "SELECT profile_id FROM auto_voice_origins WHERE session_id = ?1 AND start_ms = ?2");
      st.bind(1, session_id).bind(2, start_ms);
      // A voice learned here before is reused; one the user deleted since stays deleted.
      if (st.step()) return st.is_null(0) ? std::string() : st.text(0);
    }
    // Numbering starts after the highest origin rowid, and origins outlive deleted voices, so
    // numbers tend not to come back. With a highest rowid of 6 the first try is "Voice 7"; if a
    // profile has that name, "Voice 8" follows. An empty table starts at 1.
    std::int64_t n = 0;
    {
      auto st = c.prepare("SELECT coalesce(max(rowid), 0) + 1 FROM auto_voice_origins");
      st.step();
      n = st.int64(0);
    }
    std::string name = "Voice " + std::to_string(n);
    while (name_in_use(c, name)) name = "Voice " + std::to_string(++n);

    const std::string profile_id = zc_core::new_id();
    const std::string sample_id = zc_core::new_id();
    const std::string now = zc_core::now_iso();
    c.prepare(
         "INSERT INTO voice_profiles (id, name, created_at, updated_at, auto) "
         "VALUES (?1, ?2, ?3, ?3, 1)")
        .bind(1, profile_id)
        .bind(2, name)
        .bind(3, now)
        .run();
    // Recorded in the same transaction as the profile, so that a repeated run over the recording
    // finds this voice instead of creating a second one.
    c.prepare(
         "INSERT OR REPLACE INTO auto_voice_origins (session_id, start_ms, profile_id) "
         "VALUES (?1, ?2, ?3)")
        .bind(1, session_id)
        .bind(2, start_ms)
        .bind(3, profile_id)
        .run();
    // Unpinned, so enrolled samples outrank it in a later trim. No trim is needed now, as the new
    // profile has just this one sample.
    insert_sample(c, sample_id, profile_id, model, vector, session_id, now, false);
    insert_clip(c, sample_id, profile_id, session_id, clip_start_ms, clip_end_ms, false);
    tx.commit();
    return profile_id;
  });
}

// Takes back what one recording gave to one voice. The profile itself stays, even if this was its
// last sample.
void Store::remove_voice_samples(const std::string& profile_id, const std::string& session_id) {
  locked([&](Connection& c) {
    Transaction tx(c);
    c.prepare("DELETE FROM voice_samples WHERE profile_id = ?1 AND session_id = ?2")
        .bind(1, profile_id)
        .bind(2, session_id)
        .run();
    // Depends on the samples being deleted first, because a clip is kept as long as a sample with
    // its id exists. Clips already detached from the recording have a NULL session_id and do not
    // match.
    c.prepare(
         "DELETE FROM voice_clips WHERE profile_id = ?1 AND session_id = ?2 "
         "AND NOT EXISTS (SELECT 1 FROM voice_samples s WHERE s.id = voice_clips.id)")
        .bind(1, profile_id)
        .bind(2, session_id)
        .run();
    tx.commit();
  });
}

void Store::discard_voice_samples(const std::string& session_id) {
  locked([&](Connection& c) {
    Transaction tx(c);
    // The samples go before the search for learned voices, which looks for profiles that have none
    // left.
    c.prepare("DELETE FROM voice_samples WHERE session_id = ?1").bind(1, session_id).run();
    c.prepare("DELETE FROM voice_clips WHERE session_id = ?1").bind(1, session_id).run();
    std::vector<std::string> learned;
    {
      // A voice goes with the recording only if it is still automatic, was learned here, has no
      // samples left and is not linked to a speaker of another recording. A voice learned in
      // recording A that also names a speaker in B therefore stays, as does one the user has
      // renamed.
      auto st = c.prepare(
          "SELECT id FROM voice_profiles WHERE auto = 1 "
          "AND id IN (SELECT profile_id FROM auto_voice_origins WHERE session_id = ?1) "
          "AND NOT EXISTS (SELECT 1 FROM voice_samples s WHERE s.profile_id = voice_profiles.id) "
          "AND NOT EXISTS (SELECT 1 FROM session_speakers sp "
          "WHERE sp.profile_id = voice_profiles.id AND sp.session_id <> ?1)");
      st.bind(1, session_id);
      while (st.step()) learned.push_back(st.text(0));
    }
    // Unlinked as a deleted profile is, so that nothing keeps naming a voice that is gone (an
    // origin pointing at a missing profile would otherwise be handed out again as that voice).
    for (const auto& id : learned) {
      // Samples need no DELETE here, since the query picked only voices without them. The profile
      // row goes last, after the rows that refer to it. Its origin remains with a NULL profile, so
      // create_automatic_voice returns an empty string for that place from then on.
      for (const char* sql : {
               "DELETE FROM speaker_overrides WHERE profile_id = ?1",
               "UPDATE auto_voice_origins SET profile_id = NULL WHERE profile_id = ?1",
               "UPDATE session_speakers SET profile_id = NULL, score = NULL, user_set = 0 "
               "WHERE profile_id = ?1",
               "DELETE FROM voice_profiles WHERE id = ?1",
           })
        c.prepare(sql).bind(1, id).run();
    }
    tx.commit();
  });
}

}  // namespace zc_store
