// The strict reader: nlohmann's SAX parser builds a raw tree (duplicates, order and number kinds
// kept) while a counting iterator tells how far the lexer has read, which gives positions.
#include "common/strict_json.h"

#include "common/debug_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace common::json {
namespace {

// Counts open objects and arrays together; opening the 129th nested container fails with
// "recursion limit exceeded".
constexpr std::size_t max_depth = 128;

// Forward iterator over the text that records how many characters the lexer has taken.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, std::size_t* consumed, const char* base)
      : m_p(p), m_consumed(consumed), m_base(base) {}

  reference operator*() const { return *m_p; }
  // Copies of the start iterator share its counter, so whichever copy the lexer advances, the
  // count is the offset just past the last character it stepped over.
  CountingIterator& operator++() {
    ++m_p;
    if (m_consumed != nullptr) *m_consumed = static_cast<std::size_t>(m_p - m_base);
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  // Only the pointers are compared; the counter plays no part in equality.
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.m_p == b.m_p; }

 private:
  const char* m_p = nullptr;
  std::size_t* m_consumed = nullptr;
  const char* m_base = nullptr;
};

Position position_of(std::string_view text, std::size_t consumed) {
  consumed = std::min(consumed, text.size());
  Position pos;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      pos.column = 0;
    } else {
      ++pos.column;
    }
  }
  return pos;
}

// Positions of a text asked for in reading order: each call counts only the characters since
// the one before, so a document's positions cost one pass over it.
class PositionCursor {
 public:
  explicit PositionCursor(std::string_view text) : m_text(text) {}

  Position at(std::size_t consumed) {
    consumed = std::min(consumed, m_text.size());
    // A position behind the cursor is counted afresh from the start, and the cursor stays where it
    // was.
    if (consumed < m_offset) return position_of(m_text, consumed);
    for (; m_offset < consumed; ++m_offset) {
      if (m_text[m_offset] == '\n') {
        ++m_pos.line;
        m_pos.column = 0;
      } else {
        ++m_pos.column;
      }
    }
    return m_pos;
  }

 private:
  std::string_view m_text;
  std::size_t m_offset = 0;
  Position m_pos;
};

