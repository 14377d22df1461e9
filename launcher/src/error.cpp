// Display, JSON and debug forms of LauncherError and of the lower errors it wraps.
#include "src/error.h"

#include "common/json_write.h"

#include <cstdio>
#include <stdexcept>

namespace app_lib::error {
namespace {

// A text in debug notation: quoted, with quotes, backslashes and control characters escaped;
// everything else, non-ASCII included, as it is.
std::string debug_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string kind_name(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Request:
      return "Request";
    case HttpError::Kind::Decode:
      return "Decode";
  }
  return "Request";
}

std::string json_debug(const common::json::Error& e) {
  std::string out = "Error { ";
  if (!e.path.empty()) out += "path: " + debug_text(e.path) + ", ";
  out += "message: " + debug_text(e.message);
  if (e.at) out += ", line: " + std::to_string(e.at->line) + ", column: " + std::to_string(e.at->column);
  return out + " }";
}

struct Display {
  std::string operator()(const Io& v) const { return "io: " + v.error.text(); }
  std::string operator()(const Http& v) const { return "http: " + v.error.text(); }
  std::string operator()(const Json& v) const { return "json: " + v.error.describe_with_path(); }
  std::string operator()(const Zip& v) const { return "zip: " + v.error.text(); }
  std::string operator()(const HashMismatch& v) const {
    return "hash mismatch on " + v.path + ": expected " + v.expected + ", got " + v.actual;
  }
  std::string operator()(const SkyrimNotFound&) const {
    return "skyrim not detected \u2014 install Skyrim Special Edition via Steam first";
  }
  std::string operator()(const SkseNotFound& v) const { return "skse64 not detected at " + v.path; }
  std::string operator()(const BadConfig& v) const { return "setting invalid: " + v.text; }
  std::string operator()(const Other& v) const { return v.message; }
};

struct Debug {
  std::string operator()(const Io& v) const {
    return "Io(Os { code: " + std::to_string(v.error.code()) + ", message: " + debug_text(v.error.message()) +
           " })";
  }
  std::string operator()(const Http& v) const { return "Http(" + v.error.debug() + ")"; }
  std::string operator()(const Json& v) const { return "Json(" + json_debug(v.error) + ")"; }
  std::string operator()(const Zip& v) const { return "Zip(" + debug_text(v.error.text()) + ")"; }
  std::string operator()(const HashMismatch& v) const {
    return "HashMismatch { path: " + debug_text(v.path) + ", expected: " + debug_text(v.expected) +
           ", actual: " + debug_text(v.actual) + " }";
  }
  std::string operator()(const SkyrimNotFound&) const { return "SkyrimNotFound"; }
  std::string operator()(const SkseNotFound& v) const { return "SkseNotFound(" + debug_text(v.path) + ")"; }
  std::string operator()(const BadConfig& v) const { return "BadConfig(" + debug_text(v.text) + ")"; }
  std::string operator()(const Other& v) const { return "Other(" + debug_text(v.message) + ")"; }
};

}  // namespace

std::string HttpError::text() const {
  switch (m_kind) {
    case Kind::Request:
      return "error sending request for url (" + m_url.value_or("") + ")";
    case Kind::Decode:
      return "error decoding response body";
  }
  return {};
}

std::string HttpError::debug() const {
  std::string out = "HttpError { kind: " + kind_name(m_kind);
  if (m_url) out += ", url: " + debug_text(*m_url);
  return out + " }";
}

std::string LauncherError::display() const {
  return std::visit(Display{}, m_variant);
}

std::string LauncherError::to_json() const {
  return common::json::dump(common::json::Ordered(display()));
}

std::string LauncherError::debug() const {
  return std::visit(Debug{}, m_variant);
}

void throw_exception_from_error(const LauncherError& e, const boost::source_location&) {
  throw std::runtime_error(e.display());
}

}  // namespace app_lib::error
