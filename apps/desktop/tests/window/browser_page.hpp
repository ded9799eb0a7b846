#pragma once
// The window with Chromium installed in the private desktop's home (its folder under
// XDG_CONFIG_HOME, removed again at the end) and the Settings' browser-tab section driven as a
// user does: the field typed into, Save clicked, what the section says read back.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "harkwell_desktop/native_host.hpp"
#include "window_fixture.hpp"

namespace harkwell_desktop::window_testing {

class BrowserPageTest : public WindowTest {
 protected:
  // The parts of the section, as page expressions.
  inline static const std::string kSection =
      "document.querySelector('section[aria-label=\"Browser tabs\"]')";
  inline static const std::string kHostLine = kSection + ".querySelector('[role=status]')";
  inline static const std::string kIds =
      kSection + ".querySelector('input[aria-label=\"Extension ids\"]')";
  inline static const std::string kIdsError = "document.getElementById('extension-ids-error')";
  inline static const std::string kNote = kSection + ".querySelector('.note')";

  BrowserPageTest() { std::filesystem::create_directories(chromium_dir()); }
  ~BrowserPageTest() override {
    std::error_code ec;
    std::filesystem::remove_all(chromium_dir(), ec);
  }

  // The build's program folder, where harkwell-host lies beside harkwell-desktop.
  static std::filesystem::path program_dir() { return ZC_PROGRAM_DIR; }
  static main::DesktopOptions with_program(const std::filesystem::path& dir) {
    main::DesktopOptions options;
    options.program_path = dir / "harkwell-desktop";
    return options;
  }
  static std::filesystem::path chromium_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    return std::filesystem::path(config ? config : "") / "chromium";
  }
  static std::filesystem::path manifest_file() {
    return chromium_dir() / "NativeMessagingHosts" / "com.harkwell.host.json";
  }
  static nlohmann::json manifest() {
    std::ifstream in(manifest_file());
    return nlohmann::json::parse(in, nullptr, false);
  }
  static std::string origin(const std::string& id) { return "chrome-extension://" + id + "/"; }

  std::string config_text() const {
    std::ifstream in(data_dir() / "config.json", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  nlohmann::json saved_ids() const {
    const auto config = nlohmann::json::parse(config_text(), nullptr, false);
    return config.is_object() ? config.value("allowed_extension_ids", nlohmann::json())
                              : nlohmann::json();
  }

  // Shows Settings and waits for the browser-tab section to have read its state.
  void open_browser_settings() {
    show_settings("Browser tabs");
    ASSERT_TRUE(page_until("return String(!document.getElementById('view-settings').hidden && " +
                           kHostLine + " !== null && " + kHostLine + ".textContent !== '');"));
  }
  static std::string host_line_is(const std::string& text) {
    return "return String(" + kHostLine + ".textContent === " + nlohmann::json(text).dump() + ");";
  }
  // Empties the field, types `text` into it and, once the page holds all of it, clicks Save.
  void save_ids(const std::string& text) {
    ASSERT_EQ(page(kIds + ".value = ''; " + kIds +
                   ".focus(); return String(document.activeElement === " + kIds + ");"),
              "true");
    type_text(text);
    ASSERT_TRUE(
        page_until("return String(" + kIds + ".value === " + nlohmann::json(text).dump() + ");"))
        << "the field holds: " << page("return " + kIds + ".value;");
    page(kSection + ".querySelector('button[type=submit]').click(); return 'ok';");
  }

  // The status of GET /v1/health at the local API with this Origin, as a browser sends it; 0
  // when no answer came within 10 s.
  static int health_status(std::uint16_t port, const std::string& origin) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    const std::string request =
        "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nOrigin: " + origin + "\r\nConnection: close\r\n\r\n";
    std::string response;
    socket.async_connect(
        {asio::ip::make_address("127.0.0.1"), port}, [&](boost::system::error_code ec) {
          if (ec) return;
          asio::async_write(socket, asio::buffer(request),
                            [&](boost::system::error_code ec, std::size_t) {
                              if (ec) return;
                              asio::async_read(socket, asio::dynamic_buffer(response),
                                               [](boost::system::error_code, std::size_t) {});
                            });
        });
    io.run_for(std::chrono::seconds(10));
    if (response.rfind("HTTP/1.1 ", 0) != 0 || response.size() < 12) return 0;
    return std::stoi(response.substr(9, 3));
  }
};

}  // namespace harkwell_desktop::window_testing
