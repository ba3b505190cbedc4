// Just enough of the protobuf wire format to walk a message's fields and
// write length-delimited ones (loading cuts the weights out of a model before
// protobuf parses it). Reading never goes past the given bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace krv::onnx {

// One field as it stands in the message.
struct WireField {
  std::uint32_t number = 0;
  int type = 0;              // wire type: 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
  std::string_view whole;    // the field's bytes, tag included
  std::string_view payload;  // a length-delimited field's contents
  bool is_message(std::uint32_t n) const { return number == n && type == 2; }
};

class WireReader {
 public:
  explicit WireReader(std::string_view in) : in_(in) {}
  bool done() const { return at_ == in_.size(); }

  // The next field; false at the end or on bad data.
  bool next(WireField& f) {
    const std::size_t start = at_;
    std::uint64_t tag = 0;
    if (!varint(tag) || (tag >> 3) == 0 || (tag >> 3) > 0x1FFFFFFF) return false;
    f.number = static_cast<std::uint32_t>(tag >> 3);
    f.type = static_cast<int>(tag & 7);
    std::uint64_t len = 0;
    switch (f.type) {
      case 0:
        if (!varint(len)) return false;
        len = 0;
        break;
      case 1: len = 8; break;
      case 2:
        if (!varint(len)) return false;
        break;
      case 5: len = 4; break;
      default: return false;  // groups: not in ONNX
    }
    if (len > in_.size() - at_) return false;
    f.payload = in_.substr(at_, static_cast<std::size_t>(len));
    at_ += static_cast<std::size_t>(len);
    f.whole = in_.substr(start, at_ - start);
    return true;
  }
  // The value of a varint field.
  static bool varint_value(const WireField& f, std::uint64_t& v) {
    WireReader r(f.whole);
    std::uint64_t tag = 0;
    return f.type == 0 && r.varint(tag) && r.varint(v);
  }

 private:
  bool varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && at_ < in_.size(); shift += 7) {
      const auto b = static_cast<std::uint8_t>(in_[at_++]);
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  std::string_view in_;
  std::size_t at_ = 0;
};

inline void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

inline void put_message(std::string& out, std::uint32_t number, std::string_view payload) {
  put_varint(out, (std::uint64_t{number} << 3) | 2);
  put_varint(out, payload.size());
  out += payload;
}

// Writes `message` again field by field: `edit(field, out)` appends what
// replaces the field (false: give up). False on bad data.
template <typename Edit>
bool rewrite_fields(std::string_view message, std::string& out, Edit edit) {
  WireReader r(message);
  WireField f;
  while (!r.done())
    if (!r.next(f) || !edit(f, out)) return false;
  return true;
}

// A field edit that keeps every field except the messages numbered `number`,
// whose payloads `edit(payload, out)` replaces.
template <typename Edit>
auto on_message(std::uint32_t number, Edit edit) {
  return [number, edit](const WireField& f, std::string& out) {
    if (!f.is_message(number)) {
      out += f.whole;
      return true;
    }
    return edit(f.payload, out);
  };
}

}  // namespace krv::onnx
