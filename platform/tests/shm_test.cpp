#include "platform/shm.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>

namespace shm = platform::shm;

namespace {

// A block name of this test alone, removed again at the end.
class ShmName {
 public:
  ShmName() {
    static std::atomic<int> counter{0};
    m_name = "Local\\ShmTest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    shm::remove(m_name);
  }
  ShmName(const ShmName&) = delete;
  ShmName& operator=(const ShmName&) = delete;
  ~ShmName() { shm::remove(m_name); }
  [[nodiscard]] const std::string& name() const { return m_name; }
  [[nodiscard]] std::string system() const { return shm::system_name(m_name); }

 private:
  std::string m_name;
};

// Creates the object directly, as another program would.
void create_object(const std::string& system_name, off_t size) {
  const int fd = ::shm_open(system_name.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

struct stat stat_of(const std::string& system_name) {
  struct stat st {};
  const int fd = ::shm_open(system_name.c_str(), O_RDONLY, 0);
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    ::fstat(fd, &st);
    ::close(fd);
  }
  return st;
}

// How many views of the object this process has mapped.
int views_of(const std::string& system_name) {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.ends_with("/dev/shm" + system_name)) ++n;
  }
  return n;
}

}  // namespace

TEST(ShmNames, MapToPerUserPosixNames) {
  const std::string uid = std::to_string(::getuid());
  struct Case {
    std::string_view name, system;
  };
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

  std::memcpy(first->data(), "hello", 5);
  auto second = shm::create_or_open(n.name(), 88);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::memcmp(second->data(), "hello", 5), 0);
  // Two views of one block see each other's writes.
  std::memcpy(second->data() + 80, "w", 1);
  EXPECT_EQ(static_cast<char>(first->data()[80]), 'w');
}

TEST(Shm, ExistingBlockTooSmallIsRefusedAtMap) {
  ShmName n;
  create_object(n.system(), 40);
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
  create_object(n.system(), 128);
  EXPECT_TRUE(held->is_detached());

  auto fresh = shm::open_existing(n.name(), 128);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->is_detached());
}

TEST(Shm, RemoveOfAMissingNameIsHarmless) {
  ShmName n;
  shm::remove(n.name());
  shm::remove(n.name());
  auto created = shm::create_or_open(n.name(), 16);
  ASSERT_TRUE(created);
  shm::remove(n.name());
  EXPECT_LT(::shm_open(n.system().c_str(), O_RDONLY, 0), 0);
  // The view stays usable after the name is gone.
  std::memset(created->data(), 1, 16);
}

TEST(Shm, AssigningOverAViewUnmapsIt) {
  ShmName first;
  ShmName second;
  auto a = shm::create_or_open(first.name(), 64).value();
  auto b = shm::create_or_open(second.name(), 64).value();
  EXPECT_EQ(views_of(first.system()), 1);
  a = std::move(b);
  EXPECT_EQ(views_of(first.system()), 0);
  EXPECT_EQ(views_of(second.system()), 1);
  {
    auto moved = std::move(a);
    EXPECT_EQ(views_of(second.system()), 1);
  }
  EXPECT_EQ(views_of(second.system()), 0);
}
