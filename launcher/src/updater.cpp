// The update check and the apply with its parallel, streamed and verified downloads.
#include "src/updater.h"

#include "src/client_path.h"
#include "src/file_sink.h"
#include "src/folder_lock.h"
#include "src/hash.h"
#include "src/http.h"
#include "src/installed_manifest.h"
#include "src/partial_file.h"
#include "src/prune.h"

#include "common/log.h"
#include "platform/file.h"
#include "platform/known_folders.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace app_lib::updater {
namespace json = common::json;
namespace fs = std::filesystem;
using platform::known_folders::path_from_utf8;

namespace {

constexpr json::FieldSpec plan_fields[] = {
    {.name = "manifest"}, {.name = "to_download"}, {.name = "up_to_date"}, {.name = "total_bytes"}};

constexpr unsigned max_hash_threads = 4;
// Downloads of one apply running at once.
constexpr std::size_t parallel_downloads = 6;
// Received bytes between two progress events within files (each completed file has one too).
constexpr std::uint64_t progress_step_bytes = 256 * 1024;

std::shared_ptr<spdlog::logger> logger() {
  return common::log::get("app_lib::updater");
}

// Every manifest path as a path inside `install`, or the first unsafe one's error.
Result<std::vector<fs::path>> local_paths(const fs::path& install,
                                          const std::vector<manifest::ManifestFile>& files) {
  std::vector<fs::path> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    auto p = client_path::inside(install, f.path);
    if (!p) return p.error();
    out.push_back(std::move(*p));
  }
  return out;
}

// The manifest a plan is made from. Its sizes must add up within 64 bits, so that no plan's
// total_bytes wraps.
Result<manifest::ClientManifest> fetch(std::string_view base_url) {
  auto m = manifest::fetch_manifest(base_url);
  if (!m) return m.error();
  std::uint64_t total = 0;
  for (const auto& f : m->files) {
    if (f.size > std::numeric_limits<std::uint64_t>::max() - total) {
      return error::Other{"manifest file sizes add up to more than " +
                          std::to_string(std::numeric_limits<std::uint64_t>::max()) + " bytes"};
    }
    total += f.size;
  }
  return std::move(*m);
}

bool is_current(const fs::path& local, const std::string& expected) {
  std::error_code ec;
  (void)fs::status(local, ec);
  if (ec) return false;
  auto digest = hash::sha256_file(local);
  return digest && *digest == expected;
}

// Whether each file is current, hashed by up to four threads ahead of the caller; at(i) waits
// for entry i only, so the caller can report progress in order while the threads work.
class ParallelCheck {
 public:
  ParallelCheck(const std::vector<fs::path>& paths, const std::vector<manifest::ManifestFile>& files)
      : m_paths(paths), m_files(files), m_state(new std::atomic<std::uint8_t>[files.size()]()) {
    const unsigned threads =
        std::min<unsigned>({max_hash_threads, std::max(1u, std::thread::hardware_concurrency()),
                            static_cast<unsigned>(files.size())});
    for (unsigned t = 0; t < threads; ++t) m_threads.emplace_back([this] { work(); });
  }

  [[nodiscard]] bool at(std::size_t i) {
    m_state[i].wait(pending);
    return m_state[i].load() == current;
  }

 private:
  static constexpr std::uint8_t pending = 0, current = 1, differs = 2;

  void work() {
    for (std::size_t i = m_next++; i < m_files.size(); i = m_next++) {
      m_state[i].store(is_current(m_paths[i], m_files[i].sha256) ? current : differs);
      m_state[i].notify_all();
    }
  }

  const std::vector<fs::path>& m_paths;
  const std::vector<manifest::ManifestFile>& m_files;
  std::unique_ptr<std::atomic<std::uint8_t>[]> m_state;
  std::atomic<std::size_t> m_next = 0;
  std::vector<std::jthread> m_threads;  // last: joined before the rest goes
};

struct Entry {
  const manifest::ManifestFile* file;
  fs::path target;
  std::string url;
};

