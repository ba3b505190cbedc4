// Layers with weights: convolution, transposed convolution and the GRU. Weights
// are copied and prepacked at build so a run streams them in kernel order.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "kernels.h"
#include "op_util.h"
#include "weights.h"

namespace krv::onnx {
namespace {

// Geometry of a 1-D or 2-D (transposed) convolution, 1-D held as height 1.
struct ConvGeom {
  std::int64_t n = 0, ci = 0, co = 0, group = 1;
  std::int64_t ih = 1, iw = 1, oh = 1, ow = 1;
  std::int64_t kh = 1, kw = 1, sh = 1, sw = 1, ph = 0, pw = 0, dh = 1, dw = 1;
  int spatial = 2;

  // The load-time geometry still describes this run's input.
  bool fits(const Tensor& x) const {
    return x.dtype == DType::F32 && x.numel() == static_cast<std::size_t>(n * ci * ih * iw);
  }
};

// The positions [lo, hi) along one axis whose tap lands inside the other
// side's extent, for each kernel column: `to` = from * stride + off must fall
// in [0, extent) with off = b * dilation - pad. Made once at build: the
// divisions cost more than the taps they bound.
struct TapRange {
  std::int64_t lo = 0, hi = 0;
};
std::vector<TapRange> tap_ranges(std::int64_t taps, std::int64_t dilation, std::int64_t pad,
                                 std::int64_t stride, std::int64_t extent, std::int64_t positions) {
  std::vector<TapRange> r(static_cast<std::size_t>(taps));
  for (std::int64_t b = 0; b < taps; ++b) {
    const std::int64_t off = b * dilation - pad;
    const std::int64_t lo = std::min(positions, off >= 0 ? 0 : (-off + stride - 1) / stride);
    const std::int64_t hi = std::min(positions, off > extent - 1 ? 0 : (extent - 1 - off) / stride + 1);
    r[static_cast<std::size_t>(b)] = {lo, std::max(lo, hi)};
  }
  return r;
}

// out[o] += sum over taps b of w[b * w_step] * row[o * stride + b * dilation]
// for o in [0, n): a tap at a time over the whole row, so that each pass is a
// vector loop (the rows are short, the taps few).
void taps_row(float* __restrict out, const float* __restrict row, std::int64_t n, std::int64_t stride,
              const float* w, std::int64_t w_step, std::int64_t taps, std::int64_t dilation) {
  if (taps == 3 && stride <= 2) {
    // The common filter in one pass instead of three.
    const float w0 = w[0], w1 = w[w_step], w2 = w[2 * w_step];
    const float *r0 = row, *r1 = row + dilation, *r2 = row + 2 * dilation;
    if (stride == 1)
      for (std::int64_t o = 0; o < n; ++o) out[o] += w0 * r0[o] + w1 * r1[o] + w2 * r2[o];
    else
      for (std::int64_t o = 0; o < n; ++o) out[o] += w0 * r0[2 * o] + w1 * r1[2 * o] + w2 * r2[2 * o];
    return;
  }
  for (std::int64_t b = 0; b < taps; ++b) {
    const float wv = w[b * w_step];
    const float* r = row + b * dilation;
    if (stride == 1)
      for (std::int64_t o = 0; o < n; ++o) out[o] += wv * r[o];
    else if (stride == 2)
      for (std::int64_t o = 0; o < n; ++o) out[o] += wv * r[2 * o];
    else
      for (std::int64_t o = 0; o < n; ++o) out[o] += wv * r[o * stride];
  }
}

// No infinity or NaN among x[0, n): an exponent field of all ones. Integer
// lanes, so that the loop vectorises without reordering float sums.
bool all_finite(const float* x, std::size_t n) {
  std::uint32_t worst = 0;
  for (std::size_t i = 0; i < n; ++i)
    worst = std::max(worst, std::bit_cast<std::uint32_t>(x[i]) & 0x7f800000u);
  return worst != 0x7f800000u;
}

// dst[j] = src[j - pad] for j in [0, span), zero where that falls outside src[0, len).
void padded_row(const float* src, std::int64_t len, std::int64_t pad, float* __restrict dst,
                std::int64_t span) {
  const std::int64_t lo = std::min(pad, span), hi = std::min(span, pad + len);
  std::fill(dst, dst + lo, 0.0f);
  for (std::int64_t j = lo; j < hi; ++j) dst[j] = src[j - pad];
  std::fill(dst + std::max(lo, hi), dst + span, 0.0f);
}

Result<std::vector<std::int64_t>> spatial_attr(const Node& n, const char* key, int spatial,
                                               std::int64_t fallback, int count_per_axis = 1) {
  std::vector<std::int64_t> v(static_cast<std::size_t>(spatial * count_per_axis), fallback);
  if (const auto* a = n.attr_ints(key)) {
    if (a->size() != v.size()) return op_error(std::string(key) + " does not match the kernel rank");
    v = *a;
  }
  for (auto x : v)
    if (x < -MAX_EXTENT || x > MAX_EXTENT) return op_error(std::string(key) + " out of range");
  return v;
}

// Reads strides, dilations and pads shared by both convolutions.
Result<ConvGeom> conv_geom(const OpSetup& s, const Shape& x, const Shape& w, bool transposed) {
  ConvGeom g;
  if (x.rank != 3 && x.rank != 4) return op_error("only 1-D and 2-D convolutions are supported");
  if (w.rank != x.rank) return op_error("weight rank does not match input rank");
  g.spatial = x.rank - 2;
  g.n = x[0];
  g.ci = x[1];
  g.group = s.node.attr_i("group", 1);
  if (g.group < 1) return op_error("group must be positive");
  if (g.spatial == 2) {
    g.ih = x[2];
    g.iw = x[3];
    g.kh = w[2];
    g.kw = w[3];
  } else {
    g.iw = x[2];
    g.kw = w[2];
  }
  if (const auto* k = s.node.attr_ints("kernel_shape")) {
    if (static_cast<int>(k->size()) != g.spatial || (*k)[k->size() - 1] != g.kw ||
        (g.spatial == 2 && (*k)[0] != g.kh))
      return op_error("kernel_shape does not match the weights");
  }
  auto st = spatial_attr(s.node, "strides", g.spatial, 1);
  auto di = spatial_attr(s.node, "dilations", g.spatial, 1);
  auto pa = spatial_attr(s.node, "pads", g.spatial, 0, 2);
  if (!st) return st.take_error();
  if (!di) return di.take_error();
  if (!pa) return pa.take_error();
  const std::string autopad = s.node.attr_s("auto_pad", "NOTSET");
  if (autopad != "NOTSET" && autopad != "VALID") return op_error("auto_pad " + autopad + " is not supported");
  if (autopad == "VALID") std::fill(pa.value().begin(), pa.value().end(), 0);
  const auto& sv = st.value();
  const auto& dv = di.value();
  const auto& pv = pa.value();
  const int sp = g.spatial;
  g.sw = sv[static_cast<std::size_t>(sp - 1)];
  g.dw = dv[static_cast<std::size_t>(sp - 1)];
  g.pw = pv[static_cast<std::size_t>(sp - 1)];
  const std::int64_t pw_end = pv[static_cast<std::size_t>(2 * sp - 1)];
  std::int64_t ph_end = 0;
  if (sp == 2) {
    g.sh = sv[0];
    g.dh = dv[0];
    g.ph = pv[0];
    ph_end = pv[2];
  }
  for (auto v : sv)
    if (v < 1) return op_error("strides must be positive");
  for (auto v : dv)
    if (v < 1) return op_error("dilations must be positive");
  for (auto v : pv)
    if (v < 0) return op_error("negative pads are not supported");
  if (g.kh < 1 || g.kw < 1) return op_error("empty kernel");
  // Padding at the end of the time axis would read frames from the future.
  const int time = s.time_axis.empty() ? -1 : s.time_axis[0];
  if (time >= 2 && (sp == 2 ? (time == 2 ? ph_end : pw_end) : pw_end) > 0 && !transposed)
    return op_error("pads the end of the time axis (looks ahead)");
  const std::int64_t ekh = (g.kh - 1) * g.dh + 1, ekw = (g.kw - 1) * g.dw + 1;
  if (!transposed) {
    g.oh = (g.ih + g.ph + ph_end - ekh) / g.sh + 1;
    g.ow = (g.iw + g.pw + pw_end - ekw) / g.sw + 1;
    if (g.ih + g.ph + ph_end < ekh || g.iw + g.pw + pw_end < ekw)
      return op_error("kernel larger than the padded input " + x.str());
  } else {
    auto op = spatial_attr(s.node, "output_padding", sp, 0);
    if (!op) return op.take_error();
    if (s.node.attr("output_shape")) return op_error("output_shape is not supported");
    const std::int64_t opw = op.value()[static_cast<std::size_t>(sp - 1)];
    const std::int64_t oph = sp == 2 ? op.value()[0] : 0;
    g.oh = (g.ih - 1) * g.sh + ekh + oph - g.ph - ph_end;
    g.ow = (g.iw - 1) * g.sw + ekw + opw - g.pw - pw_end;
    if (g.oh < 1 || g.ow < 1) return op_error("output would be empty");
  }
  return g;
}

class ConvOp final : public Op {
 public:
  ConvOp(ConvGeom g, Shape out, std::vector<float> w, std::vector<float> b)
      : g_(g),
        out_(out),
        w_(std::move(w)),
        b_(std::move(b)),
        cols_(tap_ranges(g.kw, g.dw, g.pw, g.sw, g.iw, g.ow)) {
    // The input is already its own column matrix when the kernel spans whole
    // rows: 1x1, or as tall as the input (a time kernel over a delay line)
    // and one column wide. Row (c, a) of the columns is then row a of channel c.
    pointwise_ = g.kw == 1 && g.sw == 1 && g.pw == 0 && g.ph == 0 &&
                 ((g.kh == 1 && g.sh == 1) || (g.kh == g.ih && g.dh == 1));
    depthwise_ = g.group > 1 && g.group == g.ci && g.group == g.co;
    // A single output row whose kernel spans the input's rows (a time kernel
    // over a delay line), stride 1 along the row: the input rows are the
    // column matrix of each kernel column, shifted by its offset, so the
    // product runs once per kernel column on the input in place of one on a
    // copy kw times the input's size. The weights are regrouped by kernel column.
    by_tap_ = !pointwise_ && !depthwise_ && g.oh == 1 && g.kh == g.ih && g.sh == 1 && g.dh == 1 &&
              g.ph == 0 && g.sw == 1;
    const std::int64_t cig = g.ci / g.group, cog = g.co / g.group, kk = cig * g.kh * g.kw;
    if (by_tap_) {
      const std::int64_t rows = cig * g.kh;
      taps_.resize(w_.size());
      for (std::int64_t t = 0; t < g.kw; ++t)
        for (std::int64_t o = 0; o < g.co; ++o)
          for (std::int64_t r = 0; r < rows; ++r)
            taps_[static_cast<std::size_t>((t * g.co + o) * rows + r)] =
                w_[static_cast<std::size_t>((o * rows + r) * g.kw + t)];
    }
    // Few output positions but many channels (the narrow end of a feature
    // pyramid): where the kernel table asks for it (transpose_below), the
    // product runs transposed, with channels along the vectors, on the
    // weights packed as a linear layer's.
    if (!depthwise_ && g.oh * g.ow <= 16 && cog >= 32)
      for (std::int64_t grp = 0; grp < g.group; ++grp)
        by_position_.emplace_back(w_.data() + grp * cog * kk, 1, kk, static_cast<int>(kk),
                                  static_cast<int>(cog), WeightFormat::Float32);
  }
  std::size_t parameter_count() const override { return w_.size() + b_.size(); }
  double work(std::span<const Tensor* const>) const override {
    return double(g_.n) * double(g_.co) * double(g_.oh) * double(g_.ow) * double(g_.ci / g_.group) *
           double(g_.kh) * double(g_.kw);
  }

  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor* const> out, OpState*,
                   Scratch& scratch) const override {
    const Tensor& x = *in[0];
    if (!g_.fits(x)) return op_error("input shape changed");
    Tensor& o = *out[0];
    o.set(DType::F32, out_);
    if (depthwise_) {
      depthwise(x.fp(), o.fp(), scratch);
      return Ok{};
    }
    const std::int64_t cig = g_.ci / g_.group, cog = g_.co / g_.group;
    const std::int64_t kk = cig * g_.kh * g_.kw, ohw = g_.oh * g_.ow, ihw = g_.ih * g_.iw;
    const auto& kern = kernels();
    const bool transposed = !by_position_.empty() && ohw <= kern.transpose_below;
    const bool by_tap = by_tap_ && !transposed;
    if (!pointwise_ && !by_tap) Scratch::at_least(scratch.a, static_cast<std::size_t>(kk * ohw));
    for (std::int64_t n = 0; n < g_.n; ++n)
      for (std::int64_t grp = 0; grp < g_.group; ++grp) {
        const float* xg = x.fp() + (n * g_.ci + grp * cig) * ihw;
        if (by_tap) {
          by_taps(xg, grp, o.fp() + (n * g_.co + grp * cog) * ohw);
          continue;
        }
        const float* cols = xg;
        if (!pointwise_) {
          im2col(xg, cig, scratch.a.data());
          cols = scratch.a.data();
        }
        float* og = o.fp() + (n * g_.co + grp * cog) * ohw;
        if (transposed) {
          by_position(cols, by_position_[static_cast<std::size_t>(grp)], grp, og, scratch);
          continue;
        }
        // The product adds onto the bias rather than a pass adding it after.
        if (!b_.empty())
          kern.fill_rows(og, static_cast<int>(ohw), b_.data() + grp * cog, static_cast<int>(cog),
                         static_cast<int>(ohw));
        kern.gemm(static_cast<int>(cog), static_cast<int>(ohw), static_cast<int>(kk),
                  w_.data() + grp * cog * kk, static_cast<int>(kk), cols, static_cast<int>(ohw), og,
                  static_cast<int>(ohw), !b_.empty());
      }
    return Ok{};
  }

