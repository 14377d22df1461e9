// Splitting, checking and comparing paths from downloaded data.
#include "src/client_path.h"

#include "platform/file.h"
#include "platform/known_folders.h"

#include <algorithm>
#include <cctype>

namespace app_lib::client_path {
namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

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

std::string fold(std::string text) {
  if (platform::file::names_ignore_case) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  return text;
}

}  // namespace

std::optional<std::vector<std::string>> split_relative(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view piece : pieces(text)) {
    if (piece.empty() || piece == "." || piece == ".." ||
        piece.find_first_of(std::string_view(":\0", 2)) != piece.npos) {
      return std::nullopt;
    }
    out.emplace_back(piece);
  }
  return out;
}

Result<std::filesystem::path> inside(const std::filesystem::path& root, std::string_view text) {
  auto parts = split_relative(text);
  if (!parts) return error::Other{"unsafe manifest path: " + std::string(text)};
  std::filesystem::path out = root;
  for (const auto& piece : *parts) out /= platform::known_folders::path_from_utf8(piece);
  return out;
}

bool is_temporary_name(std::string_view text) {
  constexpr std::string_view suffix = ".part";
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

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
  for (const auto& piece : relative) {
    const std::string name = platform::known_folders::path_to_utf8(piece);
    if (name.empty() || name == ".") continue;
    if (!out.empty()) out += '/';
    out += name;
  }
  return fold(std::move(out));
}

}  // namespace app_lib::client_path
