// The program as a user starts it: the real start-up routine, window
// declaration and page (with a stand-in backend), on a private X display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "x11_support.h"

namespace calvane::testing {
namespace {

constexpr Rgb kBackground{192, 224, 255};

// The stand-in program by default; build/calvane itself where the backend is
// built (CALVANE_PROGRAM, set by the app's test registration).
std::string program() {
  const char* chosen = std::getenv("CALVANE_PROGRAM");
  return chosen != nullptr && *chosen != '\0' ? chosen : CALVANE_PROBE;
}

struct Corner {
  int x, y;
};

// Pixels outside the card: the window's own corners and, just inside the
// card's bounding box, outside its rounded corners.
constexpr Corner kOutside[] = {{2, 2},   {477, 2},  {2, 229},  {477, 229},
                               {14, 14}, {465, 14}, {14, 217}, {465, 217}};
constexpr Corner kInside[] = {{40, 116}, {440, 116}, {240, 30}};

void expect_card_on_background(bool composited, const char* screenshot) {
  auto server = XServer::start(composited);
  ASSERT_TRUE(server.ok()) << server.error().message();
  XClient x((*server)->display());
  ASSERT_TRUE(x.ok());
  x.set_background(kBackground);

  auto app = Child::spawn({program()}, {(*server)->env(), "WAYLAND_DISPLAY="});
  ASSERT_TRUE(app.ok());
  const auto window = x.wait_for_window("Calvane", 30);
  ASSERT_TRUE(window) << "no window titled Calvane";

  const Geometry g = x.geometry(*window);
  EXPECT_EQ(g.width, 480);
  EXPECT_EQ(g.height, 232);
  EXPECT_EQ(g.x, (kScreenWidth - 480) / 2);
  EXPECT_EQ(g.y, (kScreenHeight - 232) / 2);
  // No decorations and a fixed size, as the window manager is told.
  const auto motif = x.cardinals(*window, "_MOTIF_WM_HINTS");
  ASSERT_GE(motif.size(), 3u);
  EXPECT_TRUE(motif[0] & 2) << "decorations flag not set";
  EXPECT_EQ(motif[2], 0) << "window asks for decorations";
  const auto size_hints = x.cardinals(*window, "WM_NORMAL_HINTS");
  ASSERT_GE(size_hints.size(), 9u);
  EXPECT_EQ((size_hints[5]), 480);  // min width
  EXPECT_EQ((size_hints[7]), 480);  // max width
  EXPECT_EQ((size_hints[6]), 232);
  EXPECT_EQ((size_hints[8]), 232);
  EXPECT_EQ(x.text_property(*window, "WM_CLASS"),
            std::string("com.tovrin.Calvane\0com.tovrin.Calvane\0", 38));
  // Icons of 32, 128 and 256 pixels: width, height, pixels... each.
  const auto icon = x.cardinals(*window, "_NET_WM_ICON");
  std::vector<long> sizes;
  for (std::size_t i = 0; i + 1 < icon.size(); i += 2 + static_cast<std::size_t>(icon[i] * icon[i + 1])) {
    sizes.push_back(icon[i]);
  }
  EXPECT_EQ(sizes, (std::vector<long>{32, 128, 256}));

  // Wait for the page's first paint of the card.
  Image shot;
  for (int i = 0; i < 400; ++i) {
    shot = x.capture(g);
    if (!shot.at(240, 30).near(kBackground, 8) && !shot.at(240, 30).near({0, 0, 0}, 8)) break;
    app->wait(0.05);
  }
  ASSERT_TRUE(
      shot.save_png(artifact_path(std::filesystem::path(program()).filename().string() + "-" + screenshot)));
  // Transparent where a compositor runs, cut to the card where none does.
  EXPECT_EQ(x.depth(*window), 32);
  EXPECT_EQ(x.shaped(*window), !composited);
  for (const auto& c : kOutside) {
    const Rgb& p = shot.at(c.x, c.y);
    // Exactly the background where the window is cut to the card; with a
    // compositor the card's shadow may darken it a little, but never to black.
    EXPECT_TRUE(p.near(kBackground, composited ? 60 : 0))
        << "(" << c.x << "," << c.y << ") is " << p.r << "," << p.g << "," << p.b;
  }
  for (const auto& c : kInside) {
    const Rgb& p = shot.at(c.x, c.y);
    EXPECT_FALSE(p.near(kBackground, 60)) << "card missing at (" << c.x << "," << c.y << ")";
  }

  // Closing the window ends the program.
  x.request_close(*window);
  EXPECT_EQ(app->wait(15), 0);
}

TEST(Program, FramelessCentredWindowClippedToTheCardWithoutCompositor) {
  expect_card_on_background(false, "window-no-compositor.png");
}

TEST(Program, TransparentCornersWithCompositor) { expect_card_on_background(true, "window-compositor.png"); }

TEST(Program, WithoutADisplayItStopsWithAFatalMessage) {
  auto app = Child::spawn({program()}, {"DISPLAY=", "WAYLAND_DISPLAY="}, true);
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app->wait(30), 1);
  EXPECT_NE(app->stderr_text().find("error while running the application: cannot open the display"),
            std::string::npos);
}

}  // namespace
}  // namespace calvane::testing
