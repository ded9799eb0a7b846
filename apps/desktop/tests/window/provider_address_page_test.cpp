// The "Transcription and summaries" panel refusing what cannot work, driven as a user does: an
// address that is no address is refused beside its field with nothing saved, and a new address
// that would leave the saved key behind says so, asks for the key and saves with the key typed
// or, when the user says so, without it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "window_fixture.hpp"
#include "zc_core/config/config.hpp"

namespace harkwell_desktop::window_testing {
namespace provider_address_page_test {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPanel = "Transcription and summaries";

// The summary provider "acme" is the user's own, with a key kept for its first address.
class ProviderAddressPage : public WindowTest {
 protected:
  void adjust_config(zc_core::config::Config& c) override {
    c.service.llm_mode = "custom";
    zc_core::config::LlmProvider acme;
    acme.base_url = "https://llm.example/v1";
    acme.api_key = "sk-first";
    acme.model = "m-1";
    c.llm.providers["acme"] = acme;
    c.llm.use = "acme";
  }

  static std::string in_panel(const std::string& selector) {
    return "document.querySelector('#view-settings [role=tabpanel][aria-label=\"" +
           std::string(kPanel) + "\"] " + selector + "')";
  }
  static std::string button(const std::string& label) {
    return "[...document.querySelectorAll('#view-settings [role=tabpanel][aria-label=\"" +
           std::string(kPanel) +
           "\"] button')].find((b) => b.textContent === " + json(label).dump() +
           " && b.offsetParent !== null)";
  }
  void choose(const std::string& select, const std::string& value) {
    ASSERT_EQ(page("const s = " + select + "; s.value = " + json(value).dump() +
                   "; s.dispatchEvent(new Event('change', {bubbles: true})); return s.value;"),
              value);
  }
  void click(const std::string& expression) {
    ASSERT_EQ(
        page("const b = " + expression + "; if (!b) return 'missing'; b.click(); return 'ok';"),
        "ok")
        << expression;
  }
  std::string config_text() const {
    std::ifstream in(data_dir() / "config.json", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void snapshot(const std::string& name) {
    if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
      EXPECT_TRUE(snapshot_page(fs::path(dir) / name));
    }
  }
  json acme() const { return stored_config()["llm"]["providers"]["acme"]; }
};

TEST_F(ProviderAddressPage, AnAddressThatIsNoAddressIsRefusedBesideItAndNothingIsSaved) {
  start_desktop();
  show_settings(kPanel);
  choose(in_panel("select[aria-label=\"Transcription by\"]"), "custom");
  type_into(in_panel("input[name=asr-provider]"), "whisperer");
  type_into(in_panel("input[name=asr-base-url]"), "not a url");
  type_into(in_panel("input[name=asr-model]"), "w-1");
  const std::string before = config_text();
  // The line under the address field of the transcription provider.
  const std::string beside = in_panel("[data-provider=asr] input[name=asr-base-url]") +
                             ".closest('label').nextElementSibling";
  const std::string note = in_panel("form ~ .note");

  click(button("Save"));
  ASSERT_TRUE(page_until("return String(!" + beside + ".hidden);")) << element_text(beside);
  EXPECT_EQ(element_text(beside),
            "The transcription provider's address must be a full http:// or https:// address, "
            "like https://api.example.com/v1");
  EXPECT_EQ(page("return String(" + note + ".hidden);"), "true");
  EXPECT_EQ(config_text(), before);
  snapshot("settings-address-refused.png");

  // Mended, the save goes through and the line goes.
  type_into(in_panel("input[name=asr-base-url]"), "https://asr.example/v1");
  click(button("Save"));
  ASSERT_TRUE(page_until("return String(!" + note + ".hidden && " + beside + ".hidden);"));
  EXPECT_EQ(element_text(note), "Saved.");
  EXPECT_EQ(stored_config()["asr"]["base_url"], "https://asr.example/v1");
}

TEST_F(ProviderAddressPage, AMovedAddressAsksForItsKeyAndSavesWithTheKeyOrWithoutIt) {
  start_desktop();
  show_settings(kPanel);
  const std::string ask = in_panel("[data-provider=llm] .key-ask");
  const std::string note = in_panel("form ~ .note");
  const std::string key = in_panel("input[name=llm-api-key]");
  ASSERT_EQ(page("return " + key + ".placeholder;"), "Saved (type to replace)");
  const std::string before = config_text();

  // The address alone moves to another server: the key would stay behind, so the page asks.
  type_into(in_panel("input[name=llm-base-url]"), "https://moved.example/v1");
  click(button("Save"));
  ASSERT_TRUE(page_until("return String(!" + ask + ".hidden);"));
  EXPECT_EQ(page("return " + ask + ".querySelector('span').textContent;"),
            "The summary provider's saved API key belongs to its former address: type the key "
            "for the new address, or save without a key");
  EXPECT_EQ(page("return document.activeElement?.name ?? '';"), "llm-api-key");
  EXPECT_EQ(page("return String(" + note + ".hidden);"), "true");
  EXPECT_EQ(config_text(), before);
  snapshot("settings-key-asked.png");

  // The key typed for the new address: saved with it, and the question goes.
  type_into(key, "sk-moved");
  click(button("Save"));
  ASSERT_TRUE(page_until("return String(!" + note + ".hidden && " + ask + ".hidden);"));
  EXPECT_EQ(element_text(note), "Saved.");
  EXPECT_EQ(acme()["base_url"], "https://moved.example/v1");
  EXPECT_EQ(acme()["api_key"], "sk-moved");

  // Moved once more, the user goes without a key: saved so, and said so.
  type_into(in_panel("input[name=llm-base-url]"), "https://third.example/v1");
  click(button("Save"));
  ASSERT_TRUE(page_until("return String(!" + ask + ".hidden);"));
  click(button("Save without the key"));
  ASSERT_TRUE(page_until("return String(!" + note + ".hidden && " + ask + ".hidden);"));
  EXPECT_EQ(element_text(note), "Saved without the key.");
  EXPECT_EQ(acme()["base_url"], "https://third.example/v1");
  EXPECT_EQ(acme().value("api_key", ""), "");
  EXPECT_EQ(page("return " + key + ".placeholder;"), "API key");
}

// A key for a plain http:// address of another machine is refused beside the address with the
// rule's words; the same address on this machine takes it.
TEST_F(ProviderAddressPage, AKeyForAPlainAddressOfAnotherMachineIsRefused) {
  start_desktop();
  show_settings(kPanel);
  const std::string beside = in_panel("[data-provider=llm] input[name=llm-base-url]") +
                             ".closest('label').nextElementSibling";
  const std::string note = in_panel("form ~ .note");
  const std::string before = config_text();
  type_into(in_panel("input[name=llm-base-url]"), "http://example.com/v1");
  type_into(in_panel("input[name=llm-api-key]"), "sk-plain");
  click(button("Save"));
  ASSERT_TRUE(page_until("return String(!" + beside + ".hidden);"));
  EXPECT_EQ(element_text(beside), "The summary provider's address must use https:// to send a key");
  EXPECT_EQ(config_text(), before);

  type_into(in_panel("input[name=llm-base-url]"), "http://localhost:8080/v1");
  click(button("Save"));
  ASSERT_TRUE(page_until("return String(!" + note + ".hidden && " + beside + ".hidden);"));
  EXPECT_EQ(acme()["base_url"], "http://localhost:8080/v1");
  EXPECT_EQ(acme()["api_key"], "sk-plain");
}

}  // namespace provider_address_page_test
}  // namespace harkwell_desktop::window_testing
