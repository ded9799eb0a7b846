// The account commands. Their failures are account::AccountError, which the dispatcher answers
// as the error object {"code", "requestId"}.
#include <memory>
#include <string>

#include "harkwell_desktop/account/commands.hpp"
#include "harkwell_desktop/account/error.hpp"
#include "harkwell_desktop/account/sign_in.hpp"
#include "harkwell_desktop/l10n.hpp"
#include "harkwell_desktop/main/bodies.hpp"
#include "zc_engine/engine.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop::main {

namespace {

using account::AccountClient;

// The shell stores the client before any command can run; its absence is a build without one.
std::shared_ptr<AccountClient> client_of(const Shared& shared) {
  // Each command body below calls this first, so without a client a command fails before it reads
  // its arguments or the settings.
  if (!shared.account) throw account::AccountError("account_unconfigured");
  return shared.account;
}

// The sign-in page speaks the language of the settings as they are when the command starts.
l10n::Lang page_lang(const Shared& shared) {
  return l10n::Lang::parse(shared.state->engine->config().output_lang);
}

Answer account_configuration(const Shared& shared, Args&) {
  return Answer::json(account::account_configuration(*client_of(shared)));
}

// The coroutines take Shared and Args by value, because the frame must own them while it is
// suspended; a reference could outlive what it refers to. The plain functions finish within the
// call and can take references.
boost::asio::awaitable<Answer> account_status(Shared shared, Args args) {
  // This local pointer shares ownership of the client, which stays alive until the awaited call is
  // done.
  auto client = client_of(shared);
  const bool refresh = args.get<bool>("refresh");
  auto record = co_await account::account_status(client, refresh);
  co_return Answer::json(record);
}

boost::asio::awaitable<Answer> account_sign_out(Shared shared, Args) {
  auto client = client_of(shared);
  co_await account::account_sign_out(client);
  // Reached only when the awaited call returned normally; a failure leaves the coroutine as an
  // exception instead.
  co_return null_answer();
}

// Does not wait for the sign-in command, which is a coroutine of its own with its own answer.
Answer account_cancel_sign_in(const Shared& shared, Args&) {
  account::account_cancel_sign_in(*client_of(shared));
  return null_answer();
}

boost::asio::awaitable<Answer> account_sign_in_with_browser(Shared shared, Args) {
  auto client = client_of(shared);
  // Read before the wait, so a change of the settings during the sign-in does not alter the
  // language passed on.
  const l10n::Lang lang = page_lang(shared);
  co_await account::account_sign_in_with_browser(client, lang);
  co_return null_answer();
}

boost::asio::awaitable<Answer> account_sign_in_with_apple(Shared shared, Args) {
  auto client = client_of(shared);
  const l10n::Lang lang = page_lang(shared);
  co_await account::account_sign_in_with_apple(client, lang);
  co_return null_answer();
}

boost::asio::awaitable<Answer> account_send_code(Shared shared, Args args) {
  auto client = client_of(shared);
  const std::string email = args.take<std::string>("email");
  co_await account::account_send_code(client, email);
  co_return null_answer();
}

// Nothing here remembers the address given to account_send_code, so the caller passes it again
// with the code.
boost::asio::awaitable<Answer> account_verify_code(Shared shared, Args args) {
  auto client = client_of(shared);
  const std::string email = args.take<std::string>("email");
  const std::string code = args.take<std::string>("code");
  co_await account::account_verify_code(client, email, code);
  co_return null_answer();
}

}  // namespace

// The kind of registration follows the form of the body: sync for plain functions, async for
// coroutines.
void link_account_commands(Bodies& bodies) {
  bodies.sync("account_configuration", account_configuration);
  bodies.async("account_status", account_status);
  bodies.async("account_sign_out", account_sign_out);
  bodies.sync("account_cancel_sign_in", account_cancel_sign_in);
  bodies.async("account_sign_in_with_browser", account_sign_in_with_browser);
  bodies.async("account_sign_in_with_apple", account_sign_in_with_apple);
  bodies.async("account_send_code", account_send_code);
  bodies.async("account_verify_code", account_verify_code);
}

}  // namespace harkwell_desktop::main