// Reduces nlohmann's message to its description: the bracketed exception tag is dropped and, for
// parse errors, so is the "parse error at line L, column C: " lead-in. Other texts pass through
// unchanged.
std::string strip_exception_prefix(const char* what) {
  std::string_view text(what);
  // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ..."
  if (auto close = text.find("] "); text.starts_with("[json.exception.") && close != std::string_view::npos) {
    text.remove_prefix(close + 2);
  }
  if (text.starts_with("parse error")) {
    if (auto colon = text.find(": "); colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  return std::string(text);
}

// SAX events build Values on a stack of open containers. Each value records where it ended, taken
// from the shared count that the counting iterator keeps.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(std::string_view text, const std::size_t* consumed)
      : m_text(text), m_consumed(consumed), m_cursor(text) {}

  bool null() override { return scalar(nullptr, end_here()); }
  bool boolean(bool v) override { return scalar(v, end_here()); }
  bool number_integer(number_integer_t v) override { return scalar(std::int64_t{v}, number_end()); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(std::uint64_t{v}, number_end()); }
  bool number_float(number_float_t v, const string_t& raw) override {
    return scalar(Float{v, raw}, number_end());
  }
  bool string(string_t& v) override { return scalar(std::move(v), end_here()); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Object{}); }
  // Keys are stacked rather than held singly because a nested object's keys arrive before the
  // outer key's value is placed.
  bool key(string_t& k) override {
    m_keys.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Array{}); }
  bool end_array() override { return close(); }

  // Once the root value has been placed, any later error means text after it. A syntax error (id
  // 101) with the whole text consumed is reported as the input ending inside the innermost open
  // container.
  bool parse_error(std::size_t consumed, const std::string&, const nlohmann::detail::exception& ex) override {
    // The lexer also stops at a NUL byte, which is not the end of the text.
    const bool at_eof = consumed >= m_text.size() && ex.id == 101 && !m_text.ends_with('\0');
    std::string message;
    if (m_done) {
      message = "trailing characters";
    } else if (at_eof) {
      message = eof_message();
    } else {
      message = strip_exception_prefix(ex.what());
    }
    m_error = Error{{}, std::move(message), position_of(m_text, consumed)};
    return false;
  }

  // An error recorded by a callback wins over the parser's result; a run that ended without a root
  // counts as input ending early.
  Result<Value> finish(bool ok) {
    if (m_error) return *m_error;
    if (!ok || !m_root) return Error{{}, "EOF while parsing a value", position_of(m_text, m_text.size())};
    return std::move(*m_root);
  }

 private:
  struct Frame {
    Value::Data data;
  };

  Position end_here() { return m_cursor.at(*m_consumed); }

  // The lexer reads one character past a number; step back over it.
  Position number_end() {
    // Example: in "[12]" the count reaches the `]`, which is stepped back over, so the number ends
    // at the `2`, column 3. A number at the very end of the text ends on its own last digit.
    std::size_t n = std::min(*m_consumed, m_text.size());
    if (n > 0 && !std::isdigit(static_cast<unsigned char>(m_text[n - 1]))) --n;
    return m_cursor.at(n);
  }

  // The message names the innermost open container, so "[1, {" ends with "EOF while parsing an
  // object".
  std::string eof_message() const {
    if (m_stack.empty()) return "EOF while parsing a value";
    return std::holds_alternative<Object>(m_stack.back().data) ? "EOF while parsing an object"
                                                               : "EOF while parsing a list";
  }

  bool open(Value::Data container) {
    if (m_stack.size() >= max_depth) {
      m_error = Error{{}, "recursion limit exceeded", end_here()};
      return false;
    }
    m_stack.push_back(Frame{std::move(container)});
    return true;
  }

  // The finished container ends at its closing bracket and is then placed into its parent, or
  // becomes the root.
  bool close() {
    Frame frame = std::move(m_stack.back());
    m_stack.pop_back();
    return place(Value(std::move(frame.data), end_here()));
  }

  bool scalar(Value::Data data, Position end) { return place(Value(std::move(data), end)); }

  // In an object, the value takes the most recent key, which belongs to this innermost object.
  // Members are appended in text order, so order and duplicate keys survive.
  bool place(Value v) {
    if (m_stack.empty()) {
      m_root = std::move(v);
      m_done = true;
      return true;
    }
    auto& parent = m_stack.back().data;
    if (auto* obj = std::get_if<Object>(&parent)) {
      obj->emplace_back(std::move(m_keys.back()), std::move(v));
      m_keys.pop_back();
    } else {
      std::get<Array>(parent).push_back(std::move(v));
    }
    return true;
  }

  std::string_view m_text;
  const std::size_t* m_consumed;
  PositionCursor m_cursor;
  std::vector<Frame> m_stack;
  std::vector<std::string> m_keys;
  std::optional<Value> m_root;
  std::optional<Error> m_error;
  bool m_done = false;
};

// Example: a string "x" read as u16 gives: invalid type: string "x", expected u16, positioned at
// the value's end.
Error invalid_type(const Value& v, std::string_view expected) {
  return Error{{}, "invalid type: " + v.unexpected() + ", expected " + std::string(expected), v.end()};
}

// Both integer kinds are checked against T's range. For u16, 70000 gives "invalid value: integer
// `70000`, expected u16", and for an unsigned type, -1 is out of range too. A float such as 1.0 is
// an invalid type, not converted.
template <class T>
Result<T> read_integer(const Value& v, std::string_view expected) {
  const auto& d = v.data();
  auto out_of_range = [&](auto n) {
    return Error{
        {}, "invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(expected), v.end()};
  };
  if (const auto* u = std::get_if<std::uint64_t>(&d)) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range(*u);
    return static_cast<T>(*u);
  }
  if (const auto* i = std::get_if<std::int64_t>(&d)) {
    if constexpr (std::is_unsigned_v<T>) {
      if (*i < 0) return out_of_range(*i);
    }
    return static_cast<T>(*i);
  }
  return invalid_type(v, expected);
}

}  // namespace

