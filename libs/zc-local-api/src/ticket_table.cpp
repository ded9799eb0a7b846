// The event stream's tickets: issue, redemption and the POST "/v1/sse-ticket" route.
#include <nlohmann/json.hpp>

#include "zc_local_api/api_error.hpp"
#include "zc_local_api/auth.hpp"
#include "zc_local_api/router.hpp"

namespace zc_local_api {

TicketTable::TicketTable(InstantSource now)
    : now_(now ? std::move(now) : InstantSource([] { return std::chrono::steady_clock::now(); })) {}

void TicketTable::purge_locked(Instant now) {
  while (!order_.empty() && now - order_.front().first >= kLifetime) {
    const auto it = issued_.find(order_.front().second);
    if (it != issued_.end() && it->second == order_.front().first) issued_.erase(it);
    order_.pop_front();
  }
}

void TicketTable::issue(std::string ticket) {
  std::lock_guard lock(mu_);
  const Instant now = now_();
  purge_locked(now);
  while (issued_.size() >= kMaxWaiting && !order_.empty()) {
    const auto it = issued_.find(order_.front().second);
    if (it != issued_.end() && it->second == order_.front().first) issued_.erase(it);
    order_.pop_front();
  }
  issued_[ticket] = now;
  order_.emplace_back(now, std::move(ticket));
}

bool TicketTable::take(std::string_view ticket) {
  std::lock_guard lock(mu_);
  purge_locked(now_());
  const auto it = issued_.find(std::string(ticket));
  if (it == issued_.end()) return false;
  issued_.erase(it);
  // Redeemed tickets leave their place in the issue order behind; drop those places once they
  // outnumber the waiting tickets, so the order cannot grow without bound.
  if (order_.size() > 2 * issued_.size() + 64) {
    std::erase_if(order_, [&](const auto& entry) {
      const auto found = issued_.find(entry.second);
      return found == issued_.end() || found->second != entry.first;
    });
  }
  return true;
}

std::size_t TicketTable::size() const {
  std::lock_guard lock(mu_);
  return issued_.size();
}

bool take_ticket(const ApiState& state, std::string_view ticket) {
  return state.tickets->take(ticket);
}

boost::asio::awaitable<Response> sse_ticket(ApiRequest& request) {
  auto ticket = new_token();
  request.state.tickets->issue(ticket);
  co_return json_answer(200, nlohmann::json{{"ticket", std::move(ticket)}});
}

}  // namespace zc_local_api