// Checks every entry before anything is written: a path inside the game folder that is no
// temporary sibling's name, and a download address as resolve_url reads it (a relative url stays
// on the vendor host; an absolute one may name any host, so the size and the SHA-256 digest, not
// the host, guard what is put in place). A path listed again (to the letter, or as the file
// system names it: doubled separators, letter case where names ignore it) is one file, whose
// last listing takes the place of the first, as applying the listings one after the other would
// leave it.
Result<std::vector<Entry>> plan_entries(const fs::path& install, const UpdatePlan& plan,
                                        std::string_view base_url) {
  std::vector<Entry> out;
  std::map<std::string, std::size_t> index_of_key;
  for (const auto& f : plan.to_download) {
    auto target = client_path::inside(install, f.path);
    if (!target) return target.error();
    auto url = http::resolve_url(base_url, f.url);
    if (!url) return url.error();
    Entry entry{&f, std::move(*target), std::move(*url)};
    if (auto [at, fresh] = index_of_key.try_emplace(client_path::key_of_text(f.path), out.size()); !fresh) {
      out[at->second] = std::move(entry);
    } else {
      out.push_back(std::move(entry));
    }
  }
  return out;
}

void emit(const shell::AppHandle& app, std::string_view event, const json::Ordered& payload) {
  app.emit(event, json::dump(payload));
}

}  // namespace

json::Result<UpdatePlan> read_plan(const json::Value& v) {
  auto rec = json::Record::open(v, "UpdatePlan", plan_fields, std::size(plan_fields));
  if (!rec) return rec.error();
  auto m = rec->field("manifest", manifest::read_manifest);
  if (!m) return m.error();
  auto to_download = rec->field("to_download", manifest::read_manifest_files);
  if (!to_download) return to_download.error();
  auto up_to_date = rec->field("up_to_date", json::read_u64);
  if (!up_to_date) return up_to_date.error();
  auto total_bytes = rec->field("total_bytes", json::read_u64);
  if (!total_bytes) return total_bytes.error();
  return UpdatePlan{std::move(*m), std::move(*to_download), *up_to_date, *total_bytes};
}

json::Ordered to_json(const UpdatePlan& plan) {
  json::Ordered files = json::Ordered::array();
  for (const auto& f : plan.to_download) files.push_back(manifest::to_json(f));
  json::Ordered out = json::Ordered::object();
  out["manifest"] = manifest::to_json(plan.manifest);
  out["to_download"] = std::move(files);
  out["up_to_date"] = plan.up_to_date;
  out["total_bytes"] = plan.total_bytes;
  return out;
}

json::Ordered to_json(const CheckProgress& progress) {
  json::Ordered out = json::Ordered::object();
  out["current_file"] = progress.current_file;
  out["files_done"] = progress.files_done;
  out["files_total"] = progress.files_total;
  return out;
}

json::Ordered to_json(const UpdateProgress& progress) {
  json::Ordered out = json::Ordered::object();
  out["current_file"] = progress.current_file;
  out["bytes_done"] = progress.bytes_done;
  out["bytes_total"] = progress.bytes_total;
  out["files_done"] = progress.files_done;
  out["files_total"] = progress.files_total;
  return out;
}

Result<UpdatePlan> check_updates(const shell::AppHandle& app, const fs::path& install,
                                 std::string_view base_url) {
  auto m = fetch(base_url);
  if (!m) return m.error();
  auto paths = local_paths(install, m->files);
  if (!paths) return paths.error();

  UpdatePlan plan;
  const std::size_t n = m->files.size();
  {
    ParallelCheck check(*paths, m->files);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& f = m->files[i];
      if (i % 4 == 0 || i == n - 1) emit(app, check_progress_event, to_json(CheckProgress{f.path, i, n}));
      if (check.at(i)) {
        ++plan.up_to_date;
      } else {
        plan.to_download.push_back(f);
        plan.total_bytes += f.size;
      }
    }
  }
  emit(app, check_progress_event, to_json(CheckProgress{"", n, n}));
  plan.manifest = std::move(*m);
  return plan;
}

