#pragma once
// The final report of a finished recording as the engine writes it at a recording's end and again
// after its lost speech was recovered: the daily cap's gate, the serialized report, the usage entry
// of its model calls and the "report" event.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace zc_engine {

class Engine;
namespace session {
class ModelDeadline;
}

// Writes the report with the engine's model client and announces it (event "report", is_final
// true). Nothing happens without a client, or when `capped`, the day's spending reached the cap
// and the recording's context has a prompt or documents (a plain recording is reported whatever
// the spending; a report rebuilt after a recovery passes `capped` false). The usage of completed
// model calls is recorded also when a later call failed. `title` serves when the recording's row
// cannot be read. With `deadline` (optional) the model calls are held to it (ModelDeadline::bound).
// Returns the report's error message on failure, none otherwise; never throws an error of the
// report.
boost::asio::awaitable<std::optional<std::string>> write_final_report(
    std::shared_ptr<Engine> engine, std::string id, std::string title, bool capped,
    std::shared_ptr<session::ModelDeadline> deadline = nullptr);

}  // namespace zc_engine
