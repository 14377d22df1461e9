// LauncherError: the one error type of the launcher's back end, with its three faces: the
// display text the page receives, the JSON form (that text as a JSON string) and the debug form
// for log lines. Lower errors convert into it implicitly and are kept whole.
#pragma once

#include "common/strict_json.h"
#include "platform/os_error.h"

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace app_lib::error {

// A failure of the HTTP client, kept as the client reports it.
class HttpError {
 public:
  enum class Kind {
    Builder,   // no client could be made
    Request,   // no response head: DNS, connect, TLS, connection closed early, bad URL
    Redirect,  // too many redirects
    Status,    // a status from 400 to 599 where the caller checks it
    Body,      // the body broke off after the head
    Timeout,   // the transfer stalled or ran out of time after the head
    Decode,    // the body is not the expected record
    TooLarge,  // the body is longer than the caller's cap
  };

  HttpError() = default;
  [[nodiscard]] static HttpError builder() { return HttpError(Kind::Builder, std::nullopt); }
  [[nodiscard]] static HttpError request(std::string url) { return HttpError(Kind::Request, std::move(url)); }
  [[nodiscard]] static HttpError redirect(std::string url) {
    return HttpError(Kind::Redirect, std::move(url));
  }
  [[nodiscard]] static HttpError status(std::string url, std::uint16_t code) {
    HttpError e(Kind::Status, std::move(url));
    e.m_status = code;
    return e;
  }
  [[nodiscard]] static HttpError body(std::string url) { return HttpError(Kind::Body, std::move(url)); }
  [[nodiscard]] static HttpError timeout(std::string url) { return HttpError(Kind::Timeout, std::move(url)); }
  [[nodiscard]] static HttpError decode() { return HttpError(Kind::Decode, std::nullopt); }
  [[nodiscard]] static HttpError too_large(std::string url, std::uint64_t cap) {
    HttpError e(Kind::TooLarge, std::move(url));
    e.m_cap = cap;
    return e;
  }

  [[nodiscard]] Kind kind() const { return m_kind; }
  [[nodiscard]] const std::optional<std::string>& url() const { return m_url; }
  [[nodiscard]] std::optional<std::uint16_t> status_code() const { return m_status; }
  // "error sending request for url (<url>)", "error decoding response body",
  // "HTTP status client error (404 Not Found) for url (<url>)", "response body larger than the
  // cap of 8 MiB for url (<url>)" and the like.
  [[nodiscard]] std::string text() const;
  // HttpError { kind: Request, url: "https://…" }
  [[nodiscard]] std::string debug() const;

 private:
  HttpError(Kind kind, std::optional<std::string> url) : m_kind(kind), m_url(std::move(url)) {}
  Kind m_kind = Kind::Request;
  std::optional<std::string> m_url;
  std::optional<std::uint16_t> m_status;
  std::uint64_t m_cap = 0;
};

// Makes HttpResult::value() usable; a failed value() is a bug, so it throws.
[[noreturn]] void throw_exception_from_error(const HttpError& e, const boost::source_location& loc);

template <class T>
using HttpResult = boost::system::result<T, HttpError>;

// A text in the debug notation of log lines: between double quotes, with quotes, backslashes and
// control characters escaped.
[[nodiscard]] std::string quoted(std::string_view text);

// The standard reason phrase of an HTTP status code ("Not Found"), or nullopt for a code
// without one.
[[nodiscard]] std::optional<std::string_view> reason_phrase(std::uint16_t code);

// A failure of the ZIP reader, as its text.
class ZipError {
 public:
  ZipError() = default;
  explicit ZipError(std::string text) : m_text(std::move(text)) {}
  [[nodiscard]] const std::string& text() const { return m_text; }

 private:
  std::string m_text;
};

// The variants, in their fixed order.
struct Io {
  platform::OsError error;
};
struct Http {
  HttpError error;
};
struct Json {
  common::json::Error error;
};
struct Zip {
  ZipError error;
};
struct HashMismatch {
  std::string path;
  std::string expected;
  std::string actual;
};
struct SkyrimNotFound {};
struct SkseNotFound {
  std::string path;
};
struct BadConfig {
  std::string text;
};
struct Other {
  std::string message;
};

class LauncherError {
 public:
  using Variant =
      std::variant<Io, Http, Json, Zip, HashMismatch, SkyrimNotFound, SkseNotFound, BadConfig, Other>;

  LauncherError() : m_variant(Other{}) {}
  // Implicit, so that a lower error returns as a LauncherError where it leaves a function.
  LauncherError(platform::OsError e) : m_variant(Io{std::move(e)}) {}
  LauncherError(HttpError e) : m_variant(Http{std::move(e)}) {}
  LauncherError(common::json::Error e) : m_variant(Json{std::move(e)}) {}
  LauncherError(ZipError e) : m_variant(Zip{std::move(e)}) {}
  LauncherError(HashMismatch v) : m_variant(std::move(v)) {}
  LauncherError(SkyrimNotFound v) : m_variant(v) {}
  LauncherError(SkseNotFound v) : m_variant(std::move(v)) {}
  LauncherError(BadConfig v) : m_variant(std::move(v)) {}
  LauncherError(Other v) : m_variant(std::move(v)) {}

  [[nodiscard]] const Variant& variant() const { return m_variant; }

  // What the page sees, e.g. "io: No such file or directory (os error 2)".
  [[nodiscard]] std::string display() const;
  // The display text as a JSON string: the only serialised form.
  [[nodiscard]] std::string to_json() const;
  // For log lines: SkyrimNotFound, Other("…"), HashMismatch { path: "…", … }, Io(Os { … }).
  [[nodiscard]] std::string debug() const;

 private:
  Variant m_variant;
};

// Makes Result::value() usable; a failed value() is a bug, so it throws.
[[noreturn]] void throw_exception_from_error(const LauncherError& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, LauncherError>;

}  // namespace app_lib::error

namespace app_lib {
// Every module of the launcher returns this one error type.
using error::LauncherError;
template <class T>
using Result = error::Result<T>;
}  // namespace app_lib
