// Voice profiles: listing with counts, lookup by name, creation, renaming, deletion and merging.
#include <string>

#include "voice_columns.hpp"
#include "zc_core/error.hpp"
#include "zc_core/ids.hpp"
#include "zc_store/store.hpp"

namespace zc_store {
namespace {

// The profile columns with the two counts; `recordings` counts distinct recordings, not speakers.
constexpr const char* kProfileSelect =
    "SELECT p.id, p.name, p.created_at, p.updated_at, "
    "(SELECT count(*) FROM voice_samples s WHERE s.profile_id = p.id), "
    "(SELECT count(DISTINCT sp.session_id) FROM session_speakers sp WHERE sp.profile_id = p.id) "
    "FROM voice_profiles p ";

// Reads by position, so the order here must follow the column list of kProfileSelect: four texts,
// then the sample count and the recording count.
voices::VoiceProfileRow profile_from_row(const Statement& st) {
  return voices::VoiceProfileRow{st.text(0), st.text(1),  st.text(2),
                                 st.text(3), st.int64(4), st.int64(5)};
}

}  // namespace

std::vector<voices::VoiceProfileRow> Store::voice_profiles() {
  return locked([](Connection& c) {
    std::vector<voices::VoiceProfileRow> out;
    auto st = c.prepare(std::string(kProfileSelect) + "ORDER BY p.name COLLATE NOCASE");
    while (st.step()) out.push_back(profile_from_row(st));
    return out;
  });
}

// Yields nullopt for an unknown id. A profile without samples or speakers is still found, with
// both counts 0, because the counts are subqueries and not joins.
std::optional<voices::VoiceProfileRow> Store::voice_profile(const std::string& id) {
  return locked([&](Connection& c) -> std::optional<voices::VoiceProfileRow> {
    auto st = c.prepare(std::string(kProfileSelect) + "WHERE p.id = ?1");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return profile_from_row(st);
  });
}

std::optional<std::string> Store::voice_profile_by_name(const std::string& name) {
  return locked([&](Connection& c) -> std::optional<std::string> {
    // Only outer spaces are ignored, not tabs, and NOCASE folds ASCII letters only: " anna " finds
    // "Anna", but "é" does not find "É".
    auto st = c.prepare(
        "SELECT id FROM voice_profiles WHERE trim(name, ' ') = trim(?1, ' ') COLLATE NOCASE "
        "LIMIT 1");
    st.bind(1, name);
    if (!st.step()) return std::nullopt;
    return st.text(0);
  });
}

bool Store::is_automatic_voice(const std::string& id) {
  return locked([&](Connection& c) {
    auto st = c.prepare("SELECT auto FROM voice_profiles WHERE id = ?1");
    st.bind(1, id);
    // An unknown id gives no row and therefore false, the same answer as for a voice made by the
    // user.
    return st.step() && st.int64(0) != 0;
  });
}

std::string Store::create_voice_profile(const std::string& name) {
  return locked([&](Connection& c) {
    const std::string id = zc_core::new_id();
    const std::string now = zc_core::now_iso();
    // Parameter 3 serves both time columns, so a new profile starts with equal times. With `auto`
    // at 0, discard_voice_samples will not remove the voice along with a recording.
    c.prepare(
         "INSERT INTO voice_profiles (id, name, created_at, updated_at, auto) "
         "VALUES (?1, ?2, ?3, ?3, 0)")
        .bind(1, id)
        .bind(2, name)
        .bind(3, now)
        .run();
    return id;
  });
}

bool Store::rename_voice_profile(const std::string& id, const std::string& name) {
  return locked([&](Connection& c) {
    // Naming a voice makes it the user's own: clearing `auto` takes it out of reach of
    // discard_voice_samples, which deletes only automatic voices.
    c.prepare("UPDATE voice_profiles SET name = ?2, updated_at = ?3, auto = 0 WHERE id = ?1")
        .bind(1, id)
        .bind(2, name)
        .bind(3, zc_core::now_iso())
        .run();
    // SQLite counts matched rows, so giving a voice the name it already has still returns true;
    // false means that the id is unknown.
    return c.changes() > 0;
  });
}

bool Store::delete_voice_profile(const std::string& id) {
  return locked([&](Connection& c) {
    Transaction tx(c);
    // Rows that exist only for this voice are deleted, while speakers stay and merely lose their
    // link. The origin row also stays, with a NULL profile: create_automatic_voice reads that as a
    // deleted voice and does not learn it again at the same place.
    for (const char* sql : {
             "DELETE FROM voice_samples WHERE profile_id = ?1",
             "DELETE FROM voice_clips WHERE profile_id = ?1",
             "DELETE FROM speaker_overrides WHERE profile_id = ?1",
             "UPDATE auto_voice_origins SET profile_id = NULL WHERE profile_id = ?1",
             "UPDATE session_speakers SET profile_id = NULL, score = NULL, user_set = 0 "
             "WHERE profile_id = ?1",
         })
      c.prepare(sql).bind(1, id).run();
    c.prepare("DELETE FROM voice_profiles WHERE id = ?1").bind(1, id).run();
    // Has to be read straight after the profile's own DELETE, since the count covers only the
    // latest statement that changed rows.
    const bool existed = c.changes() > 0;
    tx.commit();
    return existed;
  });
}

void Store::merge_voice_profiles(const std::string& keep, const std::string& absorbed) {
  // With equal ids the query below would count one row and report a missing voice, so this case
  // gets its own message first.
  if (keep == absorbed) throw zc_core::Error("Choose two different voices");
  locked([&](Connection& c) {
    Transaction tx(c);
    {
      // A count of 2 proves that both voices exist before any row is moved; otherwise samples
      // could be handed to a profile that is not there.
      auto st = c.prepare("SELECT count(*) FROM voice_profiles WHERE id IN (?1, ?2)");
      st.bind(1, keep).bind(2, absorbed);
      if (!st.step() || st.int64(0) != 2) throw zc_core::Error("No such voice");
    }
    // Everything moves to `keep` before the absorbed profile is deleted. The kept voice retains
    // its name and its `auto` flag. Samples are not trimmed here, so it may hold more than
    // kMaxSamplesPerProfile until the next call of trim_voice_samples for it.
    for (const char* sql : {
             "UPDATE voice_samples SET profile_id = ?1 WHERE profile_id = ?2",
             "UPDATE voice_clips SET profile_id = ?1 WHERE profile_id = ?2",
             "UPDATE session_speakers SET profile_id = ?1 WHERE profile_id = ?2",
             "UPDATE speaker_overrides SET profile_id = ?1 WHERE profile_id = ?2",
             "UPDATE auto_voice_origins SET profile_id = ?1 WHERE profile_id = ?2",
         })
      c.prepare(sql).bind(1, keep).bind(2, absorbed).run();
    c.prepare("DELETE FROM voice_profiles WHERE id = ?1").bind(1, absorbed).run();
    tx.commit();
  });
}

}  // namespace zc_store
