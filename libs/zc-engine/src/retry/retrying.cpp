/*
 * Tracks which recordings have a retry running, under one mutex; try_add tests and inserts in a
 * single locked step, so overlapping passes cannot both claim one.
 */
#include "zc_engine/retry/retry.hpp"

namespace zc_engine::retry {

bool Retrying::try_add(const std::string& id) {
  std::lock_guard lock(mu_);
  return ids_.insert(id).second;
}

void Retrying::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  ids_.erase(id);
}

bool Retrying::contains(const std::string& id) const {
  std::lock_guard lock(mu_);
  return ids_.contains(id);
}

std::set<std::string, std::less<>> Retrying::ids() const {
  std::lock_guard lock(mu_);
  return ids_;
}

}  // namespace zc_engine::retry