 private:
  // One filter per channel: a direct loop beats a product per channel. Each
  // input row is laid into a padded copy first, so every tap runs over the
  // whole output row without bounds checks, as a plain vector loop.
  void depthwise(const float* x, float* o, Scratch& scratch) const {
    const std::int64_t ohw = g_.oh * g_.ow, ihw = g_.ih * g_.iw;
    const std::int64_t span = (g_.ow - 1) * g_.sw + (g_.kw - 1) * g_.dw + 1;
    float* pad = Scratch::at_least(scratch.b, static_cast<std::size_t>(span));
    for (std::int64_t n = 0; n < g_.n; ++n)
      for (std::int64_t c = 0; c < g_.ci; ++c) {
        const float* xc = x + (n * g_.ci + c) * ihw;
        float* oc = o + (n * g_.co + c) * ohw;
        std::fill_n(oc, ohw, b_.empty() ? 0.0f : b_[static_cast<std::size_t>(c)]);
        const float* wc = w_.data() + c * g_.kh * g_.kw;
        for (std::int64_t oy = 0; oy < g_.oh; ++oy)
          for (std::int64_t a = 0; a < g_.kh; ++a) {
            const std::int64_t iy = oy * g_.sh - g_.ph + a * g_.dh;
            if (iy < 0 || iy >= g_.ih) continue;
            padded_row(xc + iy * g_.iw, g_.iw, g_.pw, pad, span);
            taps_row(oc + oy * g_.ow, pad, g_.ow, g_.sw, wc + a * g_.kw, 1, g_.kw, g_.dw);
          }
      }
  }

