// Video keys of page addresses.
#include <gtest/gtest.h>

#include "zc_engine/video_key.hpp"

namespace zc_engine {
namespace {

TEST(VideoKey, PageAddressesOfBothPlatforms) {
  struct Case {
    const char* url;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"https://www.youtube.com/watch?feature=share&v=abc#t=5", "youtube:abc"},
      {"https://m.youtube.com/watch?v=xyz&list=L1", "youtube:xyz"},
      // A watch page without "v=" has no key, even when a later rule's marker follows.
      {"https://www.youtube.com/watch?list=L1&next=youtu.be/zzz", std::nullopt},
      {"https://www.youtube.com/watch?vv=1&av=2", std::nullopt},
      {"https://www.youtube.com/live/xyz?si=1", "youtube:xyz"},
      {"https://youtu.be/abc/def", "youtube:abc"},
      {"https://www.bilibili.com/video/BV1xx/?p=2", "bilibili:BV1xx"},
      {"  https://youtu.be/abc?t=3 \t\n", "youtube:abc"},
      // An empty id is kept as found.
      {"https://youtu.be/?t=3", "youtube:"},
      {"https://www.youtube.com/watch?v=#t=1", "youtube:"},
      {"https://www.youtube.com/", std::nullopt},
      {"https://example.com/video/abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(video_key_of(c.url), c.key) << c.url;
}

}  // namespace
}  // namespace zc_engine
