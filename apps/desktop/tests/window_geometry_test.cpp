// The window's stored geometry: what is read back, what is refused, and the fit to a screen.
#include <gtest/gtest.h>

#include <fstream>

#include "harkwell_desktop/shell/window_geometry.hpp"
#include "zc_core/error.hpp"
#include "zc_test/temp_dir.hpp"

namespace harkwell_desktop::window_geometry {
namespace {

TEST(WindowGeometryFile, ReadsBackWhatWasSavedAndRefusesWhatIsNoSize) {
  zc_test::TempDir dir("zc-window-geometry");
  EXPECT_EQ(load(dir.path()), std::nullopt);
  save(dir.path(), {1200, 700, true});
  EXPECT_EQ(load(dir.path()), (WindowGeometry{1200, 700, true}));

  const std::vector<std::pair<std::string, std::optional<WindowGeometry>>> cases = {
      {R"({"width":900,"height":600})", WindowGeometry{900, 600, false}},
      {R"({"width":900,"height":600,"maximized":"yes"})", WindowGeometry{900, 600, false}},
      {R"({"width":0,"height":600})", std::nullopt},
      {R"({"width":-5,"height":600})", std::nullopt},
      {R"({"width":900.5,"height":600})", std::nullopt},
      {R"({"width":900})", std::nullopt},
      {R"({"width":99999999,"height":600})", std::nullopt},
      {R"([900,600])", std::nullopt},
      {R"({"width":900,)", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    std::ofstream(state_file(dir.path()), std::ios::trunc) << text;
    EXPECT_EQ(load(dir.path()), expected) << text;
  }
  // Nothing is written into a data folder that is not there.
  EXPECT_THROW(save(dir.path() / "gone", {900, 600, false}), zc_core::Error);
}

TEST(WindowGeometryFit, KeepsWithinTheScreenAndAboveTheLeastSize) {
  struct Case {
    WindowGeometry stored;
    int area_width, area_height;
    WindowGeometry expected;
  };
  const std::vector<Case> cases = {
      {{900, 600, false}, 1280, 800, {900, 600, false}},
      {{5000, 4000, true}, 1280, 800, {1280, 800, true}},
      {{300, 200, false}, 1280, 800, {720, 480, false}},
      // A screen smaller than the least size: the screen wins.
      {{900, 600, false}, 640, 400, {640, 400, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fit(c.stored, c.area_width, c.area_height, 720, 480), c.expected)
        << c.stored.width << "x" << c.stored.height << " on " << c.area_width << "x" << c.area_height;
}

}  // namespace
}  // namespace harkwell_desktop::window_geometry
