#pragma once
// What a failed transcription or model request was, in the few kinds a user can act on. The kind
// rides along with the failure's note ("asr_unavailable: …", "model_error: …") so that a window
// does not have to read it out of the message. Pure functions; safe from any thread.
#include <exception>
#include <string>
#include <string_view>

namespace zc_engine {

// "sign_in" (the Harkwell service needs a sign-in), "no_provider" (nothing can transcribe),
// "no_key", "refused_key" (HTTP 401 or 403), "address_refused" (a key for a plain http:// address
// that is not this machine), "timed_out", "unreachable", "quota" or "other". The error's nested
// chain is looked through for the HTTP client's kind; its messages decide where no kind is found.
std::string failure_kind(const std::exception_ptr& error);
// The same for a failure's message alone (a stored failure, a refusal's text).
std::string failure_kind_of_message(std::string_view message);

}  // namespace zc_engine