std::string Error::describe() const {
  if (!at) return message;
  return message + " at line " + std::to_string(at->line) + " column " + std::to_string(at->column);
}

std::string Error::describe_with_path() const {
  if (path.empty()) return describe();
  return path + ": " + describe();
}

// An index segment joins the field name directly, so "[2]" under "formids" becomes "formids[2]". A
// field segment gets a dot: "inner" under "outer" gives "outer.inner".
Error& Error::under_field(std::string_view name) {
  if (path.empty()) {
    path = std::string(name);
  } else if (path.front() == '[') {
    path = std::string(name) + path;
  } else {
    path = std::string(name) + "." + path;
  }
  return *this;
}

// Indexes chain without dots, so "[2]" under "[1]" gives "[1][2]"; a field below an index gets
// one, as in "[0].name".
Error& Error::under_index(std::size_t index) {
  std::string seg = "[" + std::to_string(index) + "]";
  path = (path.empty() || path.front() == '[') ? seg + path : seg + "." + path;
  return *this;
}

// The source location is ignored; the message is the same text that error reports show.
void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.describe_with_path());
}

std::string Value::unexpected() const {
  struct Describe {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return std::string("boolean `") + (b ? "true" : "false") + "`"; }
    std::string operator()(std::int64_t i) const { return "integer `" + std::to_string(i) + "`"; }
    std::string operator()(std::uint64_t u) const { return "integer `" + std::to_string(u) + "`"; }
    // The literal's own text is quoted, so 1.50 shows as written rather than as the parsed double.
    std::string operator()(const Float& f) const { return "floating point `" + f.text + "`"; }
    std::string operator()(const std::string& s) const { return "string " + debug_quote(s); }
    std::string operator()(const Array&) const { return "sequence"; }
    std::string operator()(const Object&) const { return "map"; }
  };
  return std::visit(Describe{}, m_data);
}

Result<Value> parse(std::string_view text) {
  // A leading UTF-8 byte order mark is refused outright, positioned at its first character.
  if (text.starts_with("\xEF\xBB\xBF")) return Error{{}, "expected value", Position{1, 1}};
  std::size_t consumed = 0;
  TreeBuilder builder(text, &consumed);
  CountingIterator first(text.data(), &consumed, text.data());
  CountingIterator last(text.data() + text.size(), nullptr, text.data());
  bool ok = false;
  try {
    // Strict mode makes the parser reject anything after the value, and comments are not allowed.
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const nlohmann::json::exception& e) {
    // A thrown nlohmann exception is reported like a callback error, at the count reached so far.
    return Error{{}, strip_exception_prefix(e.what()), position_of(text, consumed)};
  }
  // The lexer takes a NUL byte for the end of the input. Inside a value it is an error anyway,
  // so a NUL in a text that parsed lies after the value.
  if (const auto nul = text.find('\0'); ok && nul != std::string_view::npos) {
    return Error{{}, "trailing characters", position_of(text, nul + 1)};
  }
  return builder.finish(ok);
}

Result<std::string> read_string(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v.data())) return *s;
  return invalid_type(v, "a string");
}

Result<bool> read_bool(const Value& v) {
  if (const auto* b = std::get_if<bool>(&v.data())) return *b;
  return invalid_type(v, "a boolean");
}

Result<std::uint16_t> read_u16(const Value& v) {
  return read_integer<std::uint16_t>(v, "u16");
}
Result<std::uint32_t> read_u32(const Value& v) {
  return read_integer<std::uint32_t>(v, "u32");
}
Result<std::uint64_t> read_u64(const Value& v) {
  return read_integer<std::uint64_t>(v, "u64");
}
Result<std::int64_t> read_i64(const Value& v) {
  return read_integer<std::int64_t>(v, "i64");
}

