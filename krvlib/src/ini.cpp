#include "krv/ini.h"

#include <string>

#include <ini.h>

namespace krv {

namespace {

char unescape(char c) {
  switch (c) {
    case 'n': return '\n';
    case 't': return '\t';
    case 'r': return '\r';
    case '0': return '\0';
    case 'a': return '\a';
    case 'b': return '\b';
    default: return c;  // \\ \" \' \; \# \= \: and unknown escapes stand for the character itself
  }
}

// A value wholly inside matching quotes loses them and has its escapes decoded;
// anything else is kept as written (Windows paths stay intact).
std::string unquote(std::string_view v) {
  if (v.size() < 2 || (v.front() != '"' && v.front() != '\'') || v.back() != v.front()) return std::string(v);
  v = v.substr(1, v.size() - 2);
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      out += unescape(v[++i]);
    } else {
      out += v[i];
    }
  }
  return out;
}

// Feeds the reader one line at a time, like fgets, and remembers what it needs
// to tell a continuation line from a repeated key.
struct Source {
  std::string_view text;
  std::size_t pos = 0;
  std::size_t line = 0;
  bool indented = false;
  bool too_long = false;
  bool has_nul = false;
  std::map<std::string, IniDocument::Section, std::less<>> sections;
  std::string last_section;
  std::string last_key;
};

char* read_line(char* out, int size, void* stream) {
  auto& s = *static_cast<Source*>(stream);
  if (s.pos >= s.text.size()) return nullptr;
  std::size_t end = s.text.find('\n', s.pos);
  end = end == std::string_view::npos ? s.text.size() : end + 1;
  const std::string_view line = s.text.substr(s.pos, end - s.pos);
  s.pos = end;
  ++s.line;
  std::string_view content = line;
  if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  // A line the reader cannot hold whole would be cut; refuse it instead.
  if (content.size() > IniDocument::MAX_LINE || line.size() >= static_cast<std::size_t>(size)) {
    s.too_long = true;
    return nullptr;
  }
  if (line.find('\0') != std::string_view::npos) {
    s.has_nul = true;
    return nullptr;
  }
  s.indented = !line.empty() && (line.front() == ' ' || line.front() == '\t');
  line.copy(out, line.size());
  out[line.size()] = '\0';
  return out;
}

int on_value(void* user, const char* section, const char* key, const char* value) {
  auto& s = *static_cast<Source*>(user);
  auto& entries = s.sections[section];
  if (s.indented && s.last_section == section && s.last_key == key && entries.count(key) != 0) {
    entries[key] += '\n';
    entries[key] += unquote(value);
  } else {
    entries[key] = unquote(value);
  }
  s.last_section = section;
  s.last_key = key;
  return 1;
}

}  // namespace

Result<IniDocument> IniDocument::parse(std::string_view text) {
  Source source;
  source.text = text;
  const int bad = ini_parse_stream(read_line, &source, on_value, &source);
  const std::string at = "line " + std::to_string(source.line) + ": ";
  if (source.too_long) return Error(at + "longer than " + std::to_string(MAX_LINE) + " bytes");
  if (source.has_nul) return Error(at + "NUL byte in text");
  if (bad != 0)
    return Error("line " + std::to_string(bad) + ": expected [section], key = value or a comment");
  IniDocument doc;
  doc.sections_ = std::move(source.sections);
  return doc;
}

const IniDocument::Section* IniDocument::section(std::string_view name) const {
  auto it = sections_.find(name);
  return it == sections_.end() ? nullptr : &it->second;
}

const std::string* IniDocument::get(std::string_view section_name, std::string_view key) const {
  const Section* s = section(section_name);
  if (s == nullptr) return nullptr;
  auto it = s->find(key);
  return it == s->end() ? nullptr : &it->second;
}

}  // namespace krv
