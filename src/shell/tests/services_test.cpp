// What the page may ask of the shell, which addresses are ever opened, and
// the window's outline where nothing composites.
#include <gtest/gtest.h>

#include "shell/services.h"
#include "shell/shape.h"

namespace calvane::shell {
namespace {

TEST(Services, OnlyTheWindowServicesThePageUsesArePermitted) {
  EXPECT_EQ(permitted_service("shell:minimize"), Service::minimize);
  EXPECT_EQ(permitted_service("shell:close"), Service::close);
  EXPECT_EQ(permitted_service("shell:start_dragging"), Service::start_dragging);
  EXPECT_EQ(permitted_service("shell:toggle_maximize"), Service::toggle_maximize);
  EXPECT_EQ(permitted_service("shell:open_url"), Service::open_url);
  for (const char* refused :
       {"shell:maximize", "shell:set_size", "shell:set_position", "shell:hide", "shell:set_title",
        "shell:create_window", "shell:", "shell:MINIMIZE", "minimize", "shell:minimize "}) {
    EXPECT_FALSE(permitted_service(refused).has_value()) << refused;
  }
  EXPECT_EQ(refusal("shell:set_size"), "shell service 'set_size' is not permitted");
}

TEST(Services, OnlyWebMailAndPhoneAddressesAreOpened) {
  for (const char* url : {"https://example.org/", "http://example.org/a?b=c#d", "HTTPS://EXAMPLE.ORG",
                          "mailto:someone@example.org", "tel:+441234567890"}) {
    EXPECT_TRUE(check_openable_url(url).ok()) << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "calvane://app/index.html", "ftp://x/",
                          "data:text/html,hi", "smb://host/share", "/usr/bin/xterm", "xterm", "",
                          "https:", "https://", "https:/x", " https://example.org", "https://exa mple.org",
                          "https://example.org/\n", "mailto:", "tel:", "-https://x"}) {
    auto checked = check_openable_url(url);
    EXPECT_FALSE(checked.ok()) << url;
    if (!checked.ok()) {
      EXPECT_NE(checked.error().message().find("only http, https, mailto and tel"), std::string::npos);
    }
  }
}

TEST(WindowShape, RoundedCardKeepsItsStraightEdgesAndCutsItsCorners) {
  const auto runs = rounded_rect_spans(480, 232, 12, 26);
  ASSERT_EQ(runs.size(), 232u - 24u);
  EXPECT_EQ(runs.front().y, 12);
  EXPECT_EQ(runs.back().y, 232 - 13);
  // Rows away from the corners span the whole card.
  const Span& middle = runs[runs.size() / 2];
  EXPECT_EQ(middle.x, 12);
  EXPECT_EQ(middle.width, 480 - 24);
  // The first row is only the top of the arc, and the outline is symmetric.
  EXPECT_GT(runs.front().x, 12 + 26 / 2);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Span& r = runs[i];
    const Span& mirrored = runs[runs.size() - 1 - i];
    EXPECT_EQ(r.x, mirrored.x) << "row " << r.y;
    EXPECT_EQ(r.x - 12, 480 - 12 - (r.x + r.width)) << "row " << r.y;
    if (i > 0 && i < runs.size() / 2) {
      EXPECT_LE(r.x, runs[i - 1].x) << "row " << r.y;
    }
  }
}

TEST(WindowShape, DegenerateSizes) {
  EXPECT_TRUE(rounded_rect_spans(20, 20, 12, 26).empty());
  const auto square = rounded_rect_spans(10, 10, 0, 0);
  ASSERT_EQ(square.size(), 10u);
  EXPECT_EQ(square[0].width, 10);
  // A radius larger than the card is limited to a half-height pill.
  const auto pill = rounded_rect_spans(100, 20, 0, 500);
  ASSERT_EQ(pill.size(), 20u);
  EXPECT_EQ(pill[10].width, 100);
}

}  // namespace
}  // namespace calvane::shell
