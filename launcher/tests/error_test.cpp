#include "src/error.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace app_lib::error;

TEST(LauncherError, DisplayJsonAndDebugForms) {
  struct Case {
    std::string_view name;
    LauncherError error;
    std::string display, json, debug;
  };
  const Case cases[] = {
      {"io from ENOENT", platform::OsError(ENOENT), "io: No such file or directory (os error 2)",
       R"j("io: No such file or directory (os error 2)")j",
       R"(Io(Os { code: 2, message: "No such file or directory" }))"},
      {"http request", HttpError::request("https://cdn.example.invalid/embervale/news.json"),
       "http: error sending request for url (https://cdn.example.invalid/embervale/news.json)",
       R"j("http: error sending request for url (https://cdn.example.invalid/embervale/news.json)")j",
       R"(Http(HttpError { kind: Request, url: "https://cdn.example.invalid/embervale/news.json" }))"},
      {"http decode", HttpError::decode(), "http: error decoding response body",
       R"("http: error decoding response body")", "Http(HttpError { kind: Decode })"},
      {"http status", HttpError::status("http://h/x", 404),
       "http: HTTP status client error (404 Not Found) for url (http://h/x)",
       R"j("http: HTTP status client error (404 Not Found) for url (http://h/x)")j",
       R"(Http(HttpError { kind: Status, url: "http://h/x", status: 404 }))"},
      {"http status without a phrase", HttpError::status("http://h/x", 599),
       "http: HTTP status server error (599) for url (http://h/x)",
       R"j("http: HTTP status server error (599) for url (http://h/x)")j",
       R"(Http(HttpError { kind: Status, url: "http://h/x", status: 599 }))"},
      {"http body", HttpError::body("http://h/x"), "http: error reading response body for url (http://h/x)",
       R"j("http: error reading response body for url (http://h/x)")j",
       R"(Http(HttpError { kind: Body, url: "http://h/x" }))"},
      {"http builder", HttpError::builder(), "http: builder error", R"("http: builder error")",
       "Http(HttpError { kind: Builder })"},
      {"json", common::json::Error{"files[0]", "missing field `sha256`", common::json::Position{1, 40}},
       "json: files[0]: missing field `sha256` at line 1 column 40",
       R"("json: files[0]: missing field `sha256` at line 1 column 40")",
       R"(Json(Error { path: "files[0]", message: "missing field `sha256`", line: 1, column: 40 }))"},
      {"zip", ZipError("invalid Zip archive: could not find central directory end"),
       "zip: invalid Zip archive: could not find central directory end",
       R"("zip: invalid Zip archive: could not find central directory end")",
       R"(Zip("invalid Zip archive: could not find central directory end"))"},
      {"hash mismatch", HashMismatch{"C:\\Games\\My Skyrim\\Data\\a b:c.dll", "ab12", "cd34"},
       "hash mismatch on C:\\Games\\My Skyrim\\Data\\a b:c.dll: expected ab12, got cd34",
       R"("hash mismatch on C:\\Games\\My Skyrim\\Data\\a b:c.dll: expected ab12, got cd34")",
       R"(HashMismatch { path: "C:\\Games\\My Skyrim\\Data\\a b:c.dll", expected: "ab12", actual: "cd34" })"},
      {"skyrim not found", SkyrimNotFound{},
       "skyrim not detected \xE2\x80\x94 install Skyrim Special Edition via Steam first",
       "\"skyrim not detected \xE2\x80\x94 install Skyrim Special Edition via Steam first\"",
       "SkyrimNotFound"},
      {"skse not found", SkseNotFound{"C:\\x\\skse64_loader.exe"},
       "skse64 not detected at C:\\x\\skse64_loader.exe",
       R"("skse64 not detected at C:\\x\\skse64_loader.exe")", R"(SkseNotFound("C:\\x\\skse64_loader.exe"))"},
      {"bad config", BadConfig{"port"}, "setting invalid: port", R"("setting invalid: port")",
       R"(BadConfig("port"))"},
      {"other", Other{"x"}, "x", R"("x")", R"(Other("x"))"},
      {"other empty", Other{""}, "", R"("")", R"(Other(""))"},
      {"other escapes", Other{"no se pudo agregar exclusión \"Defender\"\n\t\x01"},
       "no se pudo agregar exclusión \"Defender\"\n\t\x01",
       R"("no se pudo agregar exclusión \"Defender\"\n\t\u0001")",
       R"(Other("no se pudo agregar exclusión \"Defender\"\n\t\u{1}"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.to_json(), c.json);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(LauncherError, LowerErrorsConvertWhereTheyLeaveAFunction) {
  auto open_missing = []() -> app_lib::Result<std::string> { return platform::OsError(ENOENT); };
  auto fine = []() -> app_lib::Result<std::string> { return std::string("value"); };
  auto r = open_missing();
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<Io>(r.error().variant()));
  EXPECT_EQ(fine().value(), "value");
  EXPECT_THROW((void)open_missing().value(), std::runtime_error);
}