  // See by_tap_: the output columns each kernel column reaches, from the
  // input rows shifted by its offset, summed onto the bias.
  void by_taps(const float* xg, std::int64_t grp, float* og) const {
    const std::int64_t cog = g_.co / g_.group, rows = g_.ci / g_.group * g_.kh;
    const auto& kern = kernels();
    if (b_.empty()) std::fill_n(og, cog * g_.ow, 0.0f);
    else
      kern.fill_rows(og, static_cast<int>(g_.ow), b_.data() + grp * cog, static_cast<int>(cog),
                     static_cast<int>(g_.ow));
    for (std::int64_t b = 0; b < g_.kw; ++b) {
      const auto [lo, hi] = cols_[static_cast<std::size_t>(b)];
      if (lo >= hi) continue;
      kern.gemm(static_cast<int>(cog), static_cast<int>(hi - lo), static_cast<int>(rows),
                taps_.data() + (b * g_.co + grp * cog) * rows, static_cast<int>(rows),
                xg + lo + b * g_.dw - g_.pw, static_cast<int>(g_.iw), og + lo, static_cast<int>(g_.ow), true);
    }
  }

  // out[c, p] = bias[c] + sum over q of w[c, q] * cols[q, p], computed as
  // (cols^T w^T)^T.
  void by_position(const float* cols, const Weights& w, std::int64_t grp, float* out,
                   Scratch& scratch) const {
    const std::int64_t ohw = g_.oh * g_.ow, kk = w.rows(), cog = w.cols();
    float* rows = Scratch::at_least(scratch.b, static_cast<std::size_t>(ohw * kk));
    float* prod = Scratch::at_least(scratch.c, static_cast<std::size_t>(ohw * cog));
    for (std::int64_t q = 0; q < kk; ++q)
      for (std::int64_t p = 0; p < ohw; ++p) rows[p * kk + q] = cols[q * ohw + p];
    w.gemm(static_cast<int>(ohw), rows, static_cast<int>(kk), prod, static_cast<int>(cog), false);
    for (std::int64_t c = 0; c < cog; ++c) {
      const float bv = b_.empty() ? 0.0f : b_[static_cast<std::size_t>(grp * cog + c)];
      for (std::int64_t p = 0; p < ohw; ++p) out[c * ohw + p] = prod[p * cog + c] + bv;
    }
  }

