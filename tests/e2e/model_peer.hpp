#pragma once
// ModelPeer: a loopback OpenAI-compatible chat model for the end-to-end test. It reads what each
// request asks for (a live round over "new_segments", or a final report over "segments") and
// answers in the shape the engine expects, citing the ids of the segments it was given, so that
// the points and the report it writes carry real evidence. Other requests get an empty object.
// Thread-safe: the server answers on its own thread while the test reads the counts.
#include <cstddef>
#include <mutex>
#include <string>

#include "zc_test/http_server.hpp"

namespace zc_e2e {

class ModelPeer {
 public:
  ModelPeer();
  ModelPeer(const ModelPeer&) = delete;
  ModelPeer& operator=(const ModelPeer&) = delete;
  ~ModelPeer();

  // The provider's base URL as a user configures it: "http://127.0.0.1:<port>/v1".
  std::string base_url() const { return server_.base_url() + "/v1"; }

  // Live rounds and final-report parts answered so far.
  std::size_t rounds() const;
  std::size_t reports() const;

 private:
  struct Counts {
    mutable std::mutex mu;
    std::size_t rounds = 0;
    std::size_t reports = 0;
  };
  Counts counts_;
  zc_test::HttpServer server_;
};

}  // namespace zc_e2e
