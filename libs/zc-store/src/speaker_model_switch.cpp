// Moving every stored voice sample to a new speaker-embedding model at once.
#include <string>

#include "voice_columns.hpp"
#include "zc_core/error.hpp"
#include "zc_store/store.hpp"

namespace zc_store {

std::optional<std::string> Store::active_voice_model() {
  return locked([](Connection& c) -> std::optional<std::string> {
    auto st = c.prepare("SELECT manifest FROM active_voice_model WHERE singleton = 1");
    if (!st.step()) return std::nullopt;
    return st.text(0);
  });
}

void Store::switch_voice_model(
    const std::optional<std::string>& manifest, const std::string& model,
    const std::vector<std::pair<std::string, std::vector<float>>>& samples) {
  locked([&](Connection& c) {
    // The vectors were computed outside the lock; the count and the ids are checked here, inside
    // the one transaction that swaps them in, so that a sample added, removed or matched meanwhile
    // cannot be half switched.
    Transaction tx(c);
    {
      auto st = c.prepare("SELECT count(*) FROM voice_samples");
      st.step();
      if (st.int64(0) != static_cast<std::int64_t>(samples.size()))
        throw zc_core::Error("Some voice samples need to be recorded again");
    }
    for (const auto& [id, vector] : samples) {
      auto st = c.prepare("UPDATE voice_samples SET model = ?2, vector = ?3 WHERE id = ?1");
      st.bind(1, id).bind(2, model);
      voices::bind_vector(st, 3, vector);
      st.run();
      if (c.changes() != 1) throw zc_core::Error("Voice samples changed while preparing the model");
    }
    if (manifest)
      c.prepare("INSERT OR REPLACE INTO active_voice_model (singleton, manifest) VALUES (1, ?1)")
          .bind(1, *manifest)
          .run();
    else
      c.exec("DELETE FROM active_voice_model");
    tx.commit();
  });
}

}  // namespace zc_store