  // Rows (channel, kernel row, kernel column), columns output positions.
  void im2col(const float* x, std::int64_t channels, float* col) const {
    for (std::int64_t c = 0; c < channels; ++c)
      for (std::int64_t a = 0; a < g_.kh; ++a)
        for (std::int64_t b = 0; b < g_.kw; ++b) {
          for (std::int64_t oy = 0; oy < g_.oh; ++oy) {
            float* dst = col + oy * g_.ow;
            const std::int64_t iy = oy * g_.sh - g_.ph + a * g_.dh;
            if (iy < 0 || iy >= g_.ih) {
              std::fill_n(dst, g_.ow, 0.0f);
              continue;
            }
            const float* src = x + (c * g_.ih + iy) * g_.iw;
            const std::int64_t off = b * g_.dw - g_.pw;
            // Columns whose tap lands inside the input; zeros around them.
            const auto [lo, hi] = cols_[static_cast<std::size_t>(b)];
            std::fill(dst, dst + lo, 0.0f);
            std::fill(dst + hi, dst + g_.ow, 0.0f);
            if (g_.sw == 1) {
              std::copy(src + lo + off, src + hi + off, dst + lo);
            } else {
              const std::int64_t sw = g_.sw;
              for (std::int64_t ox = lo; ox < hi; ++ox) dst[ox] = src[ox * sw + off];
            }
          }
          col += g_.oh * g_.ow;
        }
  }

  ConvGeom g_;
  Shape out_;
  std::vector<float> w_, b_;
  std::vector<TapRange> cols_;  // per kernel column, the output columns it reaches
  bool pointwise_ = false, depthwise_ = false, by_tap_ = false;
  std::vector<float> taps_;           // by_tap_: per kernel column, the [co, ci / group * kh] weights
  std::vector<Weights> by_position_;  // per group, when the product runs transposed
};

Result<std::vector<float>> bias_of(const OpSetup& s, std::int64_t count) {
  if (!s.has(2)) return std::vector<float>{};
  if (!s.constant(2)) return op_error("bias must be constant");
  const Tensor& b = *s.in[2];
  if (b.dtype != DType::F32 || static_cast<std::int64_t>(b.numel()) != count)
    return op_error("bias size does not match the output channels");
  return b.f;
}

Result<std::unique_ptr<Op>> make_conv(const OpSetup& s) {
  if (!s.constant(1)) return op_error("weights must be constant");
  const Tensor& x = *s.in[0];
  const Tensor& w = *s.in[1];
  if (x.dtype != DType::F32 || w.dtype != DType::F32) return op_error("needs float tensors");
  auto geom = conv_geom(s, x.shape, w.shape, false);
  if (!geom) return geom.take_error();
  ConvGeom g = geom.value();
  g.co = w.shape[0];
  if (g.ci % g.group != 0 || g.co % g.group != 0 || w.shape[1] != g.ci / g.group)
    return op_error("channels " + x.shape.str() + " do not fit weights " + w.shape.str() + " in " +
                    std::to_string(g.group) + " groups");
  auto bias = bias_of(s, g.co);
  if (!bias) return bias.take_error();
  Shape out = g.spatial == 2 ? Shape{g.n, g.co, g.oh, g.ow} : Shape{g.n, g.co, g.ow};
  if (auto r = check_size(out); !r) return r.take_error();
  return std::unique_ptr<Op>(new ConvOp(g, out, w.f, std::move(bias.value())));
}

class ConvTransposeOp final : public Op {
  struct Phase {
    struct Tap {
      std::int64_t tap = 0, shift = 0;  // kernel column; first input column read (in the padded row)
    };
    std::int64_t count = 0;  // output columns of this residue
    std::vector<Tap> taps;
  };

