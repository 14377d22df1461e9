// Reading and writing of the client manifest and news feed records, and their downloads.
#include "src/manifest.h"

namespace app_lib::manifest {
namespace json = common::json;
namespace {

// All four fields are required; read_manifest_file reads them in this order.
constexpr json::FieldSpec file_fields[] = {
    {.name = "path"}, {.name = "sha256"}, {.name = "size"}, {.name = "url"}};

// files and managed_prefixes may be left out; read_list_or_empty then gives empty lists.
constexpr json::FieldSpec manifest_fields[] = {{.name = "client_version"},
                                               {.name = "released_at"},
                                               {.name = "server_ip"},
                                               {.name = "server_port"},
                                               {.name = "files", .required = false},
                                               {.name = "managed_prefixes", .required = false}};

constexpr json::FieldSpec news_item_fields[] = {
    {.name = "id"}, {.name = "date"}, {.name = "title"}, {.name = "body"}};

// The only field, items, is optional, so an empty object is a valid feed with no items.
constexpr json::FieldSpec news_feed_fields[] = {{.name = "items", .required = false}};

// A list that may be absent (then empty) but not null.
template <class F>
auto read_list_or_empty(const json::Record& rec, std::string_view name, F read)
    -> decltype(rec.field(name, read)) {
  // Only a missing key becomes the empty default; a key that is present goes through rec.field and
  // the reader, which judges a null.
  if (rec.get(name) == nullptr) return typename decltype(rec.field(name, read))::value_type{};
  return rec.field(name, read);
}

}  // namespace

json::Result<ManifestFile> read_manifest_file(const json::Value& v) {
  // A value that fails the record check returns that error before any field is read.
  auto rec = json::Record::open(v, "ManifestFile", file_fields, std::size(file_fields));
  if (!rec) return rec.error();
  auto path = rec->field("path", json::read_string);
  if (!path) return path.error();
  auto sha256 = rec->field("sha256", json::read_string);
  if (!sha256) return sha256.error();
  auto size = rec->field("size", json::read_u64);
  if (!size) return size.error();
  auto url = rec->field("url", json::read_string);
  if (!url) return url.error();
  return ManifestFile{std::move(*path), std::move(*sha256), *size, std::move(*url)};
}

// Fields are read in declaration order and the first failure is returned. With a bad
// client_version and a bad server_port, only client_version is reported.
json::Result<ClientManifest> read_manifest(const json::Value& v) {
  auto rec = json::Record::open(v, "ClientManifest", manifest_fields, 4);
  if (!rec) return rec.error();
  auto client_version = rec->field("client_version", json::read_string);
  if (!client_version) return client_version.error();
  auto released_at = rec->field("released_at", json::read_string);
  if (!released_at) return released_at.error();
  auto server_ip = rec->field("server_ip", json::read_string);
  if (!server_ip) return server_ip.error();
  // The port must fit read_u16, the same reader the ping_server command uses for serverPort.
  auto server_port = rec->field("server_port", json::read_u16);
  if (!server_port) return server_port.error();
  auto files = read_list_or_empty(*rec, "files", read_manifest_files);
  if (!files) return files.error();
  auto prefixes = read_list_or_empty(*rec, "managed_prefixes", json::read_strings);
  if (!prefixes) return prefixes.error();
  return ClientManifest{std::move(*client_version), std::move(*released_at),
                        std::move(*server_ip),      *server_port,
                        std::move(*files),          std::move(*prefixes)};
}

// One bad element fails the whole list, and its error is the one returned.
json::Result<std::vector<ManifestFile>> read_manifest_files(const json::Value& v) {
  return json::read_array(v, "a sequence", read_manifest_file);
}

json::Ordered to_json(const ManifestFile& file) {
  json::Ordered out = json::Ordered::object();
  out["path"] = file.path;
  out["sha256"] = file.sha256;
  out["size"] = file.size;
  out["url"] = file.url;
  return out;
}

// files and managed_prefixes are always written, even when empty, so a manifest written here and
// read back through read_manifest has both lists present.
json::Ordered to_json(const ClientManifest& manifest) {
  json::Ordered files = json::Ordered::array();
  for (const auto& f : manifest.files) files.push_back(to_json(f));
  json::Ordered out = json::Ordered::object();
  out["client_version"] = manifest.client_version;
  out["released_at"] = manifest.released_at;
  out["server_ip"] = manifest.server_ip;
  out["server_port"] = manifest.server_port;
  out["files"] = std::move(files);
  out["managed_prefixes"] = manifest.managed_prefixes;
  return out;
}

std::string pretty(const ClientManifest& manifest) {
  // Two-space indent, non-ASCII text left unescaped, and invalid UTF-8 replaced instead of
  // throwing. installed_manifest::write stores this text.
  return to_json(manifest).dump(2, ' ', false, json::Ordered::error_handler_t::replace);
}

http::HttpResult<ClientManifest> fetch_manifest(std::string_view base_url) {
  // The path is appended to base_url as given, so a base B fetches "B/embervale/manifest.json".
  // The body is limited to common::curl::document_cap_bytes.
  return http::fetch_json(std::string(base_url) + "/embervale/manifest.json", read_manifest,
                          common::curl::document_cap_bytes);
}

json::Result<NewsItem> read_news_item(const json::Value& v) {
  auto rec = json::Record::open(v, "NewsItem", news_item_fields, std::size(news_item_fields));
  if (!rec) return rec.error();
  auto id = rec->field("id", json::read_string);
  if (!id) return id.error();
  auto date = rec->field("date", json::read_string);
  if (!date) return date.error();
  auto title = rec->field("title", json::read_string);
  if (!title) return title.error();
  auto body = rec->field("body", json::read_string);
  if (!body) return body.error();
  return NewsItem{std::move(*id), std::move(*date), std::move(*title), std::move(*body)};
}

json::Result<NewsFeed> read_news_feed(const json::Value& v) {
  auto rec = json::Record::open(v, "NewsFeed", news_feed_fields, 0);
  if (!rec) return rec.error();
  // The lambda adapts read_array to the one-argument reader that read_list_or_empty expects, since
  // no named list reader exists for news items.
  auto items = read_list_or_empty(*rec, "items", [](const json::Value& list) {
    return json::read_array(list, "a sequence", read_news_item);
  });
  if (!items) return items.error();
  return NewsFeed{std::move(*items)};
}

json::Ordered to_json(const NewsFeed& feed) {
  json::Ordered items = json::Ordered::array();
  for (const auto& item : feed.items) {
    json::Ordered out = json::Ordered::object();
    out["id"] = item.id;
    out["date"] = item.date;
    out["title"] = item.title;
    out["body"] = item.body;
    items.push_back(std::move(out));
  }
  json::Ordered out = json::Ordered::object();
  out["items"] = std::move(items);
  return out;
}

http::HttpResult<NewsFeed> fetch_news(std::string_view base_url) {
  auto feed =
      http::fetch_json(std::string(base_url) + "/embervale/news.json", read_news_feed, news_cap_bytes);
  // Trimming happens only on success and keeps the first news_items_shown items in feed order;
  // with news_items_shown + 3 items, the last three are dropped.
  if (feed && feed->items.size() > news_items_shown) feed->items.resize(news_items_shown);
  return feed;
}

shell::Outcome fetch_manifest_command(const shell::AppHandle&, const CommandArgs&) {
  auto manifest = fetch_manifest(http::vendor_base_url());
  // The fetch error's text() is the rejection, not display() as used by the answer helpers in
  // lib.cpp.
  if (!manifest) return shell::Rejected{manifest.error().text()};
  return shell::Resolved{json::dump(to_json(*manifest))};
}

shell::Outcome fetch_news_command(const shell::AppHandle&, const CommandArgs&) {
  auto news = fetch_news(http::vendor_base_url());
  if (!news) return shell::Rejected{news.error().text()};
  // The feed is answered as compact JSON of to_json(NewsFeed), so items is always present, even
  // when empty.
  return shell::Resolved{json::dump(to_json(*news))};
}

}  // namespace app_lib::manifest
