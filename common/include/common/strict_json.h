// Strict JSON reading shared by the launcher and the bridge: a raw tree that keeps member order,
// duplicate keys, number kinds and positions, and binders that read records and scalars from it
// with the error texts both programs report.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace common::json {

// 1-based line and column of the last character read when a value ended or an error was found.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A reading failure: where in the document (a path like "formids[2]", empty at the root),
// what went wrong ("missing field `x`"), and at which position of the text, when known.
struct Error {
  // Not an aggregate: boost::system::result must never mistake a value for an error.
  Error() = default;
  Error(std::string path_, std::string message_, std::optional<Position> at_)
      : path(std::move(path_)), message(std::move(message_)), at(at_) {}

  std::string path;
  std::string message;
  std::optional<Position> at;

  // "message" or "message at line L column C".
  [[nodiscard]] std::string describe() const;
  // describe(), preceded by "path: " when the path is not empty.
  [[nodiscard]] std::string describe_with_path() const;

  // Called while an error travels out of a record or array, innermost segment first.
  Error& under_field(std::string_view name);
  Error& under_index(std::size_t index);
};

// Makes Result::value() usable; a failed value() is a bug, so it throws.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;  // text order, duplicate keys kept

// A float literal keeps its text so that messages can quote it as written.
struct Float {
  double value;
  std::string text;
};

class Value {
 public:
  using Data =
      std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, Float, std::string, Array, Object>;

  Value() = default;
  Value(Data data, Position end) : m_data(std::move(data)), m_end(end) {}

  [[nodiscard]] const Data& data() const { return m_data; }
  [[nodiscard]] Position end() const { return m_end; }
  [[nodiscard]] bool is_null() const { return std::holds_alternative<std::nullptr_t>(m_data); }

  // How "invalid type" messages name the value: "string \"x\"", "integer `5`",
  // "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
  [[nodiscard]] std::string unexpected() const;

 private:
  Data m_data = nullptr;
  Position m_end;
};

// Parses one complete JSON text: one value with white space around it and nothing after it.
// A byte order mark, a syntax error, invalid UTF-8, a number that does not fit a double and
// nesting deeper than 128 are errors with a position; the path is empty.
[[nodiscard]] Result<Value> parse(std::string_view text);

// Scalars. Each fails with an "invalid type: ..., expected ..." or "invalid value: ..." message
// positioned at the end of the value and an empty path.
[[nodiscard]] Result<std::string> read_string(const Value& v);
[[nodiscard]] Result<bool> read_bool(const Value& v);
[[nodiscard]] Result<std::uint16_t> read_u16(const Value& v);
[[nodiscard]] Result<std::uint32_t> read_u32(const Value& v);
[[nodiscard]] Result<std::uint64_t> read_u64(const Value& v);
[[nodiscard]] Result<std::int64_t> read_i64(const Value& v);
// Integers are accepted as numbers too.
[[nodiscard]] Result<double> read_f64(const Value& v);
// Narrowed from the double; beyond the f32 range after rounding it becomes +-infinity.
[[nodiscard]] Result<float> read_f32(const Value& v);

// Null reads as absent; any other value goes through `read`.
template <class F>
auto read_optional(const Value* v, F read) -> Result<std::optional<typename decltype(read(*v))::value_type>> {
  using T = typename decltype(read(*v))::value_type;
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  auto r = read(*v);
  if (!r) return r.error();
  return std::optional<T>{std::move(*r)};
}

// A sequence whose elements go through `read`; an element's error gets its index in the path.
template <class F>
auto read_array(const Value& v, std::string_view expected, F read)
    -> Result<std::vector<typename decltype(read(v))::value_type>> {
  using T = typename decltype(read(v))::value_type;
  const auto* items = std::get_if<Array>(&v.data());
  if (items == nullptr) {
    return Error{{}, "invalid type: " + v.unexpected() + ", expected " + std::string(expected), v.end()};
  }
  std::vector<T> out;
  out.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto r = read((*items)[i]);
    if (!r) {
      auto e = r.error();
      e.under_index(i);
      return e;
    }
    out.push_back(std::move(*r));
  }
  return out;
}

// A sequence of strings.
[[nodiscard]] Result<std::vector<std::string>> read_strings(const Value& v);

// One field of a record: its name, an optional alias (giving both is a duplicate) and whether
// the object form must contain it.
struct FieldSpec {
  std::string_view name;
  std::string_view alias = {};
  bool required = true;
};

// The fields of one record, read from an object or from an array of the values in field order.
// Object form: unknown keys are skipped, a known field given twice is "duplicate field `x`",
// an absent required field is "missing field `x`". Array form: between `min_array_len` and
// all of the fields, else "invalid length N, expected struct Name with M elements".
class Record {
 public:
  // `fields` must outlive the Record.
  [[nodiscard]] static Result<Record> open(const Value& v, std::string_view struct_name,
                                           std::span<const FieldSpec> fields, std::size_t min_array_len);

  // The value given for the field named `name`, or nullptr when absent. Fields are looked up by
  // their first name; a name that is not in `fields` is a bug and throws std::logic_error.
  [[nodiscard]] const Value* get(std::string_view name) const { return m_values[index_of(name)]; }

  // Reads field `name` with `read`; an error gets the field's name in its path.
  template <class F>
  auto field(std::string_view name, F read) const -> decltype(read(std::declval<const Value&>())) {
    const std::size_t index = index_of(name);
    const Value* v = m_values[index];
    if (v == nullptr) return missing(index);
    auto r = read(*v);
    if (!r) {
      auto e = r.error();
      e.under_field(name);
      return e;
    }
    return r;
  }

  // Reads an optional field: absent or null gives an empty optional.
  template <class F>
  auto optional_field(std::string_view name, F read) const -> decltype(read_optional(nullptr, read)) {
    auto r = read_optional(get(name), read);
    if (!r) {
      auto e = r.error();
      e.under_field(name);
      return e;
    }
    return r;
  }

  [[nodiscard]] Position end() const { return m_end; }

 private:
  [[nodiscard]] std::size_t index_of(std::string_view name) const;
  [[nodiscard]] Error missing(std::size_t index) const;

  std::span<const FieldSpec> m_fields;
  std::vector<const Value*> m_values;
  Position m_end;
};

}  // namespace common::json
