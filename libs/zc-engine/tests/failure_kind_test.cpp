// The kinds a failed request is sorted into: the adapters' own failures as they throw them, a
// wrapped HTTP client failure, and messages of no known kind.
#include "zc_engine/failure_kind.hpp"

#include <gtest/gtest.h>

#include "zc_asr/adapter.hpp"
#include "zc_core/error.hpp"
#include "zc_net/http_error.hpp"

namespace zc_engine {
namespace {

// Returns `outer` with `inner` nested inside it. `inner` must not be null, since rethrowing a null
// pointer is undefined.
std::exception_ptr wrapped(const zc_core::Error& outer, const std::exception_ptr& inner) {
  try {
    // std::throw_with_nested picks up the exception being handled at that moment, so the inner one
    // has to be thrown and caught first. Called outside this handler it would nest nothing.
    std::rethrow_exception(inner);
  } catch (...) {
    try {
      std::throw_with_nested(outer);
    } catch (...) {
      return std::current_exception();
    }
  }
}

// Only the status matters to the failure built from this response; the other fields keep their
// defaults.
zc_net::Response answer(int status) {
  zc_net::Response r;
  r.status = status;
  return r;
}

// The exception is stored with the type deduced for E, so pass the concrete type: an object passed
// through a reference to its base would be cut down to that base and lose what failure_kind may
// tell it by.
template <typename E>
std::exception_ptr thrown(E e) {
  return std::make_exception_ptr(std::move(e));
}

TEST(FailureKind, SortsTheAdaptersFailures) {
  using zc_net::HttpError;
  using zc_net::HttpErrorKind;
  // Many rows are plain zc_core::Error values that differ only in their message, so rewording one
  // where it is thrown can change its kind. The 401 appears only in the text of its error, while
  // the 403 is also carried as the status of a response; both must end as refused_key. The last
  // row is a null pointer, which has to give "other" and not be rethrown.
  const struct {
    const char* what;
    std::exception_ptr error;
    const char* kind;
  } cases[] = {
      {"signed out", thrown(zc_core::Error("Sign in to use Harkwell cloud transcription")),
       "sign_in"},
      {"nothing transcribes", thrown(zc_core::Error("No local transcription model is ready")),
       "no_provider"},
      {"no key", thrown(zc_core::Error("no API key for ASR provider acme (set X or api_key)")),
       "no_key"},
      {"plain address", thrown(zc_core::Error("acme address must use https:// to send a key")),
       "address_refused"},
      {"401", thrown(zc_asr::NonRetryableAsrError("ASR HTTP 401 Unauthorized: bad key")),
       "refused_key"},
      {"403 from the client", thrown(HttpError("POST: HTTP 403", answer(403))), "refused_key"},
      {"refused connection", thrown(HttpError(HttpErrorKind::ConnectFailed, "Couldn't connect")),
       "unreachable"},
      {"read time-out", thrown(HttpError(HttpErrorKind::TimedOut, "Operation too slow")),
       "timed_out"},
      {"service wording", thrown(zc_core::Error("Harkwell service is not reachable")),
       "unreachable"},
      {"model limit", thrown(zc_core::Error("the model did not answer within 30 s")), "timed_out"},
      {"quota", thrown(zc_asr::QuotaExceeded()), "quota"},
      // The outer words name nothing: the client's failure inside decides.
      {"wrapped",
       wrapped(zc_core::Error("request failed"),
               thrown(HttpError(HttpErrorKind::ConnectionLost, "Empty reply"))),
       "unreachable"},
      {"unknown", thrown(zc_core::Error("invalid transcription answer: at 3")), "other"},
      {"nothing", nullptr, "other"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and `what` names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(failure_kind(c.error), c.kind) << c.what;
}

}  // namespace
}  // namespace zc_engine
