#include <exception>
#include <memory>
#include <utility>

#include "zc_core/error.hpp"
#include "zc_engine/speakers/updates_client.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_speaker/part_file.hpp"
#include "zc_speaker/sha256.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete in larger
// coroutines (a false positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::speakers::updates {

namespace fs = std::filesystem;
using zc_speaker::model::PartFile;

boost::asio::awaitable<void> download(Client& client, std::string mirror, fs::path temp,
                                      const VoiceModelUpdate& update, fs::path cache) {
  const std::uint64_t declared = update.bytes;
  const std::string expected = update.sha256;
  auto create = [temp] { return std::make_shared<PartFile>(temp); };
  std::shared_ptr<PartFile> file = co_await zc_runtime::blocking(std::move(create));

  struct Received {
    zc_speaker::model::Sha256 sha;
    std::uint64_t bytes = 0;
  };
  auto received = std::make_shared<Received>();
  // Written as it arrives (into the page cache); the flush that may wait on the disk is the
  // install on the blocking pool.
  Client::Sink sink = [file, received, declared](std::string_view chunk) {
    received->bytes += chunk.size();
    if (received->bytes > declared) {
      throw zc_core::Error("Voice model download exceeds the declared size");
    }
    received->sha.update(chunk);
    file->write(chunk);
  };

  std::exception_ptr failure;
  try {
    co_await client.get(std::move(mirror), std::move(sink));
    if (received->bytes != declared || received->sha.hex_digest() != expected) {
      throw zc_core::Error("Voice model checksum did not match");
    }
    auto install = [file, cache] { file->install(cache); };
    co_await zc_runtime::blocking(std::move(install));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    auto discard = [file] { file->discard(); };
    co_await zc_runtime::blocking(std::move(discard));
    std::rethrow_exception(failure);
  }
}

}  // namespace zc_engine::speakers::updates
