#pragma once
// A runtime of two threads, a client on it and a loopback peer, for the HTTP client tests.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "zc_net/http_client.hpp"
#include "zc_test/http_server.hpp"

namespace zc_net::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class NetHttp : public ::testing::Test {
 protected:
  NetHttp() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    client_ = HttpClient::create(io_.get_executor());
    server_.start();
  }
  ~NetHttp() override {
    server_.stop();
    client_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Runs a coroutine on the runtime and returns its result or rethrows its exception.
  template <typename T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 20s) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      std::abort();
    }
    return future.get();
  }

  // The kind of HttpError the request fails with, or nothing when it succeeds.
  std::optional<HttpErrorKind> failure_kind(Request request, RequestOptions options = {}) {
    try {
      run(client_->send(std::move(request), std::move(options)));
    } catch (const HttpError& e) {
      return e.kind();
    }
    return std::nullopt;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<HttpClient> client_;
  zc_test::HttpServer server_;
};

}  // namespace zc_net::testing
