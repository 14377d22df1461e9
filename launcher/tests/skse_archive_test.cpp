// The SKSE archive's extraction from archives built byte by byte: every method, hostile names,
// damaged content, bombs, and what a refused archive leaves of an older install.
#include "src/skse_archive.h"

#include "folder_files.h"
#include "test_app.h"
#include "zip_fixture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <map>
#include <set>

using namespace app_lib;
using app_lib::testing::build_zip;
using app_lib::testing::files_under;
using app_lib::testing::listing;
using app_lib::testing::read_file;
using app_lib::testing::sample_content;
using app_lib::testing::TempDir;
using app_lib::testing::write;
using app_lib::testing::ZipEntry;
using app_lib::testing::ZipMethod;
namespace fs = std::filesystem;

namespace {

template <class T>
std::string failure(const Result<T>& r) {
  return r ? "ok" : r.error().display();
}

// Extracts `zip`, written to a file of its own outside `dest`.
std::string extract(const std::string& zip, const fs::path& dest) {
  TempDir dir("skse-archive");
  const fs::path archive = dir.path() / "skse.zip";
  write(archive, zip);
  return failure(skse_archive::extract_zip_into(archive, dest));
}

// Every file under `root` with its content.
std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& name : files_under(root)) out[name] = read_file(root / name);
  return out;
}

}  // namespace

TEST(SkseArchive, EveryMethodExtractsByteForByte) {
  const std::string loader = sample_content(300 * 1024, 1);
  const std::string plugin = sample_content(70 * 1024 + 3, 2);
  for (const auto method : {ZipMethod::Store, ZipMethod::Deflate, ZipMethod::Bzip2, ZipMethod::Lzma,
                            ZipMethod::Xz, ZipMethod::Zstd}) {
    SCOPED_TRACE(static_cast<int>(method));
    TempDir game("skse");
    const std::string zip = build_zip({{"skse64_loader.exe", loader, method},
                                       {"Data/SKSE/Plugins/", "", ZipMethod::Store},
                                       {"Data/SKSE/Plugins/embervale.dll", plugin, method},
                                       {"empty.txt", "", ZipMethod::Store}});
    ASSERT_EQ(extract(zip, game.path()), "ok");
    EXPECT_EQ(read_file(game.path() / "skse64_loader.exe"), loader);
    EXPECT_EQ(read_file(game.path() / "Data/SKSE/Plugins/embervale.dll"), plugin);
    EXPECT_EQ(files_under(game.path()),
              (std::set<std::string>{"skse64_loader.exe", "Data/SKSE/Plugins/embervale.dll", "empty.txt"}));
  }
}

TEST(SkseArchive, HostileNamesWriteNothingOutsideTheGameFolder) {
  TempDir sandbox("skse-sandbox");
  const fs::path game = sandbox.path() / "a" / "b" / "game";
  fs::create_directories(game);
  const char* hostile[] = {
      "../evil1",
      "..\\evil2",
      "/tmp/evil3",
      "\\evil4",
      "C:evil5",
      "C:\\evil6",
      "c:/evil7",
      "a/../../evil8",
      "x/y/../../../evil9",
      "ok/..\\..\\evil10",
      "loader.exe:stream",
      "a/./../../evil11",
      "..",
      "../",
      "\\\\server\\share\\evil12",
      // Names Windows reads as another file or as a device.
      "skse64_loader.exe.",
      "skse64_loader.exe ",
      "Data./x.pex",
      "Data/NUL.txt",
      "com1",
      "Data/Lpt3/x.dll",
      // Names of the launcher's temporary files, which its sweep would remove or put back.
      "skse64_loader.exe.embervale-7-0.replaced",
      "Data/SKSE/Plugins/embervale.dll.EMBERVALE-7-1.part",
  };
  std::vector<ZipEntry> entries;
  for (const char* name : hostile) entries.push_back({name, "bad"});
  entries.push_back({"good.txt", "1"});
  entries.push_back({"a/../inside.txt", "2"});
  entries.push_back({"./dot/./x.txt", "3"});
  entries.push_back({"back\\slash\\y.txt", "4"});
  constexpr char nul_name[] = "nul\0/../../../../evil13";  // read as "nul": the device
  entries.push_back({std::string(nul_name, sizeof nul_name - 1), "5"});
  constexpr char cut_name[] = "cut\0/../../../../evil14";
  entries.push_back({std::string(cut_name, sizeof cut_name - 1), "6"});
  ASSERT_EQ(extract(build_zip(entries), game), "ok");

  // Separators are split on both platforms; a name cut at its NUL stays inside.
  EXPECT_EQ(files_under(sandbox.path()),
            (std::set<std::string>{"a/b/game/good.txt", "a/b/game/inside.txt", "a/b/game/dot/x.txt",
                                   "a/b/game/back/slash/y.txt", "a/b/game/cut"}));
  EXPECT_FALSE(fs::exists("/tmp/evil3"));
}

