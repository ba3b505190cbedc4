/*
 * Each row of the inset rectangle becomes at most one span, shortened equally at both ends by what
 * the corner circle cuts off at the height of the row's centre.
 */
#include "shell/shape.h"

#include <algorithm>
#include <cmath>

namespace calvane::shell {

std::vector<Span> rounded_rect_spans(int width, int height, int inset, int radius) {
  std::vector<Span> spans;
  const int left = inset;
  const int top = inset;
  const int w = width - 2 * inset;
  const int h = height - 2 * inset;
  if (w <= 0 || h <= 0) return spans;
  const double r = std::clamp(radius, 0, std::min(w, h) / 2);
  for (int row = 0; row < h; ++row) {
    const double cy = row + 0.5;
    double dy = 0.0;
    if (cy < r) dy = r - cy;
    else if (cy > h - r) dy = cy - (h - r);
    // Leftmost pixel centre x + 0.5 with (r - (x + 0.5))² + dy² <= r².
    const double reach = std::sqrt(std::max(0.0, r * r - dy * dy));
    // With r = 26 the first row has dy = 25.5 and reach = 5.07, so cut = ceil(20.43) = 21.
    const int cut = dy > 0.0 ? static_cast<int>(std::ceil(r - reach - 0.5)) : 0;
    const int run = w - 2 * cut;
    if (run > 0) spans.push_back({top + row, left + cut, run});
  }
  return spans;
}

}  // namespace calvane::shell
