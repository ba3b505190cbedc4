// IEEE half-precision storage for weights: conversions with round-to-nearest-even.
#pragma once

#include <bit>
#include <cstdint>

namespace krv::onnx {

// Widening is exact: each half value has its own float, so no rounding is needed, and the payload
// of a NaN moves up by 13 bits with the rest of the mantissa.
inline float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1fu, man = h & 0x3ffu;
  if (exp == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (man << 13));
  if (exp == 0) {
    if (man == 0) return std::bit_cast<float>(sign);
    // Subnormal: normalise.
    int e = -1;
    // Shifts until the leading one reaches bit 10, the implicit bit of a normal number. For h =
    // 0x0001 that takes ten shifts, e ends at 9 and the exponent field becomes 103, which is
    // 2^-24.
    do {
      man <<= 1;
      ++e;
    } while ((man & 0x400u) == 0);
    man &= 0x3ffu;
    return std::bit_cast<float>(sign | (static_cast<std::uint32_t>(112 - e) << 23) | (man << 13));
  }
  return std::bit_cast<float>(sign | ((exp + 112) << 23) | (man << 13));
}

inline std::uint16_t float_to_half(float f) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t ax = x & 0x7fffffffu;
  if (ax >= 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7c00u | (ax > 0x7f800000u ? 0x200u : 0u));
  // 0x477ff000 is 65520, midway between 65504, the largest finite half, and 65536; the tie goes to
  // even, here infinity.
  if (ax >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // overflows to infinity
  if (ax < 0x38800000u) {                                                    // a subnormal half, or zero
    // Under 2^-25, half the smallest subnormal, the result is a signed zero. This also keeps drop
    // at 24 or less, so the shifts below stay in range.
    if (ax < 0x33000000u) return sign;
    const std::uint32_t man = (ax & 0x7fffffu) | 0x800000u;
    const int drop = 126 - static_cast<int>(ax >> 23);
    std::uint32_t v = man >> drop;
    const std::uint32_t rem = man & ((1u << drop) - 1), halfway = 1u << (drop - 1);
    if (rem > halfway || (rem == halfway && (v & 1u))) ++v;
    return static_cast<std::uint16_t>(sign | v);
  }
  // Exponent and mantissa are rebiased as one number, so a carry from rounding moves into the
  // exponent by itself. 1.0f gives 0x1fc00 - 0x1c000 = 0x3c00.
  std::uint32_t v = ((ax >> 13) - (112u << 10));
  const std::uint32_t rem = ax & 0x1fffu;
  if (rem > 0x1000u || (rem == 0x1000u && (v & 1u))) ++v;
  return static_cast<std::uint16_t>(sign | v);
}

}  // namespace krv::onnx