namespace {
Result<double> read_number(const Value& v, std::string_view expected) {
  const auto& d = v.data();
  if (const auto* f = std::get_if<Float>(&d)) return f->value;
  // Integers beyond 2^53 in magnitude round to the nearest double.
  if (const auto* u = std::get_if<std::uint64_t>(&d)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&d)) return static_cast<double>(*i);
  return invalid_type(v, expected);
}
}  // namespace

Result<double> read_f64(const Value& v) {
  return read_number(v, "f64");
}

Result<float> read_f32(const Value& v) {
  auto d = read_number(v, "f32");
  if (!d) return d.error();
  const double x = *d;
  // FLT_MAX plus half an ulp: from here on round-to-nearest gives infinity.
  constexpr double overflow = 0x1.ffffffp127;
  constexpr float max = std::numeric_limits<float>::max();
  constexpr float inf = std::numeric_limits<float>::infinity();
  // Values above FLT_MAX but below that bound round down to FLT_MAX, so they return it directly
  // instead of going through the cast.
  if (std::fabs(x) >= overflow) return x > 0 ? inf : -inf;
  if (std::fabs(x) > max) return x > 0 ? max : -max;
  return static_cast<float>(x);
}

Result<Record> Record::open(const Value& v, std::string_view struct_name, std::span<const FieldSpec> fields,
                            std::size_t min_array_len) {
  Record rec;
  rec.m_fields = fields;
  rec.m_values.assign(fields.size(), nullptr);
  rec.m_end = v.end();
  // Example: struct Name with 3 fields gives "struct Name with 3 elements", and with one field, "1
  // element".
  const std::string expected_len = "struct " + std::string(struct_name) + " with " +
                                   std::to_string(fields.size()) +
                                   (fields.size() == 1 ? " element" : " elements");

  if (const auto* items = std::get_if<Array>(&v.data())) {
    // In array form, items fill fields by position and fields past the array's end stay absent.
    // Required flags are not checked here, so reading such a field with field() reports it
    // missing.
    if (items->size() < min_array_len || items->size() > fields.size()) {
      return Error{
          {}, "invalid length " + std::to_string(items->size()) + ", expected " + expected_len, v.end()};
    }
    for (std::size_t i = 0; i < items->size(); ++i) rec.m_values[i] = &(*items)[i];
    return rec;
  }

  const auto* members = std::get_if<Object>(&v.data());
  if (members == nullptr) return invalid_type(v, "struct " + std::string(struct_name));
  // Each key is matched against every field's name and alias, and the first matching field takes
  // it. A second value for that field, through either spelling, fails at that value's end.
  for (const auto& [key, value] : *members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (key != fields[i].name && (fields[i].alias.empty() || key != fields[i].alias)) continue;
      if (rec.m_values[i] != nullptr) {
        return Error{{}, "duplicate field `" + key + "`", value.end()};
      }
      rec.m_values[i] = &value;
      break;
    }
  }
  // Required fields are checked in field order, so the first absent one is reported, positioned at
  // the record's end.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && rec.m_values[i] == nullptr) return rec.missing(i);
  }
  return rec;
}

std::size_t Record::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < m_fields.size(); ++i) {
    if (m_fields[i].name == name) return i;
  }
  // Only primary names are searched, never aliases.
  throw std::logic_error("record has no field `" + std::string(name) + "`");
}

Error Record::missing(std::size_t index) const {
  return Error{{}, "missing field `" + std::string(m_fields[index].name) + "`", m_end};
}

Result<std::vector<std::string>> read_strings(const Value& v) {
  // A non-array gives "invalid type: ..., expected a sequence", and a bad element gives a path
  // such as "[2]".
  return read_array(v, "a sequence", read_string);
}

}  // namespace common::json
