// The window's outline where the screen cannot show transparency: the card's
// rounded rectangle as horizontal pixel spans, one per row.
//
// Threads: a pure function; any thread.

#pragma once

#include <vector>

namespace calvane::shell {

struct Span {
  int y;
  int x;
  int width;
};

// A pixel is inside when its centre lies in the rounded rectangle that is
// inset by `inset` from a width × height window, with corner radius `radius`.
std::vector<Span> rounded_rect_spans(int width, int height, int inset, int radius);

}  // namespace calvane::shell