TEST(SkseArchive, FailuresGiveTheirKindAndLeaveNothing) {
  const std::string loader = sample_content(200 * 1024, 3);
  std::string flipped = build_zip({{"first.txt", "not kept"}, {"skse64_loader.exe", loader}});
  flipped[flipped.find("skse64_loader.exe") + 17 + 5000] ^= 0x55;  // inside the deflate stream
  std::string bad_crc = build_zip({{"skse64_loader.exe", loader, ZipMethod::Store}});
  bad_crc[bad_crc.find("skse64_loader.exe") + 17 + 100] ^= 0x01;

  struct Case {
    std::string name;
    std::string bytes;
    std::string prefix;
  };
  const Case cases[] = {
      {"random bytes", sample_content(4096, 9), "zip: "},
      {"truncated", build_zip({{"skse64_loader.exe", loader}}).substr(0, 3000), "zip: "},
      {"deflate64 is not read", app_lib::testing::build_zip_raw_method("skse64_loader.exe", "xxxx", 9),
       "zip: "},
      {"corrupt stream", flipped, "io: "},
      {"checksum", bad_crc, "io: "},
      {"empty archive", build_zip({}), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir game("skse-fail");
    const std::string text = extract(c.bytes, game.path());
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
    EXPECT_TRUE(fs::is_empty(game.path()));
  }
}

// Zeros compress about a thousand times: archives a release never resembles, refused once they
// pass 64 MiB, with no partial file and nothing of the entries before the one that crossed the cap.
TEST(SkseArchive, BombsAreRefusedAtTheCap) {
  constexpr std::size_t mib = 1 << 20;
  std::vector<ZipEntry> many;
  for (int i = 0; i < 10; ++i)
    many.push_back({"Data/f" + std::to_string(i) + ".bin", std::string(8 * mib, '\0')});
  struct Case {
    std::string name;
    std::string zip;
  };
  const Case cases[] = {
      {"one entry", build_zip({{"skse64_loader.exe", std::string(80 * mib, '\0')}})},
      {"the sum of many", build_zip(many)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir game("skse-bomb");
    const std::string text = extract(c.zip, game.path());
    EXPECT_EQ(text,
              "zip: archive expands past 100 times its size of " + std::to_string(c.zip.size()) + " bytes");
    EXPECT_TRUE(fs::is_empty(game.path()));
  }
}

// An archive refused at its last entry, over an older install: the old files keep their bytes, no
// new file, folder or partial file appears.
TEST(SkseArchive, ARefusedArchiveLeavesAnOlderInstallAsItWas) {
  constexpr std::size_t mib = 1 << 20;
  const std::vector<ZipEntry> release = {
      {"skse64_loader.exe", "new loader"},
      {"skse64_1_6_1170.dll", sample_content(100 * 1024, 4)},
      {"Data/Scripts/", ""},
      {"Data/Scripts/Actor.pex", "new actor"},
      {"Data/SKSE/Plugins/new.dll", "new plugin"},
      {"src/skse64/", ""},
  };
  const auto with_last = [&](ZipEntry last) {
    auto entries = release;
    entries.push_back(std::move(last));
    return entries;
  };
  std::string bad_crc = build_zip(with_last({"readme.txt", sample_content(4096, 5), ZipMethod::Store}));
  bad_crc[bad_crc.find("readme.txt") + 10 + 100] ^= 0x01;  // inside the stored content
  // Deflate64 (9), which the reader lacks, written in the local header and the central directory.
  std::string unsupported = build_zip(with_last({"readme.txt", "xxxx", ZipMethod::Store}));
  unsupported[unsupported.find("readme.txt") - 30 + 8] = 9;
  unsupported[unsupported.rfind("readme.txt") - 46 + 10] = 9;

  struct Case {
    std::string name;
    std::string zip;
    std::string prefix;
  };
  const Case cases[] = {
      {"a bomb last", build_zip(with_last({"Data/pad.bin", std::string(80 * mib, '\0')})),
       "zip: archive expands past 100 times its size"},
      {"a checksum that fails last", bad_crc, "io: ZIP bad CRC"},
      {"an unsupported method last", unsupported, "zip: Unsupported ZIP compression method"},
      {"a folder where a file is", build_zip(with_last({"skse64_loader.exe/x.dll", "x"})),
       "io: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("skse-older");
    const fs::path game = root.path() / "game";
    write(game / "SkyrimSE.exe", "game");
    write(game / "skse64_loader.exe", "old loader");
    write(game / "skse64_1_6_640.dll", "old dll");
    write(game / "Data/Scripts/Actor.pex", "old actor");
    fs::create_directories(game / "Data/SKSE");
    const auto before = listing(game);
    const auto old_contents = contents(game);

    const std::string text = extract(c.zip, game);
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
    EXPECT_EQ(listing(game), before);
    EXPECT_EQ(contents(game), old_contents);
  }
}

TEST(SkseArchive, EncryptedArchiveIsAZipError) {
  TempDir work("skse-enc");
  write(work.path() / "in" / "skse64_loader.exe", "secret loader");
  const std::string command =
      "cd '" + (work.path() / "in").string() + "' && zip -q -P pw ../enc.zip skse64_loader.exe";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const fs::path game = work.path() / "game";
  fs::create_directories(game);
  const std::string text = failure(skse_archive::extract_zip_into(work.path() / "enc.zip", game));
  EXPECT_TRUE(text.starts_with("zip: ")) << text;
  EXPECT_TRUE(fs::is_empty(game));
}

TEST(SkseArchive, LayoutOverwritesAndKeeps) {
  TempDir game("skse-layout");
  write(game.path() / "skse64_loader.exe", "old loader");
  write(game.path() / "Data/other.esp", "kept");
  const std::string zip = build_zip({
      {"Data/SKSE/Plugins/a.dll", "a"},  // before its folder entry
      {"Data/SKSE/", ""},
      {"Data/SKSE/Plugins/", ""},
      {"Data/SKSE/Empty/", ""},
      {"skse64_loader.exe", "new loader"},
      {"skse_1_6/skse64_loader.exe", "in a top folder"},
      {"link.exe", "/etc/passwd", ZipMethod::Store, true},
      {"twice.txt", "first"},
      {"twice.txt", "second"},
  });
  ASSERT_EQ(extract(zip, game.path()), "ok");
  EXPECT_EQ(read_file(game.path() / "skse64_loader.exe"), "new loader");
  EXPECT_EQ(read_file(game.path() / "Data/other.esp"), "kept");
  EXPECT_EQ(read_file(game.path() / "skse_1_6/skse64_loader.exe"), "in a top folder");
  EXPECT_EQ(read_file(game.path() / "twice.txt"), "second");
  EXPECT_TRUE(fs::is_directory(game.path() / "Data/SKSE/Empty"));
  // A link entry is a plain file holding its target's name.
  EXPECT_FALSE(fs::is_symlink(game.path() / "link.exe"));
  EXPECT_EQ(read_file(game.path() / "link.exe"), "/etc/passwd");
  EXPECT_EQ(files_under(game.path()).size(), 6u);
}

// A target that is a folder refuses the archive before any file is put in place.
TEST(SkseArchive, ATargetThatIsAFolderRefusesTheWholeArchive) {
  TempDir game("skse-busy");
  fs::create_directories(game.path() / "skse64_loader.exe" / "in use");
  const std::string zip = build_zip({{"first.txt", "1"}, {"skse64_loader.exe", "x"}, {"last.txt", "2"}});
  const std::string text = extract(zip, game.path());
  EXPECT_EQ(text, "io: Is a directory (os error 21)");
  EXPECT_EQ(listing(game.path()),
            (std::vector<std::string>{"skse64_loader.exe/", "skse64_loader.exe/in use/"}));
}

// Entries are staged closed: an archive of more entries than the process may hold files open
// extracts whole.
TEST(SkseArchive, ManyEntriesHoldNoFileOpenEach) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 300; ++i) entries.push_back({"src/f" + std::to_string(i) + ".h", std::to_string(i)});
  const std::string zip = build_zip(entries);
  TempDir game("skse-many");
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::string text = extract(zip, game.path());
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(text, "ok");
  EXPECT_EQ(files_under(game.path()).size(), 300u);
}
