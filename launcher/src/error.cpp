// Display, JSON and debug forms of LauncherError and of the lower errors it wraps.
#include "src/error.h"

#include "common/debug_text.h"
#include "common/json_write.h"

#include <stdexcept>

namespace app_lib::error {
namespace {

// This gives the enumerator's own name for HttpError::debug. The return after the switch is
// reached only by a value outside the listed kinds, which is then shown as "Request".
std::string kind_name(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Builder:
      return "Builder";
    case HttpError::Kind::Request:
      return "Request";
    case HttpError::Kind::Redirect:
      return "Redirect";
    case HttpError::Kind::Status:
      return "Status";
    case HttpError::Kind::Body:
      return "Body";
    case HttpError::Kind::Timeout:
      return "Timeout";
    case HttpError::Kind::Decode:
      return "Decode";
    case HttpError::Kind::TooLarge:
      return "TooLarge";
  }
  return "Request";
}

struct Reason {
  std::uint16_t code;
  std::string_view phrase;
};

// reason_phrase searches this table. A code that is not listed gets no phrase, so status_text
// shows it as bare digits and upload shows "<unknown status code>".
constexpr Reason reasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// For example, 404 gives "404 Not Found", while 299, which is not in the table, gives just "299".
std::string status_text(std::uint16_t code) {
  std::string out = std::to_string(code);
  if (auto phrase = reason_phrase(code)) out += " " + std::string(*phrase);
  return out;
}

// The path part is left out when the path is empty, and line and column appear only when a
// position is known. For example: Error { path: <quoted path>, message: <quoted message>, line: 3,
// column: 5 }.
std::string json_debug(const common::json::Error& e) {
  std::string out = "Error { ";
  if (!e.path.empty()) out += "path: " + common::debug_quote(e.path) + ", ";
  out += "message: " + common::debug_quote(e.message);
  if (e.at) out += ", line: " + std::to_string(e.at->line) + ", column: " + std::to_string(e.at->column);
  return out + " }";
}

// Display builds the user-facing line for each variant, with a lowercase prefix for the wrapped
// lower errors. answer and refuse send this text to the page.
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

// Debug spells out the variant's name and fields, quoting strings through common::debug_quote, for
// logs rather than for the page.
struct Debug {
  std::string operator()(const Io& v) const {
    return "Io(Os { code: " + std::to_string(v.error.code()) +
           ", message: " + common::debug_quote(v.error.message()) + " })";
  }
  std::string operator()(const Http& v) const { return "Http(" + v.error.debug() + ")"; }
  std::string operator()(const Json& v) const { return "Json(" + json_debug(v.error) + ")"; }
  std::string operator()(const Zip& v) const { return "Zip(" + common::debug_quote(v.error.text()) + ")"; }
  std::string operator()(const HashMismatch& v) const {
    return "HashMismatch { path: " + common::debug_quote(v.path) +
           ", expected: " + common::debug_quote(v.expected) + ", actual: " + common::debug_quote(v.actual) +
           " }";
  }
  std::string operator()(const SkyrimNotFound&) const { return "SkyrimNotFound"; }
  std::string operator()(const SkseNotFound& v) const {
    return "SkseNotFound(" + common::debug_quote(v.path) + ")";
  }
  std::string operator()(const BadConfig& v) const {
    return "BadConfig(" + common::debug_quote(v.text) + ")";
  }
  std::string operator()(const Other& v) const { return "Other(" + common::debug_quote(v.message) + ")"; }
};

}  // namespace

std::string quoted(std::string_view text) {
  return common::debug_quote(text);
}

// This is a linear scan over the table and the first equal code wins.
std::optional<std::string_view> reason_phrase(std::uint16_t code) {
  for (const auto& r : reasons) {
    if (r.code == code) return r.phrase;
  }
  return std::nullopt;
}

// The suffix is built once for every kind. When no URL was recorded it reads " for url ()".
// Builder and Decode never use it.
std::string HttpError::text() const {
  const std::string for_url = " for url (" + m_url.value_or("") + ")";
  switch (m_kind) {
    case Kind::Builder:
      return "builder error";
    case Kind::Request:
      return "error sending request" + for_url;
    case Kind::Redirect:
      return "error following redirect" + for_url;
    case Kind::Status: {
      // A missing status is treated as 0. Every code below 500 counts as a client error, including
      // 1xx to 3xx. For example, 503 gives "HTTP status server error (503 Service Unavailable) for
      // url (...)".
      const std::uint16_t code = m_status.value_or(0);
      const char* side = code < 500 ? "client" : "server";
      return std::string("HTTP status ") + side + " error (" + status_text(code) + ")" + for_url;
    }
    case Kind::Body:
      return "error reading response body" + for_url;
    case Kind::Timeout:
      return "operation timed out" + for_url;
    case Kind::Decode:
      return "error decoding response body";
    case Kind::TooLarge: {
      constexpr std::uint64_t mib = 1024 * 1024;
      // Whole mebibytes are shown in MiB: 67108864 gives "64 MiB" and 65536 gives "65536 bytes". A
      // cap of 0 divides evenly and gives "0 MiB".
      const std::string cap =
          m_cap % mib == 0 ? std::to_string(m_cap / mib) + " MiB" : std::to_string(m_cap) + " bytes";
      return "response body larger than the cap of " + cap + for_url;
    }
  }
  // This is reached only for a kind outside the enumerators, and it gives empty text.
  return {};
}

// The url and status fields appear only when set, so a Builder error prints just its kind.
std::string HttpError::debug() const {
  std::string out = "HttpError { kind: " + kind_name(m_kind);
  if (m_url) out += ", url: " + common::debug_quote(*m_url);
  if (m_status) out += ", status: " + std::to_string(*m_status);
  return out + " }";
}

// boost::system::result finds this by argument-dependent lookup when value() is taken from an
// error result. The exception carries the text() form.
void throw_exception_from_error(const HttpError& e, const boost::source_location&) {
  throw std::runtime_error(e.text());
}

std::string LauncherError::display() const {
  return std::visit(Display{}, m_variant);
}

// The display text is encoded as one JSON string, so quotes and control characters in it are
// escaped.
std::string LauncherError::to_json() const {
  return common::json::dump(common::json::Ordered(display()));
}

std::string LauncherError::debug() const {
  return std::visit(Debug{}, m_variant);
}

// This is the same boost hook for Result<T>. The thrown message is the display form, not the debug
// form.
void throw_exception_from_error(const LauncherError& e, const boost::source_location&) {
  throw std::runtime_error(e.display());
}

}  // namespace app_lib::error
