/*
 * Tests the shared-memory layer: how block names become per-user POSIX names, how blocks are
 * created, sized and reopened, and how views refuse reads and writes that fall outside the view or
 * past a block another program has shrunk. They also cover refusing blocks owned by another user,
 * detecting a name that was unlinked or replaced, and releasing views on move. Helpers open
 * objects directly with shm_open to act as another program, and count this process's open
 * descriptors through /proc/self/fd. Each case holds its own ShmName, so cases never share a
 * block.
 */
#include "platform/shm.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>

namespace shm = platform::shm;

namespace {

// A block name of this test alone, removed again at the end.
class ShmName {
 public:
  ShmName() {
    // The pid keeps names of test processes running side by side apart, and the counter keeps
    // names within one process apart.
    static std::atomic<int> counter{0};
    m_name = "Local\\ShmTest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // Clears a block left over from an earlier run that had the same pid.
    shm::remove(m_name);
  }
  ShmName(const ShmName&) = delete;
  ShmName& operator=(const ShmName&) = delete;
  ~ShmName() { shm::remove(m_name); }
  [[nodiscard]] const std::string& name() const { return m_name; }
  // The POSIX name, for the raw shm_open calls below that stand in for another program.
  [[nodiscard]] std::string system() const { return shm::system_name(m_name); }

 private:
  std::string m_name;
};

// Creates the object directly, as another program would.
void create_object(const std::string& system_name, off_t size) {
  // Without O_EXCL this also opens a block that already exists, and ftruncate then resizes it.
  const int fd = ::shm_open(system_name.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

struct stat stat_of(const std::string& system_name) {
  struct stat st {};
  const int fd = ::shm_open(system_name.c_str(), O_RDONLY, 0);
  EXPECT_GE(fd, 0);
  // On a failed open the zeroed stat is returned, and the EXPECT above has already marked the case
  // failed.
  if (fd >= 0) {
    ::fstat(fd, &st);
    ::close(fd);
  }
  return st;
}

// How many views of the object this process holds open.
int views_of(const std::string& system_name) {
  int n = 0;
  // Each entry is a symlink to what the descriptor holds. A block shows as /dev/shm followed by
  // its system name, for example "/dev/shm/MumbleLink.1000". A link that cannot be read gives an
  // empty path and is not counted.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == "/dev/shm" + system_name) ++n;
  }
  return n;
}

std::span<const std::byte> bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

std::string read_text(const shm::Mapping& view, std::size_t offset, std::size_t size) {
  std::string out(size, '\0');
  // value() throws when the read is refused, which fails the calling case.
  view.read(offset, std::as_writable_bytes(std::span(out.data(), out.size()))).value();
  return out;
}

}  // namespace

TEST(ShmNames, MapToPerUserPosixNames) {
  const std::string uid = std::to_string(::getuid());
  struct Case {
    std::string_view name, system;
  };
  // "Local\" is dropped, "Global\" stays as a word, and backslash, space and slash become '_'. The
  // uid follows the final dot, so uid 1000 gives "/MumbleLink.1000".
  const Case cases[] = {
      {"MumbleLink", "/MumbleLink."},
      {"Local\\EmbervaleVoiceOverlay", "/EmbervaleVoiceOverlay."},
      {"Global\\a b/c", "/Global_a_b_c."},
      {"x.y-z_9", "/x.y-z_9."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shm::system_name(c.name), std::string(c.system) + uid);
  }
}

TEST(Shm, CreateSizesANewBlockPrivatelyAndReopensItUnchanged) {
  ShmName n;
  auto first = shm::create_or_open(n.name(), 88);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 88u);
  const struct stat st = stat_of(n.system());
  EXPECT_EQ(st.st_size, 88);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  ASSERT_TRUE(first->write(0, bytes("hello")));
  // Opening the existing block keeps its contents rather than clearing them.
  auto second = shm::create_or_open(n.name(), 88);
  ASSERT_TRUE(second);
  EXPECT_EQ(read_text(*second, 0, 5), "hello");
  // Two views of one block see each other's writes.
  ASSERT_TRUE(second->write(80, bytes("w")));
  EXPECT_EQ(read_text(*first, 80, 1), "w");
}

