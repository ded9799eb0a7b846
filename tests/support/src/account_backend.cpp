/*
 * Plays the account service's HTTP side in memory: browser authorization with PKCE, sign-in by
 * mailed code, token refresh, logout and a profile lookup. A request enters through the callback
 * the constructor gives to server_, and State::handle picks the reply by path. The sign-in and
 * refresh paths end in session(), which mints a token pair through mint(). Codes and tokens live
 * in the maps of State, shared between the server's callback and the test's calls and guarded by
 * its one mutex. An authorization code or mailed code must be issued before the request that
 * redeems it.
 */
#include "zc_test/account_backend.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

namespace zc_test {

namespace {

// Unpadded URL-safe Base64. Bits gather in `acc` and leave six at a time; its stale high bits are
// masked off by `& 63`. The single byte 0xFF gives 63 ('_'), then its last two bits shifted up to
// 48 ('w'): "_w".
std::string b64url(const unsigned char* data, std::size_t n) {
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      out += kA[(acc >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  if (bits > 0) out += kA[(acc << (6 - bits)) & 63];
  return out;
}

// `bytes` counts the random bytes, not the characters: 18 give 24 characters, 24 give 32. The
// result needs no escaping in a URL.
std::string random_text(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  return b64url(b.data(), b.size());
}

// The PKCE S256 transform: SHA-256 of the verifier's text, as 43 Base64 characters. It must match
// what the client sent as code_challenge when it asked for the code.
std::string challenge_of(const std::string& verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  return b64url(d, sizeof d);
}

int hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // Form encoding writes a space as '+', while escape() writes "%20"; both decode to a space
      // here. A '%' without two characters after it is kept as it stands.
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(hexv(s[i + 1]) * 16 + hexv(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum must not get a negative value and `c >> 4` has to stay within kHex:
  // byte 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Splits at '&' and the first '=' before decoding, so an escaped "%26" stays inside its value.
// "a=1&b&a=2" gives a="2" (the last one wins) and b="".
std::map<std::string, std::string> form(std::string_view q) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos < q.size()) {
    auto amp = q.find('&', pos);
    if (amp == std::string_view::npos) amp = q.size();
    auto pair = q.substr(pos, amp - pos);
    auto eq = pair.find('=');
    out[unescape(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1));
    pos = amp + 1;
  }
  return out;
}

Reply refuse(int status, const std::string& code) {
  return Reply::json(status, nlohmann::json({{"code", code}}).dump());
}

// The scheme is matched exactly, "Bearer " with its one space. Anything else gives an empty text,
// which is no key of `access` because mint() starts each token with "at", so the callers answer
// 401.
std::string bearer_of(const RecordedRequest& r) {
  auto h = r.header("Authorization").value_or("");
  return h.rfind("Bearer ", 0) == 0 ? h.substr(7) : "";
}

}  // namespace

// mint, session, rotate and exchange expect `mu` to be held already and don't lock it themselves:
// handle() and issue() take it, and it is not recursive.
struct AccountBackend::State {
  mutable std::mutex mu;
  std::int64_t expiry = 3600;
  bool absolute = false;
  bool deny_next = false;
  struct Failure {
    int status;
    std::string body;
    std::optional<std::string> request_id;
  };
  // Scripted replies by request path, used from the front, one per request. A used-up queue stays
  // in the map, so handle() also tests for an empty one.
  std::map<std::string, std::deque<Failure>> failures;
  std::map<std::string, std::shared_ptr<Gate>> holds;
  // What an authorization request leaves for the exchange of its code. `oauth` tells which of the
  // two authorize paths issued the code, as each has its own token path.
  struct Grant {
    std::string challenge;
    std::string redirect;
    bool oauth = true;
  };
  std::map<std::string, Grant> codes;
  std::map<std::string, std::string> mailed;
  std::map<std::string, std::string> access;   // token -> email
  std::map<std::string, std::string> refresh;  // token -> email
  // Collects tokens, authorization codes, verifiers and mailed codes as they appear; nothing is
  // taken out when one is spent.
  std::vector<std::string> secrets;
  std::size_t refreshes = 0;
  int serial = 0;

  Tokens mint(const std::string& email) {
    // The serial makes each pair distinct and readable: the first is "at1.…" and "rt1.…".
    ++serial;
    Tokens t{"at" + std::to_string(serial) + "." + random_text(24),
             "rt" + std::to_string(serial) + "." + random_text(24)};
    access[t.access_token] = email;
    refresh[t.refresh_token] = email;
    secrets.push_back(t.access_token);
    secrets.push_back(t.refresh_token);
    return t;
  }

  Reply session(const std::string& email) {
    const Tokens t = mint(email);
    nlohmann::json body = {{"access_token", t.access_token},
                           {"refresh_token", t.refresh_token},
                           {"token_type", "bearer"},
                           {"user", {{"email", email}}}};
    // The lifetime is only announced, either as a Unix time or as seconds from now: with expiry
    // 3600 at time 1000, expires_at is 4600. Nothing here drops an access token when that time
    // passes.
    if (absolute) {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      body["expires_at"] = now + expiry;
    } else {
      body["expires_in"] = expiry;
    }
    return Reply::json(200, body.dump());
  }

  Reply rotate(const std::string& old) {
    auto it = refresh.find(old);
    if (it == refresh.end()) return refuse(400, "refresh_token_not_found");
    // Copied before the erase, which invalidates `it`. Only the refresh token is spent; the access
    // token minted with it stays valid.
    const std::string email = it->second;
    refresh.erase(it);  // rotation: a used refresh token is spent
    ++refreshes;
    return session(email);
  }

  Reply exchange(const std::string& code, const std::string& verifier,
                 const std::optional<std::string>& redirect, bool oauth) {
    // Recorded before the checks, so values from a refused exchange are listed too.
    secrets.push_back(code);
    secrets.push_back(verifier);
    auto it = codes.find(code);
    if (it == codes.end() || it->second.oauth != oauth) return refuse(400, "invalid_grant");
    const Grant g = it->second;
    // The code is spent before the verifier and redirect are checked, so one wrong attempt uses it
    // up. A code brought to the wrong token path is refused above and stays usable.
    codes.erase(it);
    if (challenge_of(verifier) != g.challenge) return refuse(400, "invalid_grant");
    // Only the OAuth path passes a redirect. If its form lacks redirect_uri, the empty text
    // differs from the stored one, which is never empty, and the exchange is refused.
    if (redirect && *redirect != g.redirect) return refuse(400, "invalid_grant");
    return session(oauth ? "browser@example.test" : "apple@example.test");
  }

  Reply handle(const RecordedRequest& r) {
    std::lock_guard lock(mu);
    // Scripted failures come before any other check, so a failed request changes no codes, tokens
    // or counters and the client can retry with the same ones.
    if (auto f = failures.find(r.path); f != failures.end() && !f->second.empty()) {
      Failure fail = f->second.front();
      f->second.pop_front();
      Reply reply = Reply::json(fail.status, fail.body);
      if (fail.request_id) reply.headers.emplace_back("x-request-id", *fail.request_id);
      return reply;
    }
    // A browser following the authorize address cannot add the apikey header, so these two GETs go
    // without it.
    const bool browser = r.method == "GET" &&
                         (r.path == "/auth/v1/oauth/authorize" || r.path == "/auth/v1/authorize");
    if (!browser && r.header("apikey") != publishable_key()) return refuse(401, "no_api_key");
    const auto q = form(r.query);
    auto get = [](const std::map<std::string, std::string>& m, const char* k) {
      auto it = m.find(k);
      return it == m.end() ? std::string() : it->second;
    };
    if (r.path == "/auth/v1/oauth/authorize") {
      const std::string redirect = get(q, "redirect_uri");
      if (get(q, "client_id") != oauth_client_id() || get(q, "code_challenge_method") != "S256" ||
          get(q, "response_type") != "code" || redirect.empty())
        return refuse(400, "bad_authorize");
      // Reached only after the parameters pass, so a malformed request does not use up the denial.
      // The state is escaped again because form() decoded it.
      if (std::exchange(deny_next, false))
        return Reply::redirect(302,
                               redirect + "?error=access_denied&state=" + escape(get(q, "state")));
      const std::string code = random_text(18);
      codes[code] = {get(q, "code_challenge"), redirect, true};
      secrets.push_back(code);
      return Reply::redirect(302, redirect + "?code=" + code + "&state=" + escape(get(q, "state")));
    }
    if (r.path == "/auth/v1/authorize") {
      const std::string redirect = get(q, "redirect_to");
      // This path wants "s256" in lower case, the OAuth one "S256". It sends no state back and
      // ignores deny_next.
      if (get(q, "provider") != "apple" || get(q, "code_challenge_method") != "s256" ||
          redirect.empty())
        return refuse(400, "bad_authorize");
      const std::string code = random_text(18);
      codes[code] = {get(q, "code_challenge"), redirect, false};
      secrets.push_back(code);
      return Reply::redirect(302, redirect + "?code=" + code);
    }
    // Must come before the JSON parsing below, which would refuse this form-encoded body as
    // bad_json.
    if (r.path == "/auth/v1/oauth/token" && r.method == "POST") {
      const auto f = form(r.body);
      if (get(f, "client_id") != oauth_client_id()) return refuse(400, "invalid_client");
      if (get(f, "grant_type") == "authorization_code")
        return exchange(get(f, "code"), get(f, "code_verifier"), get(f, "redirect_uri"), true);
      if (get(f, "grant_type") == "refresh_token") return rotate(get(f, "refresh_token"));
      return refuse(400, "unsupported_grant_type");
    }
    nlohmann::json body;
    // Applies to each POST that gets this far, logout included: an empty body is not JSON and gets
    // 400.
    if (r.method == "POST") {
      try {
        body = nlohmann::json::parse(r.body);
      } catch (const std::exception&) {
        return refuse(400, "bad_json");
      }
    }
    // A missing field, or one that is not a string, reads as empty text, so the lookups below
    // refuse it instead of throwing.
    auto str = [&](const char* k) {
      return body.is_object() && body.contains(k) && body[k].is_string()
                 ? body[k].get<std::string>()
                 : std::string();
    };
    if (r.path == "/auth/v1/token" && r.method == "POST") {
      if (q.count("grant_type") && q.at("grant_type") == "pkce")
        return exchange(str("auth_code"), str("code_verifier"), std::nullopt, false);
      if (q.count("grant_type") && q.at("grant_type") == "refresh_token")
        return rotate(str("refresh_token"));
      return refuse(400, "unsupported_grant_type");
    }
    if (r.path == "/auth/v1/otp" && r.method == "POST") {
      if (!body.is_object() || body.value("create_user", false) != true)
        return refuse(400, "bad_otp");
      const std::string email = str("email");
      unsigned char b[4];
      RAND_bytes(b, 4);
      // Three random bytes reduced to 0..999999, at most six digits, so the padding count below
      // cannot go negative: 42 becomes "000042".
      const auto n = (static_cast<std::uint32_t>(b[0]) << 16 | b[1] << 8 | b[2]) % 1000000;
      std::string code = std::to_string(n);
      code.insert(0, 6 - code.size(), '0');
      // A new request for the same address replaces its earlier code.
      mailed[email] = code;
      secrets.push_back(code);
      return Reply::json(200, "{}");
    }
    if (r.path == "/auth/v1/verify" && r.method == "POST") {
      const std::string email = str("email");
      auto it = mailed.find(email);
      // An unknown address, a wrong code and a wrong type get the same answer. A wrong guess
      // leaves the mailed code usable; only a match spends it.
      if (str("type") != "email" || it == mailed.end() || it->second != str("token"))
        return refuse(403, "otp_expired");
      mailed.erase(it);
      return session(email);
    }
    if (r.path == "/auth/v1/logout" && r.method == "POST") {
      // erase returns how many entries went, so a second logout with the same token gets 401. The
      // refresh token is left alone.
      if (access.erase(bearer_of(r)) == 0) return refuse(401, "sign_in_required");
      return Reply::text(204, "");
    }
    if (r.path == managed_path() + "/me" && r.method == "GET") {
      auto it = access.find(bearer_of(r));
      if (it == access.end()) return refuse(401, "sign_in_required");
      return Reply::json(
          200, nlohmann::json({{"user", {{"email", it->second}}}, {"plan", "managed"}}).dump());
    }
    return refuse(404, "not_found");
  }
};

AccountBackend::AccountBackend() : state_(std::make_shared<State>()) {
  // The callback holds its own reference to the state. It copies the gate under the lock, since
  // hold() may replace it meanwhile, and releases the lock before handle() takes it again.
  server_.otherwise([s = state_](const RecordedRequest& r) {
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(s->mu);
      if (auto it = s->holds.find(r.path); it != s->holds.end()) gate = it->second;
    }
    Reply reply = s->handle(r);
    // The reply is already made here, so tokens are minted or spent even while the client still
    // waits for the answer.
    if (gate) reply.holds.push_back({0, gate});
    return reply;
  });
  server_.start();
}

AccountBackend::~AccountBackend() {
  // Stopped first, while the members are still whole.
  server_.stop();
}

std::string AccountBackend::url() const {
  return server_.base_url() + "/";
}
std::filesystem::path AccountBackend::ca_file() const {
  return server_.ca_file();
}
std::string AccountBackend::publishable_key() {
  return "sb_publishable_test_0123456789abcdefABCDEF_-xy";
}
std::string AccountBackend::oauth_client_id() {
  return "0f8e7d6c-5b4a-3928-1706-f5e4d3c2b1a0";
}
std::string AccountBackend::managed_path() {
  return "/functions/v1/harkwell";
}
HttpServer& AccountBackend::server() {
  return server_;
}

// Affects sessions answered from now on; tokens already handed out keep the lifetime they were
// announced with.
void AccountBackend::set_expiry(std::int64_t seconds, bool absolute) {
  std::lock_guard lock(state_->mu);
  state_->expiry = seconds;
  state_->absolute = absolute;
}
void AccountBackend::deny_next_authorization() {
  std::lock_guard lock(state_->mu);
  state_->deny_next = true;
}
// Appends to the path's queue, so several calls play out in order; `times` 0 adds nothing. The
// path is compared without its query.
void AccountBackend::fail_next(const std::string& path, int status, std::string body,
                               std::optional<std::string> request_id, std::size_t times) {
  std::lock_guard lock(state_->mu);
  for (std::size_t i = 0; i < times; ++i)
    state_->failures[path].push_back({status, body, request_id});
}
// Stays in force for each later request to the path until replaced; a null gate lifts it.
void AccountBackend::hold(const std::string& path, std::shared_ptr<Gate> gate) {
  std::lock_guard lock(state_->mu);
  state_->holds[path] = std::move(gate);
}
// None before a code was requested and again once verify has spent it.
std::optional<std::string> AccountBackend::mailed_code(const std::string& email) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->mailed.find(email);
  if (it == state_->mailed.end()) return std::nullopt;
  return it->second;
}
// Signs in without a request: both tokens work at once and are listed in secrets().
AccountBackend::Tokens AccountBackend::issue(const std::string& email) {
  std::lock_guard lock(state_->mu);
  return state_->mint(email);
}
bool AccountBackend::access_valid(const std::string& token) const {
  std::lock_guard lock(state_->mu);
  return state_->access.count(token) != 0;
}
// Successful rotations only; a refused or scripted-to-fail refresh does not count.
std::size_t AccountBackend::refreshes() const {
  std::lock_guard lock(state_->mu);
  return state_->refreshes;
}
std::vector<std::string> AccountBackend::secrets() const {
  std::lock_guard lock(state_->mu);
  return state_->secrets;
}
// Counts the requests the server recorded, whatever their answer, unlike refreshes().
std::size_t AccountBackend::count(const std::string& path) const {
  std::size_t n = 0;
  for (const auto& r : server_.requests()) n += r.path == path;
  return n;
}

}  // namespace zc_test
