// Named shared memory on both systems: a block shared with a child process, the size checks,
// and the open of a missing block with its system text.
#include "platform/shm.h"

#include "platform/process.h"
#include "system.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

namespace shm = platform::shm;

namespace {

// A block name of the test's own, removed at the end.
class BlockName {
 public:
  // A random suffix keeps concurrent runs apart, and the destructor removes the block even when an
  // assertion returns early.
  BlockName() : m_name("EmbervaleTest" + std::to_string(std::random_device{}())) {}
  BlockName(const BlockName&) = delete;
  BlockName& operator=(const BlockName&) = delete;
  ~BlockName() { shm::remove(m_name); }
  [[nodiscard]] const std::string& str() const { return m_name; }

 private:
  std::string m_name;
};

// Reads the first `size` bytes from offset 0. On failure it returns a marker that carries the
// error text, so the EXPECT_EQ that follows shows why the read failed.
std::string read_text(const shm::Mapping& block, std::size_t size) {
  std::string out(size, '\0');
  auto read = block.read(0, std::as_writable_bytes(std::span(out)));
  return read ? out : "<unreadable: " + read.error().text() + ">";
}

TEST(Shm, AChildProcessWritesIntoTheBlockThisProcessCreated) {
  BlockName name;
  auto block = shm::create_or_open(name.str(), 64);
  ASSERT_TRUE(block) << block.error().text();
  EXPECT_EQ(block->size(), 64u);
  EXPECT_EQ(read_text(*block, 4), std::string(4, '\0')) << "a new block starts zeroed";

  // The child gets the block's name, its size and the text to write. Its exit code is checked
  // before the bytes, so a failed child is not reported as wrong content.
  auto status = platform::process::run_and_wait(
      {.program = platform::testing::child_program(), .args = {"shm", name.str(), "64", "from the child"}});
  ASSERT_TRUE(status) << status.error().text();
  ASSERT_EQ(status->code(), 0);
  EXPECT_EQ(read_text(*block, 14), "from the child");

  // create_or_open on a name that already exists opens it without zeroing, so the child's text is
  // still there.
  auto again = shm::create_or_open(name.str(), 64);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(read_text(*again, 14), "from the child") << "an existing block is opened unchanged";
}

TEST(Shm, SizesBeyondTheBlockAreRefused) {
  BlockName name;
  auto block = shm::create_or_open(name.str(), 4096);
  ASSERT_TRUE(block) << block.error().text();
  std::array<std::byte, 8> bytes{};
  // 4088 + 8 ends exactly at 4096, so this write fits; from 4089 it would end at 4097.
  EXPECT_TRUE(block->write(4088, bytes));
  for (std::size_t offset : {4089u, 4096u, 1u << 20}) {
    auto past = block->write(offset, bytes);
    ASSERT_FALSE(past) << offset;
    // A write past the end fails at the Map step, and a read at the same offset fails too.
    EXPECT_EQ(past.error().step(), shm::ShmError::Step::Map);
    EXPECT_FALSE(block->read(offset, bytes));
  }
  // The name exists, so asking for 1 << 20 bytes of a 4096-byte block fails at Map rather than at
  // Open.
  auto bigger = shm::open_existing(name.str(), 1 << 20);
  ASSERT_FALSE(bigger);
  EXPECT_EQ(bigger.error().step(), shm::ShmError::Step::Map) << bigger.error().text();
}

TEST(Shm, OpeningAMissingBlockFailsAtOpenWithTheSystemText) {
  BlockName name;
  auto missing = shm::open_existing(name.str(), 64);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step(), shm::ShmError::Step::Open);
  const std::string text = missing.error().text();
  // The text must end in the system's suffix for code 2 and be longer than that suffix plus one
  // separator, so the system's message comes before it.
  EXPECT_TRUE(text.ends_with(platform::testing::shm_error_suffix(2))) << text;
  EXPECT_GT(text.size(), platform::testing::shm_error_suffix(2).size() + 1) << "the system's own words first";
}

}  // namespace
