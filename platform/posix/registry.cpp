// The registry on Linux: Wine's text hives in the Wine prefix, system.reg for
// HKEY_LOCAL_MACHINE and user.reg for HKEY_CURRENT_USER. A key is a line "[Path\\To\\Key] <time>"
// followed by value lines ("name"=data, @=data for the default value) up to the next key; data is
// a quoted string (REG_SZ), str(N):"..." for other text types, dword:XXXXXXXX, or hex:/hex(N):
// byte lists that may continue over lines ending in a backslash. Reads parse the file afresh;
// writes keep every other line byte for byte and replace the file through a temporary sibling.
#include "platform/registry.h"

#include "platform/file.h"

#include <unistd.h>

#include <boost/nowide/utf/convert.hpp>
#include <boost/nowide/utf/utf.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace platform::registry {
namespace {

namespace fs = std::filesystem;
namespace file = platform::file;
using utf8 = boost::nowide::utf::utf_traits<char>;
using utf16 = boost::nowide::utf::utf_traits<char16_t>;

constexpr std::string_view hive_header = "WINE REGISTRY Version 2\n";

Result<fs::path> hive_file(Hive hive) {
  fs::path prefix;
  if (const char* wine = std::getenv("WINEPREFIX"); wine != nullptr && *wine != '\0') {
    prefix = wine;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    prefix = fs::path(home) / ".wine";
  } else {
    return OsError(ENOENT, "HOME is not set");
  }
  return prefix / (hive == Hive::LocalMachine ? "system.reg" : "user.reg");
}

// Names compare as Windows compares them for ASCII; other letters must match exactly.
char fold(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

void append_scalar(std::u16string& out, boost::nowide::utf::code_point c) {
  char16_t units[2];
  char16_t* end = utf16::encode(c, units);
  out.append(units, end);
}

// Reads an escaped string from `text` at `pos` up to `stop` (unescaped), leaving `pos` past the
// stop character. The file's bytes are UTF-8; "\xHHHH" gives one UTF-16 unit, lone surrogates
// included. Nullopt when the text ends before `stop`.
std::optional<std::u16string> read_escaped(std::string_view text, std::size_t& pos, char stop) {
  std::u16string out;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == stop) {
      ++pos;
      return out;
    }
    if (c != '\\') {
      auto it = text.begin() + static_cast<std::ptrdiff_t>(pos);
      const auto cp = utf8::decode(it, text.end());
      const auto used = static_cast<std::size_t>(it - (text.begin() + static_cast<std::ptrdiff_t>(pos)));
      pos += used == 0 ? 1 : used;
      append_scalar(
          out, (cp == boost::nowide::utf::illegal || cp == boost::nowide::utf::incomplete) ? 0xFFFD : cp);
      continue;
    }
    if (++pos >= text.size()) return std::nullopt;
    const char e = text[pos++];
    switch (e) {
      case 'a':
        out += u'\a';
        break;
      case 'b':
        out += u'\b';
        break;
      case 'e':
        out += u'\x1b';
        break;
      case 'f':
        out += u'\f';
        break;
      case 'n':
        out += u'\n';
        break;
      case 'r':
        out += u'\r';
        break;
      case 't':
        out += u'\t';
        break;
      case 'v':
        out += u'\v';
        break;
      case 'x': {
        unsigned unit = 0;
        int digits = 0;
        while (digits < 4 && pos < text.size() && is_hex(text[pos])) {
          unit = unit * 16 + hex_digit(text[pos++]);
          ++digits;
        }
        if (digits == 0) {
          out += u'x';
        } else {
          out += static_cast<char16_t>(unit);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          unsigned unit = static_cast<unsigned>(e - '0');
          for (int n = 1; n < 3 && pos < text.size() && text[pos] >= '0' && text[pos] <= '7'; ++n) {
            unit = unit * 8 + static_cast<unsigned>(text[pos++] - '0');
          }
          out += static_cast<char16_t>(unit);
        } else {
          out += static_cast<char16_t>(static_cast<unsigned char>(e));
        }
    }
  }
  return std::nullopt;
}

std::string to_utf8(const std::u16string& units) {
  return boost::nowide::utf::convert_string<char>(units.data(), units.data() + units.size());
}

std::u16string to_utf16(std::string_view text) {
  return boost::nowide::utf::convert_string<char16_t>(text.data(), text.data() + text.size());
}

// Escapes UTF-16 text for a hive line: ASCII as it is, everything else as "\xHHHH".
std::string escape(std::u16string_view units) {
  std::string out;
  for (char16_t u : units) {
    switch (u) {
      case u'\\':
        out += "\\\\";
        break;
      case u'"':
        out += "\\\"";
        break;
      case u'\n':
        out += "\\n";
        break;
      case u'\r':
        out += "\\r";
        break;
      case u'\t':
        out += "\\t";
        break;
      default:
        if (u >= 0x20 && u < 0x7f) {
          out += static_cast<char>(u);
        } else {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%04x", static_cast<unsigned>(u));
          out += buf;
        }
    }
  }
  return out;
}

std::vector<std::uint8_t> text_bytes(const std::u16string& units) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(units.size() * 2 + 2);
  for (char16_t u : units) {
    bytes.push_back(static_cast<std::uint8_t>(u & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// One line of the file, without its line feed.
struct Line {
  std::size_t begin;
  std::size_t end;
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    lines.push_back({start, end});
    start = end + 1;
  }
  return lines;
}

std::string_view line_text(std::string_view text, const Line& line) {
  std::string_view s = text.substr(line.begin, line.end - line.begin);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

// The key path of a "[...]" line.
std::optional<std::string> key_of(std::string_view line) {
  if (line.empty() || line.front() != '[') return std::nullopt;
  std::size_t pos = 1;
  auto name = read_escaped(line, pos, ']');
  if (!name) return std::nullopt;
  return to_utf8(*name);
}

// The value name of a value line and where its data begins (past the '=').
struct ValueHead {
  std::string name;
  std::size_t data_pos;
};

std::optional<ValueHead> value_head(std::string_view line) {
  std::size_t pos = 0;
  std::string name;
  if (line.starts_with("@")) {
    pos = 1;
  } else if (line.starts_with("\"")) {
    pos = 1;
    auto units = read_escaped(line, pos, '"');
    if (!units) return std::nullopt;
    name = to_utf8(*units);
  } else {
    return std::nullopt;
  }
  if (pos >= line.size() || line[pos] != '=') return std::nullopt;
  return ValueHead{std::move(name), pos + 1};
}

// The data of a value; `continued` holds the hex lines after a trailing backslash.
Result<Value> parse_data(std::string_view data) {
  if (data.starts_with("\"")) {
    std::size_t pos = 1;
    auto units = read_escaped(data, pos, '"');
    if (!units) return OsError(EINVAL, "unterminated string in registry hive");
    return Value{type_sz, text_bytes(*units)};
  }
  if (data.starts_with("str(")) {
    const auto close = data.find("):\"");
    if (close == std::string_view::npos) return OsError(EINVAL, "malformed str() value in registry hive");
    const auto type = std::strtoul(std::string(data.substr(4, close - 4)).c_str(), nullptr, 16);
    std::size_t pos = close + 3;
    auto units = read_escaped(data, pos, '"');
    if (!units) return OsError(EINVAL, "unterminated string in registry hive");
    return Value{static_cast<std::uint32_t>(type), text_bytes(*units)};
  }
  if (data.starts_with("dword:")) {
    const std::string digits(data.substr(6));
    if (digits.size() != 8) return OsError(EINVAL, "malformed dword value in registry hive");
    const auto n = static_cast<std::uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
    return Value{type_dword,
                 {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                  static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)}};
  }
  std::uint32_t type = type_binary;
  std::string_view bytes;
  if (data.starts_with("hex:")) {
    bytes = data.substr(4);
  } else if (data.starts_with("hex(")) {
    const auto close = data.find("):");
    if (close == std::string_view::npos) return OsError(EINVAL, "malformed hex() value in registry hive");
    type =
        static_cast<std::uint32_t>(std::strtoul(std::string(data.substr(4, close - 4)).c_str(), nullptr, 16));
    bytes = data.substr(close + 2);
  } else {
    return OsError(EINVAL, "unknown value type in registry hive");
  }
  Value value{type, {}};
  std::size_t i = 0;
  while (i < bytes.size()) {
    const char c = bytes[i];
    if (c == ',' || c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (i + 1 >= bytes.size() || !is_hex(c) || !is_hex(bytes[i + 1])) {
      return OsError(EINVAL, "malformed hex byte in registry hive");
    }
    value.data.push_back(static_cast<std::uint8_t>(hex_digit(c) * 16 + hex_digit(bytes[i + 1])));
    i += 2;
  }
  return value;
}

// The parsed hive: its text and lines, and where a key's lines are.
class HiveText {
 public:
  explicit HiveText(std::string text) : m_text(std::move(text)), m_lines(split_lines(m_text)) {}

  [[nodiscard]] const std::string& text() const { return m_text; }

  // The line index of the key's "[...]" line, if the key has one.
  [[nodiscard]] std::optional<std::size_t> section(std::string_view path) const {
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
      auto key = key_of(line(i));
      if (key && same_name(*key, path)) return i;
    }
    return std::nullopt;
  }

  // A key exists when it has a line of its own or is the parent of one.
  [[nodiscard]] bool has_key(std::string_view path) const {
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
      auto key = key_of(line(i));
      if (!key) continue;
      if (same_name(*key, path)) return true;
      if (key->size() > path.size() && (*key)[path.size()] == '\\' &&
          same_name(std::string_view(*key).substr(0, path.size()), path)) {
        return true;
      }
    }
    return false;
  }

  // The lines [first, last) of value `name` under the key whose header is line `header`.
  struct Span {
    std::size_t first;
    std::size_t last;
  };
  [[nodiscard]] std::optional<Span> find_value(std::size_t header, std::string_view name) const {
    for (std::size_t i = header + 1; i < m_lines.size(); ++i) {
      const auto text = line(i);
      if (text.starts_with("[")) break;
      auto head = value_head(text);
      std::size_t last = i + 1;
      for (auto t = text; t.ends_with("\\") && last < m_lines.size(); t = line(last++)) {
      }
      if (head && same_name(head->name, name)) return Span{i, last};
      i = last - 1;
    }
    return std::nullopt;
  }

  // The value's data with continuation lines joined.
  [[nodiscard]] Result<Value> read_value(const Span& span) const {
    const auto first = line(span.first);
    std::string data(first.substr(value_head(first)->data_pos));
    for (std::size_t i = span.first + 1; i < span.last; ++i) {
      data.pop_back();  // the backslash that continues the line
      auto next = line(i);
      while (!next.empty() && (next.front() == ' ' || next.front() == '\t')) next.remove_prefix(1);
      data += next;
    }
    return parse_data(data);
  }

  // Where a new value line goes: after the key's last non-empty line.
  [[nodiscard]] std::size_t end_of_section(std::size_t header) const {
    std::size_t last = header + 1;
    for (std::size_t i = header + 1; i < m_lines.size(); ++i) {
      const auto text = line(i);
      if (text.starts_with("[")) break;
      if (!text.empty()) last = i + 1;
    }
    return last;
  }

  // Byte offsets of line starts, for splicing; `index` may be the line count (end of text).
  [[nodiscard]] std::size_t offset(std::size_t index) const {
    if (index >= m_lines.size()) return m_text.size();
    return m_lines[index].begin;
  }

 private:
  [[nodiscard]] std::string_view line(std::size_t i) const { return line_text(m_text, m_lines[i]); }

  std::string m_text;
  std::vector<Line> m_lines;
};

// The whole file; `missing_ok` turns a missing file into an empty text.
Result<std::string> read_all(const fs::path& path, bool missing_ok) {
  auto text = file::read_whole(path);
  if (!text && text.error().code() == ENOENT && missing_ok) return std::string{};
  return text;
}

// Replaces the hive whole, creating its folder when missing.
Result<void> replace_file(const fs::path& path, std::string_view text) {
  if (auto made = file::create_directories(path.parent_path()); !made) return made.error();
  if (auto replaced = file::replace_whole(path, text); !replaced) return replaced.error();
  return {};
}

// "[Key\\Path] <seconds>" and "#time=<FILETIME>", as Wine writes a key.
std::string section_header(std::string_view path) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // FILETIME counts 100 ns from 1601.
  const auto filetime =
      static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) *
          10 +
      116444736000000000ULL;
  char time_line[32];
  std::snprintf(time_line, sizeof time_line, "#time=%llx\n", filetime);
  return "[" + escape(to_utf16(path)) + "] " + std::to_string(seconds) + "\n" + time_line;
}

