// An INI document: named sections of key = value lines, as written by Python's
// configparser. Keys and values are trimmed; quoted values ("..." or '...') are
// unquoted with backslash escapes decoded; indented lines continue the previous
// value (joined with a newline); lines starting with ; or # are comments, and
// " ;" starts an inline comment. A key repeated in a section keeps its last
// value. A section without keys reads as absent.
//
// Threads: parsing is a pure function and a document a plain value; any
// thread, as long as a shared document is not changed meanwhile.

#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "krv/result.h"

namespace krv {

class IniDocument {
 public:
  using Section = std::map<std::string, std::string, std::less<>>;

  // Fails on a line that is neither a section, a key = value pair, a comment nor
  // blank, on an unclosed section bracket, on a NUL byte, and on a line longer
  // than the reader takes whole (MAX_LINE bytes) rather than cutting it.
  static Result<IniDocument> parse(std::string_view text);

  static constexpr std::size_t MAX_LINE = 199;

  bool empty() const { return sections_.empty(); }
  const Section* section(std::string_view name) const;
  // The value of key in section, or null when either is absent.
  const std::string* get(std::string_view section, std::string_view key) const;
  const std::map<std::string, Section, std::less<>>& sections() const { return sections_; }

 private:
  std::map<std::string, Section, std::less<>> sections_;
};

}  // namespace krv