Result<UpdatePlan> full_plan(std::string_view base_url) {
  auto m = fetch(base_url);
  if (!m) return m.error();
  auto paths = local_paths(fs::path(), m->files);
  if (!paths) return paths.error();
  UpdatePlan plan;
  plan.to_download = m->files;
  for (const auto& f : plan.to_download) plan.total_bytes += f.size;
  plan.manifest = std::move(*m);
  return plan;
}

Result<void> apply_plan(const shell::AppHandle& app, const fs::path& install, const UpdatePlan& plan,
                        std::string_view base_url) {
  auto entries = plan_entries(install, plan, base_url);
  if (!entries) return entries.error();
  const auto lock_of_folder = folder_lock::of(install);
  std::lock_guard lock(*lock_of_folder);
  std::set<fs::path> folders;
  for (const auto& e : *entries) folders.insert(e.target.parent_path());
  folders.insert(installed_manifest::path(install).parent_path());
  for (const auto& folder : folders) partial_file::remove_abandoned(folder);

  // Every callback below runs on this thread, so the events form one ordered stream.
  const std::uint64_t n = entries->size();
  UpdateProgress progress{"", 0, plan.total_bytes, 0, n};
  std::uint64_t reported_bytes = 0;
  auto report = [&] {
    reported_bytes = progress.bytes_done;
    emit(app, update_progress_event, to_json(progress));
  };
  std::vector<std::unique_ptr<file_sink::FileSink>> sinks(n);  // the running downloads' partial files
  auto start = [&](std::size_t i) -> Result<http::Job> {
    const Entry& e = (*entries)[i];
    std::error_code ec;
    if (e.target.has_parent_path()) fs::create_directories(e.target.parent_path(), ec);
    if (ec) return platform::OsError(ec);
    // Client files are not flushed before they replace the old ones: after a power cut the next
    // check hashes them again and downloads whatever came out broken.
    const manifest::ManifestFile& f = *e.file;
    sinks[i] = std::make_unique<file_sink::FileSink>(
        e.target, partial_file::Expected{.name = f.path, .size = f.size, .sha256 = f.sha256},
        partial_file::Flush::No, [&](std::size_t bytes) {
          progress.bytes_done += bytes;
          if (progress.bytes_done - reported_bytes >= progress_step_bytes) report();
        });
    return http::Job{e.url, sinks[i].get()};
  };
  auto done = [&](std::size_t i) -> Result<void> {
    auto part = sinks[i]->verified();
    sinks[i].reset();
    if (!part) return part.error();
    if (auto placed = part->commit_unchecked(); !placed) return placed.error();
    ++progress.files_done;
    progress.current_file = (*entries)[i].file->path;
    report();
    return {};
  };
  if (n > 0) report();
  auto downloaded = http::download_all({}, n, parallel_downloads, start, done);
  if (!downloaded) return downloaded.error();

  if (const std::uint64_t pruned = prune::orphans(install, plan.manifest); pruned > 0) {
    logger()->info("pruned {} orphan file(s) under managed prefixes", pruned);
  }
  emit(app, update_progress_event, to_json(UpdateProgress{"done", plan.total_bytes, plan.total_bytes, n, n}));
  return installed_manifest::write(install, plan.manifest);
}

shell::Outcome check_updates_command(const shell::AppHandle& app, const CommandArgs& args) {
  auto install_path = args.required("installPath", read_path_text);
  if (!install_path) return refuse(install_path.error());
  return answer(check_updates(app, path_from_utf8(*install_path), http::vendor_base_url()));
}

shell::Outcome force_check_updates_command(const shell::AppHandle&, const CommandArgs& args) {
  auto install_path = args.required("installPath", read_path_text);
  if (!install_path) return refuse(install_path.error());
  return answer(full_plan(http::vendor_base_url()));
}

shell::Outcome apply_updates_command(const shell::AppHandle& app, const CommandArgs& args) {
  auto install_path = args.required("installPath", read_path_text);
  if (!install_path) return refuse(install_path.error());
  auto plan = args.required("plan", read_plan);
  if (!plan) return refuse(plan.error());
  return answer(apply_plan(app, path_from_utf8(*install_path), *plan, http::vendor_base_url()));
}

}  // namespace app_lib::updater
