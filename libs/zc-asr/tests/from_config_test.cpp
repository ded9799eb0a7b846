#include "zc_asr/from_config.hpp"
#include "asr_peer.hpp"
#include "zc_asr/service_asr.hpp"

namespace zc_asr::testing {
namespace {

using zc_core::config::AsrConfig;

class FromConfigTest : public PeerFixture {
 protected:
  AsrConfig local(std::string base) {
    AsrConfig c;
    c.protocol = "local";
    c.provider = "local";
    c.model = "base";
    c.base_url = std::move(base);
    return c;
  }
};

TEST_F(FromConfigTest, ProtocolsByExactName) {
  AsrConfig fake;
  fake.protocol = "fake";
  auto adapter = from_config(fake, executor());
  EXPECT_EQ(adapter->id(), "fake");
  EXPECT_NE(std::dynamic_pointer_cast<FakeAsr>(adapter), nullptr);

  for (const char* protocol : {"Moss", "OPENAI", " local", "whisper", ""}) {
    AsrConfig c;
    c.protocol = protocol;
    c.api_key = "k";
    EXPECT_EQ(error_text([&] { from_config(c, executor()); }),
              std::string("unknown ASR protocol ") + protocol);
  }
}

TEST_F(FromConfigTest, LocalAcceptsOnlyPlainLoopbackHttp) {
  const struct {
    std::string base;
    std::string endpoint;  // empty: refused as not loopback
  } cases[] = {
      {"http://127.0.0.1:8787/v1/", "http://127.0.0.1:8787/v1/asr/transcribe"},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787/v1/asr/transcribe"},
      {"  http://127.0.0.1:8787/api/v1//\n", "http://127.0.0.1:8787/api/v1/asr/transcribe"},
      {"http://127.0.0.1", "http://127.0.0.1/v1/asr/transcribe"},
      {"http://[::1]:9", "http://[::1]:9/v1/asr/transcribe"},
      {"http://[::1]:65535/", "http://[::1]:65535/v1/asr/transcribe"},
      {"http://localhost:8787", ""},
      {"https://127.0.0.1:8787", ""},
      {"ftp://127.0.0.1", ""},
      {"http://127.0.0.1:8787/v1?x=1", ""},
      {"http://127.0.0.1:8787/v1?", ""},
      {"http://127.0.0.1:8787/#top", ""},
      {"http://user@127.0.0.1:8787", ""},
      {"http://user:secret@127.0.0.1:8787", ""},
      {"http://:secret@127.0.0.1:8787", ""},
      {"http://127.0.0.2:8787", ""},
      {"http://10.0.0.1:8787", ""},
      {"http://127.0.0.1.example.test", ""},
      {"http://[::2]:8787", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    if (c.endpoint.empty()) {
      EXPECT_EQ(error_text([&] { from_config(local(c.base), executor()); }),
                "Local ASR requires a loopback HTTP address");
      continue;
    }
    auto adapter = std::dynamic_pointer_cast<ServiceAsr>(from_config(local(c.base), executor()));
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->url(), c.endpoint);
    EXPECT_EQ(adapter->id(), "local:base");
    EXPECT_EQ(adapter->usd_per_minute(), 0.0);
  }
}

TEST_F(FromConfigTest, LocalAddressThatIsNotAnAbsoluteUrl) {
  for (const char* base : {"", "127.0.0.1:8787", "/v1", "http://", "http://127.0.0.1:99999"}) {
    SCOPED_TRACE(base);
    const std::string message = error_text([&] { from_config(local(base), executor()); });
    EXPECT_NE(message, "(no error)");
    EXPECT_NE(message, "Local ASR requires a loopback HTTP address");
  }
}

}  // namespace
}  // namespace zc_asr::testing
