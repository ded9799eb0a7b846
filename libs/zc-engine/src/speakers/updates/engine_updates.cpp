// The engine's speaker-model update operations: the applied update, the check against the
// service's listing with the download of an offer, and the pending update.
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/speakers/updates_client.hpp"
#include "zc_net/http_error.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_speaker/embedder.hpp"
#include "zc_speaker/model.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete in larger
// coroutines (a false positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using speakers::updates::VoiceModelUpdate;

constexpr auto kCheckInterval = std::chrono::hours(6);
constexpr auto kListingLimit = std::chrono::seconds(8);
constexpr std::size_t kMaxListingBytes = 32768;

// The listing's body, refused as soon as it would pass kMaxListingBytes.
asio::awaitable<std::optional<std::string>> fetch_listing(const std::string& url) {
  auto web = speakers::updates::client(co_await asio::this_coro::executor);
  auto body = std::make_shared<std::string>();
  auto sink = [body](std::string_view chunk) {
    if (body->size() + chunk.size() > kMaxListingBytes) {
      throw zc_core::Error("Voice model listing is too large");
    }
    body->append(chunk);
  };
  int status = 0;
  try {
    status = (co_await web->get(url, std::move(sink), kListingLimit)).status;
  } catch (const zc_net::HttpError& e) {
    if (e.kind() != zc_net::HttpErrorKind::HttpStatus || e.status() != 404) throw;
    status = 404;
  }
  if (status == 204 || status == 404) co_return std::nullopt;  // nothing offered
  co_return std::move(*body);
}

// Whether the cached copy is the offered file; a file that cannot be hashed is not.
bool cached_copy_matches(const fs::path& path, const std::string& sha256) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  try {
    return zc_speaker::model::sha256_file(path) == sha256;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::optional<VoiceModelUpdate> Engine::active_voice_update() const {
  const auto text = store_->active_voice_model();
  if (!text) return std::nullopt;
  auto update = speakers::updates::read_manifest(*text);
  update.validate();
  return update;
}

std::optional<VoiceModelUpdate> Engine::pending_voice_model_update() const {
  return voices_.pending_voice_update.get();
}

asio::awaitable<std::optional<VoiceModelUpdate>> Engine::check_voice_model_update() {
  std::shared_ptr<const zc_speaker::Embedder> in_use = embedder();
  co_return co_await check_voice_model_update(std::move(in_use));
}

asio::awaitable<std::optional<VoiceModelUpdate>> Engine::check_voice_model_update(
    std::shared_ptr<const zc_speaker::Embedder> model_in_use) {
  const auto settings = config();
  if (!settings.voiceprints.enabled || !model_in_use) co_return std::nullopt;
  auto self = shared_from_this();
  auto held = co_await voice_update_checked_.mu.lock();

  auto& last = voice_update_checked_.last;
  const auto now = std::chrono::steady_clock::now();
  if (last && now - *last < kCheckInterval) co_return pending_voice_model_update();
  const std::string listing = settings.service.base_url() + "/v1/voice-models/current";
  if (!speakers::updates::trusted_url(listing)) {
    throw zc_core::Error("Voice model listing requires HTTPS");
  }
  last = now;  // before the request: a failed one counts too

  const auto body = co_await fetch_listing(listing);
  if (!body) co_return pending_voice_model_update();
  VoiceModelUpdate offered = speakers::updates::read_manifest(*body);
  offered.validate();

  auto applied_read = [self] { return self->active_voice_update(); };
  const auto applied = co_await zc_runtime::blocking(std::move(applied_read));
  if (applied && applied->version >= offered.version) co_return pending_voice_model_update();
  if (model_in_use->model_id() == offered.id) co_return pending_voice_model_update();
  if (auto pending = pending_voice_model_update(); pending && pending->version >= offered.version) {
    co_return pending;
  }

  const fs::path cache = offered.cache_path(data_dir_);
  auto look = [cache, sha = offered.sha256] { return cached_copy_matches(cache, sha); };
  if (!co_await zc_runtime::blocking(std::move(look))) {
    auto make_folder = [folder = cache.parent_path()] {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) throw zc_core::Error("Could not create " + folder.string() + ": " + ec.message());
    };
    co_await zc_runtime::blocking(std::move(make_folder));
    auto web = speakers::updates::client(co_await asio::this_coro::executor);

    std::exception_ptr error;
    bool done = false;
    for (const auto& mirror : offered.mirrors) {
      const fs::path temp = offered.temp_path(data_dir_);
      try {
        co_await speakers::updates::download(*web, mirror, temp, offered, cache);
        done = true;
      } catch (...) {
        error = std::current_exception();
      }
      if (done) break;
      // download() removes its file; this covers a failure before it could.
      auto remove = [temp] {
        std::error_code ignored;
        fs::remove(temp, ignored);
      };
      co_await zc_runtime::blocking(std::move(remove));
    }
    if (!done) {
      if (error) std::rethrow_exception(error);
      throw zc_core::Error("No usable voice model mirror");
    }
  }

  voices_.pending_voice_update.set(offered);
  co_return offered;
}

}  // namespace zc_engine