 public:
  ConvTransposeOp(ConvGeom g, Shape out, std::vector<float> wt, std::vector<float> b)
      : g_(g),
        out_(out),
        wt_(std::move(wt)),
        b_(std::move(b)),
        cols_(tap_ranges(g.kw, g.dw, g.pw, g.sw, g.ow, g.iw)) {
    if (g.ci == g.group && g.co == g.group) make_phases();
    if (!phases_.empty() && g.kh == 1 && g.sh == 1 && g.oh == g.ih && g.ow == g.sw * g.iw &&
        (g.kw + 1) * g.ci * g.ih * g.iw <= (1 << 16))
      spread_weights();
  }
  std::size_t parameter_count() const override { return wt_.size() + b_.size(); }
  double work(std::span<const Tensor* const>) const override {
    return double(g_.n) * double(g_.ci) * double(g_.ih) * double(g_.iw) * double(g_.co / g_.group) *
           double(g_.kh) * double(g_.kw);
  }

  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor* const> out, OpState*,
                   Scratch& scratch) const override {
    const Tensor& x = *in[0];
    if (!g_.fits(x)) return op_error("input shape changed");
    Tensor& o = *out[0];
    o.set(DType::F32, out_);
    const std::int64_t cig = g_.ci / g_.group, cog = g_.co / g_.group;
    const std::int64_t rows = cog * g_.kh * g_.kw, ihw = g_.ih * g_.iw, ohw = g_.oh * g_.ow;
    if (cig == 1 && cog == 1) {
      if (!spread_.empty() && all_finite(x.fp(), x.numel()))
        for (std::int64_t n = 0; n < g_.n; ++n)
          whole(x.fp() + n * g_.ci * ihw, o.fp() + n * g_.co * ohw, scratch);
      else depthwise(x.fp(), o.fp(), scratch);
      return Ok{};
    }
    Scratch::at_least(scratch.a, static_cast<std::size_t>(rows * ihw));
    float* col = scratch.a.data();
    const auto& kern = kernels();
    for (std::int64_t n = 0; n < g_.n; ++n)
      for (std::int64_t grp = 0; grp < g_.group; ++grp) {
        const float* xg = x.fp() + (n * g_.ci + grp * cig) * ihw;
        kern.gemm(static_cast<int>(rows), static_cast<int>(ihw), static_cast<int>(cig),
                  wt_.data() + grp * rows * cig, static_cast<int>(cig), xg, static_cast<int>(ihw), col,
                  static_cast<int>(ihw), false);
        float* og = o.fp() + (n * g_.co + grp * cog) * ohw;
        for (std::int64_t c = 0; c < cog; ++c) {
          float* oc = og + c * ohw;
          std::fill_n(oc, ohw, b_.empty() ? 0.0f : b_[static_cast<std::size_t>(grp * cog + c)]);
          for (std::int64_t a = 0; a < g_.kh; ++a)
            for (std::int64_t b = 0; b < g_.kw; ++b) {
              const float* src = col + ((c * g_.kh + a) * g_.kw + b) * ihw;
              for (std::int64_t iy = 0; iy < g_.ih; ++iy) {
                const std::int64_t oy = iy * g_.sh - g_.ph + a * g_.dh;
                if (oy < 0 || oy >= g_.oh) continue;
                float* dst = oc + oy * g_.ow;
                const float* srow = src + iy * g_.iw;
                const std::int64_t off = b * g_.dw - g_.pw, sw = g_.sw;
                const auto [lo, hi] = cols_[static_cast<std::size_t>(b)];
                for (std::int64_t ix = lo; ix < hi; ++ix) dst[ix * sw + off] += srow[ix];
              }
            }
        }
      }
    return Ok{};
  }

 private:
  // One filter per channel (upsampling a feature map channel by channel), in
  // polyphase form: the output columns of one residue modulo the stride take
  // their values from a fixed subset of the taps, each tap reading the input
  // row at a fixed shift. Each phase runs as contiguous vector loops over a
  // padded copy of the row, and the phases are interleaved into the output
  // once; a scatter with the stride does not vectorise, and spreading the row
  // with zeros first multiplies the zeros too.
  void depthwise(const float* x, float* o, Scratch& scratch) const {
    const std::int64_t kk = g_.kh * g_.kw, ihw = g_.ih * g_.iw, ohw = g_.oh * g_.ow;
    const std::int64_t stride = g_.sw, longest = phases_.empty() ? 0 : phases_[0].count;
    float* pad = Scratch::at_least(scratch.b, static_cast<std::size_t>(padded_len_ + stride * longest));
    float* ph = pad + padded_len_;
    for (std::int64_t n = 0; n < g_.n; ++n)
      for (std::int64_t c = 0; c < g_.ci; ++c) {
        const float* xc = x + (n * g_.ci + c) * ihw;
        float* oc = o + (n * g_.co + c) * ohw;
        std::fill_n(oc, ohw, b_.empty() ? 0.0f : b_[static_cast<std::size_t>(c)]);
        const float* wc = wt_.data() + c * kk;
        for (std::int64_t iy = 0; iy < g_.ih; ++iy) {
          padded_row(xc + iy * g_.iw, g_.iw, pad_lo_, pad, padded_len_);
          for (std::int64_t a = 0; a < g_.kh; ++a) {
            const std::int64_t oy = iy * g_.sh - g_.ph + a * g_.dh;
            if (oy < 0 || oy >= g_.oh) continue;
            for (std::int64_t r = 0; r < stride; ++r)
              phase_row(phases_[static_cast<std::size_t>(r)], wc + a * g_.kw, pad, ph + r * longest);
            interleave_add(oc + oy * g_.ow, ph, longest);
          }
        }
      }
  }

  // p[m] = sum over the phase's taps of w[tap] * pad[m + shift].
  static void phase_row(const Phase& phase, const float* w, const float* pad, float* __restrict p) {
    const std::int64_t count = phase.count;
    if (phase.taps.empty()) {
      std::fill_n(p, count, 0.0f);
      return;
    }
    const float w0 = w[phase.taps[0].tap];
    const float* r0 = pad + phase.taps[0].shift;
    for (std::int64_t m = 0; m < count; ++m) p[m] = w0 * r0[m];
    for (std::size_t t = 1; t < phase.taps.size(); ++t) {
      const float wv = w[phase.taps[t].tap];
      const float* r = pad + phase.taps[t].shift;
      for (std::int64_t m = 0; m < count; ++m) p[m] += wv * r[m];
    }
  }

  // out[r + stride * m] += ph[r * longest + m] for every phase r.
  void interleave_add(float* __restrict out, const float* ph, std::int64_t longest) const {
    const std::int64_t stride = g_.sw;
    if (stride == 2) {
      const float *p0 = ph, *p1 = ph + longest;
      const std::int64_t both = phases_[1].count;
      for (std::int64_t m = 0; m < both; ++m) {
        out[2 * m] += p0[m];
        out[2 * m + 1] += p1[m];
      }
      if (phases_[0].count > both) out[2 * both] += p0[both];
      return;
    }
    for (std::int64_t r = 0; r < stride; ++r) {
      const float* p = ph + r * longest;
      for (std::int64_t m = 0; m < phases_[static_cast<std::size_t>(r)].count; ++m)
        out[r + stride * m] += p[m];
    }
  }