// Another program may truncate a block at any time; the view must refuse, never fault.
TEST(Shm, ABlockShrunkByAnotherProgramFailsReadsAndWrites) {
  ShmName n;
  auto view = shm::create_or_open(n.name(), 88).value();
  const int fd = ::shm_open(n.system().c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // Both sizes are below the view's 88 bytes, so the view's end lies past the block's.
  for (const off_t size : {off_t{0}, off_t{40}}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    const auto written = view.write(0, bytes(std::string(88, 'x')));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step(), shm::ShmError::Step::Map);
    EXPECT_EQ(written.error().text(), "block is " + std::to_string(size) + " bytes, expected at least 88");
    std::byte out[8];
    EXPECT_FALSE(view.read(80, out));
    // The view must not ftruncate the block back to 88 bytes to make the write fit.
    EXPECT_EQ(stat_of(n.system()).st_size, size) << "a refused write must not grow the block";
  }
  // What still fits is readable, and once the block has its size again it is writable.
  EXPECT_TRUE(view.write(0, bytes("ok")));
  EXPECT_EQ(read_text(view, 0, 2), "ok");
  ASSERT_EQ(::ftruncate(fd, 88), 0);
  EXPECT_TRUE(view.write(80, bytes("late")));
  ::close(fd);
}

TEST(Shm, AccessBeyondTheViewIsRefused) {
  ShmName n;
  auto view = shm::create_or_open(n.name(), 16).value();
  // 10 + 7 = 17 bytes would end past the 16-byte view.
  EXPECT_FALSE(view.write(10, bytes("1234567")));
  std::byte out[4];
  // 14 + 4 = 18 is refused, while 12 + 4 = 16 ends exactly at the view's end and is accepted.
  EXPECT_FALSE(view.read(14, out));
  EXPECT_TRUE(view.read(12, out));
}

TEST(Shm, ExistingBlockTooSmallIsRefusedAtMap) {
  ShmName n;
  create_object(n.system(), 40);
  // An existing 40-byte block is not grown to the asked 88.
  auto created = shm::create_or_open(n.name(), 88);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().step(), shm::ShmError::Step::Map);
  auto opened = shm::open_existing(n.name(), 88);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().step(), shm::ShmError::Step::Map);
  // A larger block is fine; only the asked size is mapped.
  ShmName big;
  create_object(big.system(), 20000);
  auto mapped = shm::open_existing(big.name(), 10580);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->size(), 10580u);
}

TEST(Shm, OpenExistingNeverCreates) {
  ShmName n;
  auto opened = shm::open_existing(n.name(), 64);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().step(), shm::ShmError::Step::Open);
  EXPECT_EQ(opened.error().text(), "No such file or directory (os error 2)");
  EXPECT_LT(::shm_open(n.system().c_str(), O_RDONLY, 0), 0);
}

TEST(Shm, BlockOwnedByAnotherUserIsRefused) {
  // Only root can hand the object to another uid with fchown.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the block to another user";
  ShmName n;
  create_object(n.system(), 88);
  const int fd = ::shm_open(n.system().c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchown(fd, 12345, 12345), 0);
  ::close(fd);
  auto created = shm::create_or_open(n.name(), 88);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(), "Permission denied (os error 13)");
  EXPECT_FALSE(shm::open_existing(n.name(), 88));
}

TEST(Shm, DetachedAfterTheOwnerUnlinksOrReplacesTheBlock) {
  ShmName n;
  create_object(n.system(), 128);
  auto held = shm::open_existing(n.name(), 128);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->is_detached());

  shm::remove(n.name());
  EXPECT_TRUE(held->is_detached());
  // A new object under the same name is a different block, so the held view stays detached.
  create_object(n.system(), 128);
  EXPECT_TRUE(held->is_detached());

  auto fresh = shm::open_existing(n.name(), 128);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->is_detached());
}

TEST(Shm, RemoveOfAMissingNameIsHarmless) {
  ShmName n;
  shm::remove(n.name());
  // The second remove meets a name that is already gone.
  shm::remove(n.name());
  auto created = shm::create_or_open(n.name(), 16);
  ASSERT_TRUE(created);
  shm::remove(n.name());
  EXPECT_LT(::shm_open(n.system().c_str(), O_RDONLY, 0), 0);
  // The view stays usable after the name is gone.
  EXPECT_TRUE(created->write(0, bytes("still here")));
  EXPECT_EQ(read_text(*created, 0, 10), "still here");
}

TEST(Shm, AssigningOverAViewReleasesIt) {
  ShmName first;
  ShmName second;
  auto a = shm::create_or_open(first.name(), 64).value();
  auto b = shm::create_or_open(second.name(), 64).value();
  EXPECT_EQ(views_of(first.system()), 1);
  // Move assignment closes a's descriptor for the first block before taking b's.
  a = std::move(b);
  EXPECT_EQ(views_of(first.system()), 0);
  EXPECT_EQ(views_of(second.system()), 1);
  {
    // A moved-to view takes over the descriptor rather than opening a second one, and closes it at
    // the end of the scope.
    auto moved = std::move(a);
    EXPECT_EQ(views_of(second.system()), 1);
  }
  EXPECT_EQ(views_of(second.system()), 0);
}