std::string with_trailing_newline(std::string text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

}  // namespace

struct Key::State {
  fs::path file;
  std::string path;
  bool writable;
};

Key::Key(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;
Key::~Key() = default;

Result<Key> Key::open(Hive hive, std::string_view path) {
  auto file = hive_file(hive);
  if (!file) return file.error();
  auto text = read_all(*file, false);
  if (!text) return text.error();
  if (!HiveText(std::move(*text)).has_key(path)) return OsError(ENOENT);
  return Key(std::make_unique<State>(State{std::move(*file), std::string(path), false}));
}

Result<Key> Key::create(Hive hive, std::string_view path) {
  auto file = hive_file(hive);
  if (!file) return file.error();
  auto text = read_all(*file, true);
  if (!text) return text.error();
  HiveText hive_text(text->empty() ? std::string(hive_header) : std::move(*text));
  if (!hive_text.has_key(path)) {
    const std::string updated = with_trailing_newline(hive_text.text()) + "\n" + section_header(path);
    if (auto written = replace_file(*file, updated); !written) return written.error();
  }
  return Key(std::make_unique<State>(State{std::move(*file), std::string(path), true}));
}

Result<std::optional<Value>> Key::query(std::string_view name) const {
  auto text = read_all(m_state->file, false);
  if (!text) return text.error();
  const HiveText hive(std::move(*text));
  const auto header = hive.section(m_state->path);
  if (!header) {
    // A key known only as the parent of others holds no values; one deleted meanwhile is gone.
    if (hive.has_key(m_state->path)) return std::optional<Value>{};
    return OsError(ENOENT);
  }
  const auto span = hive.find_value(*header, name);
  if (!span) return std::optional<Value>{};
  auto value = hive.read_value(*span);
  if (!value) return value.error();
  return std::optional<Value>{std::move(*value)};
}

Result<void> Key::set_string(std::string_view name, std::string_view text) {
  if (!m_state->writable) return OsError(EBADF, "registry key opened for reading only");
  auto current = read_all(m_state->file, true);
  if (!current) return current.error();
  HiveText hive(current->empty() ? std::string(hive_header) : std::move(*current));
  const std::string value_line = (name.empty() ? std::string("@") : "\"" + escape(to_utf16(name)) + "\"") +
                                 "=\"" + escape(to_utf16(text)) + "\"\n";

  std::string updated;
  if (auto header = hive.section(m_state->path)) {
    const std::string& old = hive.text();
    std::size_t cut_from;
    std::size_t cut_to;
    if (auto span = hive.find_value(*header, name)) {
      cut_from = hive.offset(span->first);
      cut_to = hive.offset(span->last);
    } else {
      cut_from = cut_to = hive.offset(hive.end_of_section(*header));
    }
    std::string before = old.substr(0, cut_from);
    if (!before.empty() && before.back() != '\n') before += '\n';  // the section ended the file
    updated = before + value_line + old.substr(cut_to);
  } else {
    updated = with_trailing_newline(hive.text()) + "\n" + section_header(m_state->path) + value_line;
  }
  return replace_file(m_state->file, updated);
}

}  // namespace platform::registry
