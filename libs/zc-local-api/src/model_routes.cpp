// The model routes.
#include "zc_local_api/model_routes.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "zc_asr/adapter.hpp"
#include "zc_audio/wav.hpp"
#include "zc_engine/engine.hpp"
#include "zc_local_api/api_error.hpp"
#include "zc_local_api/query.hpp"
#include "zc_local_api/request_readers.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_local_api {

namespace {

// Whether the error, or one nested inside it, is the online service's spent credits.
bool carries_quota(const std::exception_ptr& error) {
  // Rethrowing is how the stored exception's type is examined. The quota handler stands first;
  // otherwise the search follows the nested exceptions inward until one matches or none is left.
  try {
    std::rethrow_exception(error);
  } catch (const zc_asr::QuotaExceeded&) {
    return true;
  } catch (const std::nested_exception& nested) {
    if (nested.nested_ptr()) return carries_quota(nested.nested_ptr());
  } catch (...) {
  }
  return false;
}

// The connection's own cancellation is not a model failure.
bool is_cancellation(const std::exception_ptr& error) {
  try {
    // Only operation_aborted at the outermost level counts. Other system errors, and a
    // cancellation nested in another exception, are treated as failures.
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

std::string text_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

Response transcription_failure(const std::exception_ptr& error) {
  // The quota may sit deep in the nesting, but the text sent is that of the outermost exception.
  if (carries_quota(error)) {
    return json_answer(402, nlohmann::json{{"code", "insufficient_credits"},
                                           {"error", text_of(error)}});
  }
  return unavailable("asr_unavailable", text_of(error));
}

// Starting from an explicit array makes an output without segments an empty list instead of null.
nlohmann::json segments_of(const zc_asr::AsrOutput& output) {
  auto segments = nlohmann::json::array();
  for (const auto& s : output.segments) {
    segments.push_back({{"end_ms", s.end_ms}, {"start_ms", s.start_ms}, {"text", s.text}});
  }
  return segments;
}

boost::asio::awaitable<Response> chat_steps(ApiRequest& request) {
  // Read outside the try block, so a refused body is not reported as llm_unavailable but leaves
  // through answer_refusals in llm_chat.
  const auto body = co_await json_body<ChatBody>(request);
  std::optional<zc_insight::llm::Answer> answer;
  std::exception_ptr failure;
  try {
    // A request for more tokens than kMaxChatTokens is lowered to that limit, not refused.
    answer = co_await request.state.engine->chat_direct(
        body.system, body.user, std::min(body.max_tokens, kMaxChatTokens));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Rethrown so that a cancelled connection does not turn into an answer about the model.
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    co_return unavailable("llm_unavailable", text_of(failure));
  }
  // Without a failure the assignment above has completed, so answer holds a value here.
  const auto& usage = answer->usage;
  // The page gets one token figure, the sum of both directions: 120 in and 30 out are reported as
  // 150.
  nlohmann::json out{{"out", nlohmann::json(answer->value)},
                     {"usage",
                      {{"model", usage.model},
                       {"provider", usage.provider},
                       {"tokens", usage.input_tokens + usage.output_tokens}}}};
  co_return json_answer(200, out);
}

}  // namespace

LangQ LangQ::read(std::string_view raw_query) { return LangQ{Query(raw_query).text("lang")}; }

// An absent lang and an empty one both mean no hint.
std::optional<std::string> LangQ::hint() const {
  if (!lang || lang->empty()) return std::nullopt;
  return lang;
}

boost::asio::awaitable<Response> asr_transcribe(ApiRequest& request) {
  // The query is read before the body, so a refused query costs no upload.
  const auto lang = LangQ::read(request.http.query()).hint();
  const std::string body = co_await request.body();
  // Checked before decoding, so an oversized clip costs no decoding work.
  if (body.size() > kMaxClipBytes) {
    co_return json_answer(413, nlohmann::json{{"error", "audio larger than 2 MB"}});
  }
  std::vector<float> samples;
  std::optional<std::string> unreadable;
  try {
    samples = zc_audio::decode_wav_to_16k(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  } catch (const std::exception& e) {
    unreadable = e.what();
  }
  if (unreadable) {
    co_return json_answer(400, nlohmann::json{{"error", "not a WAV file: " + *unreadable}});
  }
  // Length needs its own check, since a file with a low sample rate can be small in bytes yet long
  // in time. The decoded samples are at 16 kHz, so 480000 of them give 480000 * 1000 / 16000 =
  // 30000 ms. The division drops fractions of a millisecond.
  if (static_cast<std::int64_t>(samples.size()) * 1000 / 16000 > kMaxClipMs) {
    co_return json_answer(413, nlohmann::json{{"error", "audio longer than 30 s"}});
  }
  std::optional<zc_asr::AsrOutput> output;
  std::exception_ptr failure;
  try {
    // The samples are moved away here and must not be used afterwards.
    output = co_await request.state.engine->transcribe_direct(std::move(samples), lang);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // As in chat_steps, a cancellation passes through; everything else becomes a 402 or an
    // unavailable answer.
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    co_return transcription_failure(failure);
  }
  co_return json_answer(200, nlohmann::json{{"engine", output->adapter},
                                            {"segments", segments_of(*output)}});
}

boost::asio::awaitable<Response> llm_chat(ApiRequest& request) {
  return answer_refusals(request, chat_steps);
}

}  // namespace zc_local_api
