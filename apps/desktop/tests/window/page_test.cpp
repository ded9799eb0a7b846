// The page and the core: commands over the ipc scheme from the window's page only, the page's
// content security policy, and navigation kept on the page's own origin.
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <fstream>

#include "harkwell_desktop/shell/web_view.hpp"
#include "window_fixture.hpp"

namespace harkwell_desktop::window_testing {
namespace {

// Parsing runs with exceptions off, so a missing or malformed file yields a discarded value
// instead of a throw. Callers must check the result, as the is_object assertion below does, before
// indexing into it.
nlohmann::json read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in, nullptr, false);
}

class PageTest : public WindowTest {};

TEST_F(PageTest, StatusFromThePageMatchesTheTokenFile) {
  start_desktop();
  const auto api = read_json(data_dir() / "run" / "api.json");
  ASSERT_TRUE(api.is_object());
  struct stat st {};
  ASSERT_EQ(::stat((data_dir() / "run" / "api.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving only permissions: 0600
  // lets the owner alone read and write the file, and 0700 below lets the owner alone enter the
  // directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((data_dir() / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto status = invoke("status");
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["api_port"], api["port"]);
  EXPECT_EQ(status["ok"]["app_version"], "0.1.3");
  // The port is checked against the running state as well as the file, so a stale api.json cannot
  // satisfy the test.
  EXPECT_EQ(status["ok"]["api_port"].get<int>(), desktop_->state()->api_port);
  EXPECT_TRUE(status["ok"].contains("active_sessions"));
}

TEST_F(PageTest, CommandsAnswerTheirErrorsAsTheDispatcherGivesThem) {
  start_desktop();
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string error;
  };
  const auto none = nlohmann::json::object();
  // Names are matched exactly: a capital letter or a trailing space makes an unknown command, and
  // the double space in the second message is that trailing space echoed back. The third name is
  // known, so it gets as far as the argument check.
  const std::vector<Case> cases = {
      {"Status", none, "Command Status not found"},
      {"status ", none, "Command status  not found"},
      {"set_output_lang", none, "command set_output_lang missing required key lang"},
      {"no_such_command", none, "Command no_such_command not found"},
  };
  for (const auto& c : cases) {
    const auto answer = invoke(c.name, c.args);
    // An answer without an error falls back to null, which fails the comparison and prints the
    // whole answer.
    EXPECT_EQ(answer.value("error", nlohmann::json()), c.error) << c.name << ": " << answer.dump();
  }
  // A text where a boolean belongs names the key and the command before the reader's detail.
  const auto bad = invoke("set_diagnostics_settings", {{"enabled", "yes"}});
  ASSERT_TRUE(bad.contains("error")) << bad.dump();
  // Searching backwards from position 0 can only match at the start, so this is a prefix test; the
  // reader's detail after the colon is left open.
  EXPECT_EQ(bad["error"].get<std::string>().rfind(
                "invalid args `enabled` for command `set_diagnostics_settings`: ", 0),
            0u)
      << bad.dump();
  // The failed command changed nothing.
  EXPECT_EQ(invoke("diagnostics_settings")["ok"]["enabled"],
            nlohmann::json(engine_->config().diagnostics_enabled));
}

TEST_F(PageTest, ThePolicyRefusesInlineScriptEvalAndOtherOrigins) {
  start_desktop();
  const auto port = desktop_->state()->api_port;
  // Each probe records true when the page was refused. An inline script runs as soon as it is
  // appended, so its mark can be read on the next line, and eval counts only if it throws an
  // EvalError. The core's actual port is spliced into the fetch address.
  const auto refused = nlohmann::json::parse(page(R"(
    const out = {};
    const s = document.createElement('script');
    s.textContent = 'window.__inline = 1';
    document.body.append(s);
    out.inline = window.__inline === undefined;
    try { eval('1'); out.eval = false; } catch (e) { out.eval = e instanceof EvalError; }
    try { new Function('return 1')(); out.function = false; } catch (e) { out.function = true; }
    try {
      await fetch('http://127.0.0.1:)" + std::to_string(port) + R"(/v1/health');
      out.fetch = false;
    } catch (e) { out.fetch = true; }
    out.open = window.open('https://example.org/') === null;
    return out;
  )"));
  EXPECT_EQ(refused, nlohmann::json({{"inline", true},
                                     {"eval", true},
                                     {"function", true},
                                     {"fetch", true},
                                     {"open", true}}));
}

TEST_F(PageTest, RecordedTextInAReportStaysText) {
  start_desktop();
  // The raw string leaves \n for JavaScript to turn into line breaks. An image's error event fires
  // later, so an unset mark alone would prove little: the count of 0 shows that no element was
  // built, and the text check shows that the markup was kept as characters.
  const auto shown = nlohmann::json::parse(page(R"(
    const md = await import('harkwell://app/markdown.js');
    const host = document.createElement('div');
    document.body.append(host);
    const text = '# Notes\n\n<img src=x onerror="window.__hit = 1"> and <script>window.__hit = 2</script>';
    host.append(md.renderMarkdown(text, document));
    return {hit: window.__hit === undefined, img: host.querySelectorAll('img, script').length,
            text: host.textContent.includes('<img src=x onerror=')};
  )"));
  EXPECT_EQ(shown, nlohmann::json({{"hit", true}, {"img", 0}, {"text", true}}));
}

TEST_F(PageTest, NavigationStaysOnThePage) {
  start_desktop();
  const auto before = desktop_->web_view().generation();
  page("location.assign('https://example.org/'); return 'asked';");
  // A command round trip after the request: the refused navigation never committed.
  EXPECT_TRUE(invoke("status").contains("ok"));
  // The URI belongs to the view, so it is copied into a string on the UI thread before being
  // handed to the test thread.
  const std::string uri = UiThread::get().run(
      [this] { return std::string(webkit_web_view_get_uri(desktop_->web_view().view())); });
  EXPECT_EQ(uri, "harkwell://app/index.html");
  EXPECT_EQ(desktop_->web_view().generation(), before);
}

TEST_F(PageTest, TheIpcSchemeServesOnlyTheWindowsOwnPage) {
  start_desktop();
  // Another view of the same web context loads the same page: its commands are refused.
  struct Other {
    WebKitWebView* view = nullptr;
    std::promise<void> loaded;
  };
  auto other = std::make_shared<Other>();
  auto loaded = other->loaded.get_future();
  UiThread::get().run([&] {
    other->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(desktop_->web_view().view()));
    // A new widget starts with a floating reference. No container takes this one, so the test
    // claims it here and releases it at the end.
    g_object_ref_sink(other->view);
    // Connected before the load starts, so the finish cannot be missed. The promise can be set
    // only once, which holds because this view is loaded once.
    g_signal_connect(other->view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED)
                         static_cast<Other*>(data)->loaded.set_value();
                     }),
                     other.get());
    webkit_web_view_load_uri(other->view, "harkwell://app/index.html");
  });
  ASSERT_EQ(loaded.wait_for(20s), std::future_status::ready);
  std::promise<std::string> status;
  auto answer = status.get_future();
  UiThread::get().run([&] {
    // The script is the body of an async function, so it may await and return; -1 says the text is
    // null-terminated. The callback captures nothing, as a C function pointer requires, and
    // reaches the promise through its data argument.
    webkit_web_view_call_async_javascript_function(
        other->view,
        "const r = await fetch('ipc://localhost/status', {method: 'POST', body: '{}'});"
        "return String(r.status);",
        -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          auto* p = static_cast<std::promise<std::string>*>(data);
          // A script failure is delivered as the answer, so the comparison with 403 shows its
          // message instead of the wait timing out.
          if (error) {
            p->set_value(error->message);
            g_error_free(error);
            return;
          }
          gchar* text = jsc_value_to_string(value);
          p->set_value(text);
          g_free(text);
          g_object_unref(value);
        },
        &status);
  });
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "403");
  // A GET from the window's own page is refused as well.
  EXPECT_EQ(page("const r = await fetch('ipc://localhost/status'); return String(r.status);"),
            "403");
  // The handler goes first, because it holds a raw pointer to `other` and must not fire while the
  // view is torn down.
  UiThread::get().run([&] {
    g_signal_handlers_disconnect_matched(other->view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                         other.get());
    g_object_unref(other->view);
  });
}