  // Where every output row comes from one input row and holds stride times
  // its columns (kernel one row tall, output padded to a whole multiple),
  // phase r of output column stride * m + r reads input columns m + shift
  // alone: taken over the rows laid end to end, the phases run as one long
  // loop each on the weights spread to every input position, and interleave
  // into the whole output. Rows are short (8 and 16 columns in the decoders),
  // so a loop per row spends more on its set-up than on its taps. A tap that
  // reaches past its row's end reads the next row with a zero weight, which
  // is exact unless that value is not finite: such an input takes the row
  // by row path.
  void whole(const float* x, float* o, Scratch& scratch) const {
    const std::int64_t len = g_.ci * g_.ih * g_.iw, stride = g_.sw;
    float* ph = Scratch::at_least(scratch.b, static_cast<std::size_t>(stride * len));
    const float* bias = spread_.data() + g_.kw * len;
    const auto mul_add = kernels().mul_add;
    for (std::int64_t r = 0; r < stride; ++r) {
      float* p = ph + r * len;
      std::copy(bias, bias + len, p);
      for (const auto& t : phases_[static_cast<std::size_t>(r)].taps) {
        const std::int64_t shift = t.shift - pad_lo_;
        const float* w = spread_.data() + t.tap * len;
        const float* xs = x + shift;
        const std::int64_t lo = std::max<std::int64_t>(0, -shift), hi = std::min(len, len - shift);
        if (lo < hi) mul_add(p + lo, w + lo, xs + lo, static_cast<std::size_t>(hi - lo));
      }
    }
    if (stride == 2) {
      const float *p0 = ph, *p1 = ph + len;
      for (std::int64_t j = 0; j < len; ++j) {
        o[2 * j] = p0[j];
        o[2 * j + 1] = p1[j];
      }
    } else {
      for (std::int64_t r = 0; r < stride; ++r)
        for (std::int64_t j = 0; j < len; ++j) o[stride * j + r] = ph[r * len + j];
    }
  }

  // See whole: per kernel column its weight at every input position (zero
  // where the tap falls outside the row), then the bias likewise.
  void spread_weights() {
    const std::int64_t per_row = g_.iw, rows = g_.ci * g_.ih, len = rows * per_row;
    spread_.resize(static_cast<std::size_t>((g_.kw + 1) * len));
    for (std::int64_t row = 0; row < rows; ++row) {
      const std::int64_t c = row / g_.ih;
      for (std::int64_t m = 0; m < per_row; ++m) {
        const std::int64_t j = row * per_row + m;
        for (std::int64_t b = 0; b < g_.kw; ++b)
          spread_[static_cast<std::size_t>(b * len + j)] = wt_[static_cast<std::size_t>(c * g_.kw + b)];
        spread_[static_cast<std::size_t>(g_.kw * len + j)] =
            b_.empty() ? 0.0f : b_[static_cast<std::size_t>(c)];
      }
    }
    for (const auto& ph : phases_)
      for (const auto& t : ph.taps)
        for (std::int64_t m = 0; m < ph.count; ++m) {
          const std::int64_t ix = m + t.shift - pad_lo_;
          if (ix >= 0 && ix < per_row) continue;
          for (std::int64_t row = 0; row < rows; ++row)
            spread_[static_cast<std::size_t>(t.tap * len + row * per_row + m)] = 0.0f;
        }
  }

  // See depthwise: for each residue r of the output column modulo the
  // stride, the taps b landing on it, each reading input column
  // m + (r + pad - b * dilation) / stride for the phase's m-th output.
  void make_phases() {
    const std::int64_t stride = g_.sw;
    phases_.resize(static_cast<std::size_t>(stride));
    std::int64_t lo = 0, hi = g_.iw;
    for (std::int64_t r = 0; r < stride; ++r) {
      Phase& ph = phases_[static_cast<std::size_t>(r)];
      ph.count = r < g_.ow ? (g_.ow - r + stride - 1) / stride : 0;
      for (std::int64_t b = 0; b < g_.kw; ++b) {
        const std::int64_t back = r + g_.pw - b * g_.dw;
        if (((back % stride) + stride) % stride != 0) continue;
        const std::int64_t first = back / stride;
        ph.taps.push_back({b, first});
        lo = std::min(lo, first);
        hi = std::max(hi, first + ph.count);
      }
    }
    pad_lo_ = -lo;
    padded_len_ = hi - lo;
    for (auto& ph : phases_)
      for (auto& t : ph.taps) t.shift += pad_lo_;
  }

  ConvGeom g_;
  Shape out_;
  std::vector<float> wt_, b_;
  std::vector<TapRange> cols_;                // per kernel column, the input columns that land in the output
  std::vector<Phase> phases_;                 // depthwise: per residue of the output column modulo the stride
  std::int64_t pad_lo_ = 0, padded_len_ = 0;  // depthwise: the input row's padded copy
  std::vector<float> spread_;                 // whole: per kernel column and the bias, one per input position
};

Result<std::unique_ptr<Op>> make_conv_transpose(const OpSetup& s) {
  if (!s.constant(1)) return op_error("weights must be constant");
  const Tensor& x = *s.in[0];
  const Tensor& w = *s.in[1];
  if (x.dtype != DType::F32 || w.dtype != DType::F32) return op_error("needs float tensors");
  auto geom = conv_geom(s, x.shape, w.shape, true);
  if (!geom) return geom.take_error();
  ConvGeom g = geom.value();
  if (w.shape[0] != g.ci || g.ci % g.group != 0)
    return op_error("channels " + x.shape.str() + " do not fit weights " + w.shape.str());
  g.co = w.shape[1] * g.group;
  const std::int64_t cig = g.ci / g.group, cog = w.shape[1], kk = g.kh * g.kw;
  // W[g*cig + i][o][k] -> per group [(o, k)][i], the left operand of the product.
  std::vector<float> wt(w.numel());
  for (std::int64_t grp = 0; grp < g.group; ++grp)
    for (std::int64_t i = 0; i < cig; ++i)
      for (std::int64_t o = 0; o < cog; ++o)
        for (std::int64_t k = 0; k < kk; ++k)
          wt[static_cast<std::size_t>(grp * cog * kk * cig + (o * kk + k) * cig + i)] =
              w.f[static_cast<std::size_t>(((grp * cig + i) * cog + o) * kk + k)];
  auto bias = bias_of(s, g.co);
  if (!bias) return bias.take_error();
  Shape out = g.spatial == 2 ? Shape{g.n, g.co, g.oh, g.ow} : Shape{g.n, g.co, g.ow};
  if (auto r = check_size(out); !r) return r.take_error();
  return std::unique_ptr<Op>(new ConvTransposeOp(g, out, std::move(wt), std::move(bias.value())));
}

