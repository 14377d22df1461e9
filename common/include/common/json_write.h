// Compact JSON writing for replies and events: keys in field order, optional values as null, and
// text that is not valid UTF-8 replaced instead of failing.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace common::json {

using Ordered = nlohmann::ordered_json;

// Compact text; invalid UTF-8 inside strings becomes U+FFFD.
[[nodiscard]] std::string dump(const Ordered& value);

// An optional value as itself or null.
template <class T>
Ordered or_null(const std::optional<T>& v) {
  return v ? Ordered(*v) : Ordered(nullptr);
}

}  // namespace common::json
