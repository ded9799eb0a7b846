/*
 * Picks the text a recording goes by: its stored name trimmed, or its title when that name is
 * missing or blank. For saving, a name that is not blank, passed by the caller, comes before both.
 */
#include "harkwell_desktop/shell/save_name.hpp"

#include "zc_core/config/text.hpp"
#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"
#include "zc_store/store.hpp"

namespace harkwell_desktop {

std::optional<std::string> display_name(const zc_engine::Engine& engine, const std::string& id) {
  auto row = engine.store()->session(id);
  if (!row) return std::nullopt;
  if (row->name && !zc_core::config::text::is_blank(*row->name))
    return std::string(zc_core::config::text::trim(*row->name));
  return std::move(row->title);
}

std::string save_name(const zc_engine::Engine& engine, const std::string& id,
                      const std::optional<std::string>& name) {
  // Returned as given, with any surrounding blanks.
  if (name && !zc_core::config::text::is_blank(*name)) return *name;
  auto shown = display_name(engine, id);
  if (!shown) throw zc_core::Error("Recording unavailable");
  return std::move(*shown);
}

}  // namespace harkwell_desktop
