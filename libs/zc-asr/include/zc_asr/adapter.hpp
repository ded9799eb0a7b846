#pragma once
// The one interface of every transcription back end, the records it returns and the errors that
// callers recognise by type. Adapters are created once, shared by reference count and immutable;
// every operation may be called from many tasks at once.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zc_core/error.hpp"

namespace zc_asr {

template <class T>
using Task = boost::asio::awaitable<T>;

// One transcribed stretch of speech; times in milliseconds from the first sample handed over.
struct AsrSegment {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::optional<std::string> lang;
  bool operator==(const AsrSegment&) const = default;
};

// The result of one transcription, with who produced it and at what price.
struct AsrOutput {
  std::vector<AsrSegment> segments;
  std::string adapter;
  double usd_per_minute = 0;
};

// A transcription back end. `audio` is mono float at 16,000 Hz and must stay alive until the
// returned task finishes; an absent `lang` means the adapter's configured language, if any.
class AsrAdapter {
 public:
  virtual ~AsrAdapter() = default;

  // A stable label naming the adapter (and its provider and model).
  virtual std::string id() const = 0;
  // Price per minute of audio in US dollars.
  virtual double usd_per_minute() const = 0;
  // Transcribes, retrying transient failures as the adapter is configured to. Throws on failure.
  virtual Task<std::vector<AsrSegment>> transcribe(std::span<const float> audio,
                                                   std::optional<std::string> lang) = 0;
  // One attempt without retry delays; by default the same as `transcribe`.
  virtual Task<std::vector<AsrSegment>> transcribe_once(std::span<const float> audio,
                                                        std::optional<std::string> lang);
  // `transcribe`, then `output` of its segments; errors pass through unchanged.
  virtual Task<AsrOutput> transcribe_output(std::span<const float> audio,
                                            std::optional<std::string> lang);
  // The segments with this adapter's id and price.
  AsrOutput output(std::vector<AsrSegment> segments) const;
};

using AsrAdapterPtr = std::shared_ptr<AsrAdapter>;

// Supplies the signed-in account's bearer token for the online service; shared and concurrent.
class ServiceToken {
 public:
  virtual ~ServiceToken() = default;
  virtual Task<std::string> token() = 0;
  // A token obtained after refreshing the session, given the one the service just refused.
  virtual Task<std::string> refresh_token(std::string rejected) = 0;
};

// The online credits are used up (HTTP 402).
class QuotaExceeded : public zc_core::Error {
 public:
  QuotaExceeded() : zc_core::Error("Online transcription credits are unavailable (HTTP 402)") {}
};

// HTTP 429 or 5xx still failing after the adapter's last retry.
class RetryableUpstreamError : public zc_core::Error {
 public:
  // `detail` is cut to its first 300 characters.
  RetryableUpstreamError(std::uint16_t status, std::string detail);
  std::uint16_t status() const { return status_; }
  const std::string& detail() const { return detail_; }

 private:
  std::uint16_t status_;
  std::string detail_;
};

// The service refused the credentials for good; recognised by its text ("HTTP 401").
class NonRetryableAsrError : public zc_core::Error {
 public:
  explicit NonRetryableAsrError(const std::string& text) : zc_core::Error(text) {}
};

// True when a stored failure text names a failure that retrying cannot mend (quota, refused
// credentials, no key, no service address, no local model).
bool is_non_retryable_failure_message(std::string_view message);

// Finds an error of type E in `e` or the chain of errors nested inside it (std::nested_exception).
template <class E>
const E* find_in_chain(const std::exception& e) {
  if (const auto* hit = dynamic_cast<const E*>(&e)) return hit;
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
    if (!nested->nested_ptr()) return nullptr;
    try {
      std::rethrow_exception(nested->nested_ptr());
    } catch (const std::exception& inner) {
      // The caught object lives in the exception_ptr that `e` keeps alive.
      return find_in_chain<E>(inner);
    } catch (...) {
    }
  }
  return nullptr;
}

// A back end without configuration or I/O: one segment "speech of {n} ms" covering the audio.
class FakeAsr final : public AsrAdapter {
 public:
  std::string id() const override { return "fake"; }
  double usd_per_minute() const override { return 0.0; }
  Task<std::vector<AsrSegment>> transcribe(std::span<const float> audio,
                                           std::optional<std::string> lang) override;
};

}  // namespace zc_asr
