#pragma once
// The registry of connected browser extensions and their tabs. The local API's start creates it
// empty and shares it with every request; the extension channels fill it. Thread-safe.
namespace zc_local_api::browser_sources {

class BrowserSources {
 public:
  BrowserSources() = default;
  BrowserSources(const BrowserSources&) = delete;
  BrowserSources& operator=(const BrowserSources&) = delete;
};

}  // namespace zc_local_api::browser_sources
