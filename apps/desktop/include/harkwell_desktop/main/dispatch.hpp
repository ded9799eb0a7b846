#pragma once
// The dispatcher of the user interface's IPC commands: the shell hands it every invocation (name
// and JSON argument text) on the UI thread, and it answers once through the reply it was given.
// The dispatcher keeps no state between invocations; what the commands share comes in Shared.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "harkwell_desktop/shell/app_state.hpp"

namespace zc_local_api::runtime {
struct Runtime;
}

namespace harkwell_desktop::account {
class AccountClient;
}

namespace harkwell_desktop::updater {
class AppUpdater;
}

namespace harkwell_desktop::main {

// The bytes of a binary answer made while the page reads them (a recording's audio), so that a
// long answer is never held whole. Read by one thread at a time, not always the same one, and
// never on the UI thread.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The answer's length in bytes, known before its first byte.
  virtual std::uint64_t size() const = 0;
  // Copies the next bytes into `out` and answers how many; 0 only at the end. Throws
  // zc_core::Error when the rest cannot be made: the page's answer then breaks off.
  virtual std::size_t read(std::span<std::uint8_t> out) = 0;
};

// One reply to the page.
struct Answer {
  int status = 200;     // 200 success, 400 failure
  bool binary = false;  // true: application/octet-stream bytes; false: application/json text
  std::string body;     // JSON text, or the raw bytes
  std::shared_ptr<ByteStream> stream = nullptr;  // instead of `body`: bytes made as they are read

  static Answer json(const nlohmann::json& value);
  static Answer json(const nlohmann::ordered_json& value);
  // Small binary answers (icons, voice samples), held whole.
  static Answer bytes(std::vector<std::uint8_t> data);
  // A binary answer of any length, made as it is read.
  static Answer streamed(std::shared_ptr<ByteStream> bytes);
  // 400 with the message as a JSON string.
  static Answer error(std::string_view message);
  // 400 with the object as it stands (the account commands' {"code", "requestId"}).
  static Answer error_object(const nlohmann::json& object);
};

using Reply = std::function<void(Answer)>;

// A page's per-call channel (the "channel" arguments). Implementations are safe from any thread.
class Channel {
 public:
  virtual ~Channel() = default;
  // False once the page that opened it is gone.
  virtual bool send(const nlohmann::json& message) = 0;
};

// The desktop shell's shared state handed to every command. Copied into every async command's
// task; the pointers are shared, so a copy is cheap.
struct Shared {
  std::shared_ptr<AppState> state;
  std::shared_ptr<account::AccountClient> account;
  std::shared_ptr<updater::AppUpdater> updater;             // may be null (updates not configured)
  std::shared_ptr<zc_local_api::runtime::Runtime> runtime;  // may be null in tests
  boost::asio::any_io_executor executor;                    // the application's runtime
  std::function<void(std::function<void()>)> post_ui;       // runs a function on the UI thread
  std::function<std::shared_ptr<Channel>(std::uint64_t id)> open_channel;
};

// Called on the UI thread for every invocation. Returns false without answering for a name not in
// the table or whose body is not linked (the shell then answers 400 "Command {name} not found").
// Sync rows decode and run here and answer before returning; async rows spawn a task on
// shared.executor that decodes, awaits the body and answers through post_ui. `reply` is called
// exactly once, always on the UI thread.
bool dispatch_command(const Shared& shared, std::string_view name, std::string_view body,
                      Reply reply);

}  // namespace harkwell_desktop::main
