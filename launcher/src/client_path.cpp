// Splitting, checking and comparing paths from downloaded data.
#include "src/client_path.h"

#include "platform/file.h"
#include "platform/known_folders.h"

#include <algorithm>
#include <cctype>

namespace app_lib::client_path {
namespace {

// Implements the header's path rules. pieces splits a text on either separator and keeps the empty
// pieces. split_relative drops empty and "." pieces, rejects rooted texts and any piece that fails
// is_safe_piece. inside joins the surviving pieces under a root. key_of_text and key_of_path join
// pieces with "/" and fold letter case where the platform's file names ignore it; neither function
// checks that a piece is safe.
bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// The loop runs one index past the end so that the last piece is emitted as well. For example,
// "a//b/" gives "a", "", "b", "".
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !is_separator(text[i])) continue;
    out.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Equal in ASCII letter case; `lower_case` is written in lower case.
bool equals_folded(std::string_view text, std::string_view lower_case) {
  return std::equal(text.begin(), text.end(), lower_case.begin(), lower_case.end(),
                    [](char a, char b) { return lower(a) == b; });
}

// Windows opens the device for the name before the first ".", blanks at its end dropped.
bool is_device_name(std::string_view piece) {
  // Only the part before the first "." counts, with trailing blanks removed. So "nul .txt" gives
  // "nul", and "com1.log" gives "com1".
  std::string_view base = piece.substr(0, piece.find('.'));
  while (base.ends_with(' ')) base.remove_suffix(1);
  for (std::string_view device : {"con", "prn", "aux", "nul"}) {
    if (equals_folded(base, device)) return true;
  }
  // A base shorter than four characters cannot be a port name. "com10" has the number "10", which
  // is not a single digit, so it is not a device.
  if (base.size() < 4) return false;
  const std::string_view number = base.substr(3);
  const bool is_port = equals_folded(base.substr(0, 3), "com") || equals_folded(base.substr(0, 3), "lpt");
  // The superscript digits are two-byte UTF-8 sequences, so they are compared as whole strings
  // rather than as a single char.
  const bool is_digit = (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\u00b9" ||
                        number == "\u00b2" || number == "\u00b3";
  return is_port && is_digit;
}

std::string fold(std::string text) {
  if (platform::file::names_ignore_case) {
    std::transform(text.begin(), text.end(), text.begin(), lower);
  }
  return text;
}

}  // namespace

bool is_safe_piece(std::string_view piece) {
  // The view is built with an explicit length of 4 so that it includes the NUL; a plain literal
  // would end before it.
  if (piece.empty() || piece.find_first_of(std::string_view(":/\\\0", 4)) != piece.npos) return false;
  // "." and ".." end in a dot too.
  if (piece.ends_with('.') || piece.ends_with(' ')) return false;
  return !is_device_name(piece) && !platform::file::has_sibling_mark(piece);
}

std::optional<std::vector<std::string>> split_relative(std::string_view text) {
  // A leading separator means the text is rooted, which covers "/x", "\x" and UNC names.
  if (text.empty() || is_separator(text.front())) return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view piece : pieces(text)) {
    // Only empty and "." pieces are skipped. ".." reaches is_safe_piece, which refuses it for its
    // trailing dot.
    if (piece.empty() || piece == ".") continue;
    if (!is_safe_piece(piece)) return std::nullopt;
    out.emplace_back(piece);
  }
  // A text made only of separators and dots, such as "./", leaves no pieces and is refused.
  if (out.empty()) return std::nullopt;
  return out;
}

Result<std::filesystem::path> inside(const std::filesystem::path& root, std::string_view text) {
  auto parts = split_relative(text);
  if (!parts) return error::Other{"unsafe manifest path: " + std::string(text)};
  std::filesystem::path out = root;
  for (const auto& piece : *parts) out /= platform::known_folders::path_from_utf8(piece);
  return out;
}

// Example: "A\\b//./C" gives "A/b/C", which is folded to "a/b/c" where names ignore case. ".."
// pieces are kept as they are.
std::string key_of_text(std::string_view text) {
  std::string out;
  for (std::string_view piece : pieces(text)) {
    if (piece.empty() || piece == ".") continue;
    if (!out.empty()) out += '/';
    out += piece;
  }
  return fold(std::move(out));
}

std::string key_of_path(const std::filesystem::path& relative) {
  std::string out;
  // A trailing separator shows up as an empty element when a path is iterated; the check below
  // skips it.
  for (const auto& piece : relative) {
    const std::string name = platform::known_folders::path_to_utf8(piece);
    if (name.empty() || name == ".") continue;
    if (!out.empty()) out += '/';
    out += name;
  }
  return fold(std::move(out));
}

}  // namespace app_lib::client_path