struct GruState final : OpState {
  std::vector<float> h;
};

// Forward GRU, gates in ONNX order (update z, reset r, candidate n).
class GruOp final : public Op {
 public:
  struct Dims {
    std::int64_t seq = 0, batch = 0, input = 0, hidden = 0;
  };
  // wt: the input weights [input, 3H]; rt: the recurrent ones [H, 3H], or
  // [H, 2H] and rt_n [H, H] without linear_before_reset; gates side by side.
  GruOp(Dims d, bool lbr, bool stateful, Weights wt, Weights rt, Weights rt_n, std::vector<float> wb,
        std::vector<float> rb, std::vector<float> h0)
      : d_(d),
        lbr_(lbr),
        stateful_(stateful),
        wb_(std::move(wb)),
        rb_(std::move(rb)),
        h0_(std::move(h0)),
        wt_(std::move(wt)),
        rt_(std::move(rt)),
        rt_n_(std::move(rt_n)) {}

  std::size_t parameter_count() const override {
    return wt_.size() + rt_.size() + rt_n_.size() + wb_.size() + rb_.size();
  }

  double work(std::span<const Tensor* const>) const override {
    return double(d_.seq) * double(d_.batch) * 3.0 * double(d_.hidden) * double(d_.input + d_.hidden);
  }
  std::unique_ptr<OpState> make_state() const override {
    if (!stateful_) return nullptr;
    auto st = std::make_unique<GruState>();
    st->h = h0_.empty() ? std::vector<float>(static_cast<std::size_t>(d_.batch * d_.hidden), 0.0f) : h0_;
    return st;
  }

  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor* const> out, OpState* state,
                   Scratch& scratch) const override {
    const Tensor& x = *in[0];
    if (x.dtype != DType::F32 || !(x.shape == Shape{d_.seq, d_.batch, d_.input}))
      return op_error("input shape changed");
    const std::int64_t hs = d_.hidden, g3 = 3 * hs, rows = d_.seq * d_.batch;
    const auto& kern = kernels();
    Scratch::at_least(scratch.a, static_cast<std::size_t>(rows * g3));
    Scratch::at_least(scratch.b, static_cast<std::size_t>(d_.batch * g3 + 2 * d_.batch * hs));
    float* xw = scratch.a.data();
    float* hr = scratch.b.data();
    float* rh = hr + d_.batch * g3;
    float* hbuf = rh + d_.batch * hs;
    wt_.gemm(static_cast<int>(rows), x.fp(), static_cast<int>(d_.input), xw, static_cast<int>(g3), false);
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t j = 0; j < g3; ++j) xw[r * g3 + j] += wb_[static_cast<std::size_t>(j)];

    float* h = hbuf;
    if (stateful_) {
      h = static_cast<GruState*>(state)->h.data();
    } else if (in.size() > 5 && in[5] != nullptr) {
      if (in[5]->numel() != static_cast<std::size_t>(d_.batch * hs))
        return op_error("initial_h size mismatch");
      std::copy(in[5]->f.begin(), in[5]->f.end(), hbuf);
    } else if (!h0_.empty()) {
      std::copy(h0_.begin(), h0_.end(), hbuf);
    } else {
      std::fill_n(hbuf, d_.batch * hs, 0.0f);
    }
    Tensor* y = out.size() > 0 ? out[0] : nullptr;
    Tensor* yh = out.size() > 1 ? out[1] : nullptr;
    if (y) y->set(DType::F32, Shape{d_.seq, 1, d_.batch, hs});
    if (yh) yh->set(DType::F32, Shape{1, d_.batch, hs});

    for (std::int64_t t = 0; t < d_.seq; ++t) {
      // z and r (and n with linear_before_reset; without it, n's product waits for r below).
      rt_.gemm(static_cast<int>(d_.batch), h, static_cast<int>(hs), hr, static_cast<int>(g3), false);
      for (std::int64_t b = 0; b < d_.batch; ++b) {
        float* xr = xw + (t * d_.batch + b) * g3;
        float* hrow = hr + b * g3;
        // z and r, side by side.
        for (std::int64_t j = 0; j < 2 * hs; ++j) xr[j] += hrow[j] + rb_[static_cast<std::size_t>(j)];
        kern.sigmoid(xr, static_cast<std::size_t>(2 * hs));
      }
      if (lbr_) {
        for (std::int64_t b = 0; b < d_.batch; ++b) {
          float* xr = xw + (t * d_.batch + b) * g3;
          const float* hrow = hr + b * g3;
          for (std::int64_t j = 0; j < hs; ++j)
            xr[2 * hs + j] += xr[hs + j] * (hrow[2 * hs + j] + rb_[static_cast<std::size_t>(2 * hs + j)]);
        }
      } else {
        for (std::int64_t b = 0; b < d_.batch; ++b) {
          const float* xr = xw + (t * d_.batch + b) * g3;
          for (std::int64_t j = 0; j < hs; ++j) rh[b * hs + j] = xr[hs + j] * h[b * hs + j];
        }
        rt_n_.gemm(static_cast<int>(d_.batch), rh, static_cast<int>(hs), hr + 2 * hs, static_cast<int>(g3),
                   false);
        for (std::int64_t b = 0; b < d_.batch; ++b) {
          float* xr = xw + (t * d_.batch + b) * g3;
          const float* hrow = hr + b * g3;
          for (std::int64_t j = 0; j < hs; ++j)
            xr[2 * hs + j] += hrow[2 * hs + j] + rb_[static_cast<std::size_t>(2 * hs + j)];
        }
      }
      for (std::int64_t b = 0; b < d_.batch; ++b) {
        float* xr = xw + (t * d_.batch + b) * g3;
        kern.tanh(xr + 2 * hs, static_cast<std::size_t>(hs));
        float* hb = h + b * hs;
        for (std::int64_t j = 0; j < hs; ++j) {
          const float z = xr[j];
          hb[j] = (1.0f - z) * xr[2 * hs + j] + z * hb[j];
        }
      }
      if (y) std::copy_n(h, d_.batch * hs, y->fp() + t * d_.batch * hs);
    }
    if (yh) std::copy_n(h, d_.batch * hs, yh->fp());
    return Ok{};
  }

 private:
  Dims d_;
  bool lbr_, stateful_;
  std::vector<float> wb_, rb_, h0_;
  Weights wt_, rt_, rt_n_;
};