TEST_F(PageTest, AnAnswerForAReplacedPageIsDropped) {
  start_desktop();
  // A command that waits for the user: a folder dialog on the UI thread, its task on the pool.
  page("window.__answered = false;"
       "ipc.invoke('choose_recording_folder', {}).finally(() => { window.__answered = true; });"
       "return 'asked';");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The dialog opens asynchronously, so it is polled for. The sleep stays on the test thread,
  // leaving the UI thread free to show it. One 20 second deadline covers this loop and the next.
  while (!UiThread::get().run([] { return shown_file_chooser() != nullptr; })) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  // Taken before the reload, so that a changed number means the old page has been replaced.
  const auto before = desktop_->web_view().generation();
  UiThread::get().run([this] { webkit_web_view_reload(desktop_->web_view().view()); });
  while (desktop_->web_view().generation() == before) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  wait_page_ready();
  // The dialog answers after the page was replaced: the answer goes nowhere, the new page works.
  UiThread::get().run([] { gtk_dialog_response(GTK_DIALOG(shown_file_chooser()), GTK_RESPONSE_CANCEL); });
  EXPECT_TRUE(invoke("status").contains("ok"));
  // The old page set this to false and its answer would set it to true; undefined shows that a
  // fresh page is running and the late answer never touched it.
  EXPECT_EQ(page("return String(window.__answered);"), "undefined");
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