Result<std::unique_ptr<Op>> make_gru(const OpSetup& s) {
  const Node& n = s.node;
  if (n.attr_s("direction", "forward") != "forward")
    return op_error("only the forward direction is supported");
  if (n.attr("clip")) return op_error("clip is not supported");
  if (n.attr_i("layout", 0) != 0) return op_error("layout 1 is not supported");
  if (const Attr* a = n.attr("activations")) {
    if (a->kind != Attr::Kind::Other || a->s != "Sigmoid,Tanh")
      return op_error("only the default activations are supported");
  }
  for (std::size_t k = 1; k <= 3; ++k)
    if (s.has(k) && !s.constant(k)) return op_error("weights must be constant");
  if (!s.has(1) || !s.has(2)) return op_error("missing weights");
  const Tensor& x = *s.in[0];
  const Tensor& w = *s.in[1];
  const Tensor& r = *s.in[2];
  if (x.shape.rank != 3) return op_error("input must be [sequence, batch, features]");
  GruOp::Dims d{x.shape[0], x.shape[1], x.shape[2],
                n.attr_i("hidden_size", r.shape.rank == 3 ? r.shape[2] : 0)};
  const std::int64_t hs = d.hidden;
  if (hs < 1 || hs > MAX_EXTENT || !(w.shape == Shape{1, 3 * hs, d.input}) ||
      !(r.shape == Shape{1, 3 * hs, hs}))
    return op_error("weights " + w.shape.str() + ", " + r.shape.str() + " do not fit input " + x.shape.str());
  std::vector<float> wb(static_cast<std::size_t>(3 * hs), 0.0f), rb = wb;
  if (s.has(3)) {
    const Tensor& b = *s.in[3];
    if (!(b.shape == Shape{1, 6 * hs})) return op_error("bias does not fit the hidden size");
    std::copy_n(b.f.begin(), 3 * hs, wb.begin());
    std::copy_n(b.f.begin() + 3 * hs, 3 * hs, rb.begin());
  }
  if (s.has(4)) {
    if (!s.constant(4)) return op_error("sequence_lens must be constant");
    for (std::size_t k = 0; k < s.in[4]->numel(); ++k)
      if (s.in[4]->int_at(k) != d.seq)
        return op_error("sequence_lens shorter than the sequence are not supported");
  }
  const int time = s.time_axis.empty() ? -1 : s.time_axis[0];
  if (time > 0) return op_error("time runs along a non-sequence axis of the recurrent input");
  const bool stateful = s.streaming && time == 0;
  std::vector<float> h0;
  if (s.has(5)) {
    if (s.in[5]->numel() != static_cast<std::size_t>(d.batch * hs)) return op_error("initial_h does not fit");
    if (s.constant(5)) h0 = s.in[5]->f;
    else if (stateful) return op_error("an initial state computed from the inputs cannot be streamed");
  }
  // The stored matrices are [3H, input] and [3H, H]: the products need them
  // transposed, which the packing does as it reads.
  const bool lbr = n.attr_i("linear_before_reset", 0) != 0;
  const int in = static_cast<int>(d.input), h = static_cast<int>(hs);
  Weights wt = s.packed(1, 0, [&] { return Weights(w.fp(), 1, in, in, 3 * h, s.weight_format); });
  Weights rt, rt_n;
  if (lbr) {
    rt = s.packed(2, 0, [&] { return Weights(r.fp(), 1, h, h, 3 * h, s.weight_format); });
  } else {
    // Without linear_before_reset the candidate's product waits for r: keep it apart.
    rt = s.packed(2, 1, [&] { return Weights(r.fp(), 1, h, h, 2 * h, s.weight_format); });
    rt_n = s.packed(2, 2, [&] { return Weights(r.fp() + 2 * hs * hs, 1, h, h, h, s.weight_format); });
  }
  return std::unique_ptr<Op>(new GruOp(d, lbr, stateful, std::move(wt), std::move(rt), std::move(rt_n),
                                       std::move(wb), std::move(rb), std::move(h0)));
}

}  // namespace

std::span<const OpInfo> nn_ops() {
  static const OpInfo ops[] = {
      {"Conv",
       7,
       ANY_LATER_OPSET,
       {2, 3},
       {1, 1},
       make_conv,
       "1-D and 2-D, grouped, strides, dilations, pads"},
      {"ConvTranspose",
       7,
       ANY_LATER_OPSET,
       {2, 3},
       {1, 1},
       make_conv_transpose,
       "1-D and 2-D, grouped, strides, dilations, pads, output_padding"},
      {"GRU",
       7,
       ANY_LATER_OPSET,
       {3, 6},
       {0, 2},
       make_gru,
       "forward, both linear_before_reset forms, optional initial_h, default activations"},
  };
  return ops;
}

}  // namespace krv::onnx
