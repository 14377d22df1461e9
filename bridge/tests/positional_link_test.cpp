// Reports into link values, text fields, and the link's states against a real shared block that
// the test creates and changes as a voice client would.
#include "positional_link.h"
#include "state_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>

namespace pl = embervale_mumble_bridge::positional_link;
namespace shm = platform::shm;
using pl::LinkedMem;
using pl::PositionalLink;

namespace {

// Every context begins with the 18-byte prefix checked in ContextAndIdentity, so dropping those
// bytes leaves just the cell text.
std::string cell_of(const pl::LinkReport& r) {
  return r.context.substr(18);
}

// Game coordinates are scaled by 0.0142875 and reordered: (100, 200, 300) becomes (1.42875,
// 4.28625, 2.8575), so game z lands in link y and game y in link z. The front vector follows (sin
// yaw, 0, cos yaw), and top always points up.
TEST(LinkReport, GameAxesBecomeLinkAxes) {
  struct Case {
    float yaw;
    float front_x, front_z;
  };
  const float pi = std::numbers::pi_v<float>;
  const Case cases[] = {{0.0f, 0.0f, 1.0f}, {pi / 2, 1.0f, 0.0f}, {pi, 0.0f, -1.0f}, {-pi / 2, -1.0f, 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaw);
    const auto r = pl::make_report(100, 200, 300, c.yaw, "cell", "name");
    EXPECT_FLOAT_EQ(r.position[0], 1.42875f);
    EXPECT_FLOAT_EQ(r.position[1], 4.28625f);
    EXPECT_FLOAT_EQ(r.position[2], 2.8575f);
    EXPECT_NEAR(r.front[0], c.front_x, 1e-6);
    EXPECT_EQ(r.front[1], 0.0f);
    EXPECT_NEAR(r.front[2], c.front_z, 1e-6);
    EXPECT_EQ(r.top, (std::array<float, 3>{0.0f, 1.0f, 0.0f}));
  }
}

TEST(LinkReport, ContextAndIdentity) {
  struct Case {
    std::string_view cell, name;
    std::size_t context_len;
    std::string_view identity;
  };
  const std::string long_cell(300, 'c');
  // The context length is 18 plus the cell's bytes ("unknown" gives 25, "Whiterun" 26) and is
  // capped at 256, so a 300-byte cell keeps 238. Quotes, backslashes, newlines and control bytes
  // are escaped in the identity, while non-ASCII text passes through unescaped.
  const Case cases[] = {
      {"unknown", "Adventurer", 25, R"({"name":"Adventurer","cell":"unknown"})"},
      {"", "", 18, R"({"name":"","cell":""})"},
      {long_cell, "n", 256, ""},
      {"Whiterun", "Ysolda \"the\" \\ merchant\n\x01", 26,
       R"({"name":"Ysolda \"the\" \\ merchant\n\u0001","cell":"Whiterun"})"},
      {"Dragonsreach", "Jarl Balgruuf \u00e9\U0001F600", 30,
       "{\"name\":\"Jarl Balgruuf \u00e9\U0001F600\",\"cell\":\"Dragonsreach\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    const auto r = pl::make_report(0, 0, 0, 0, c.cell, c.name);
    EXPECT_EQ(r.context.size(), c.context_len);
    EXPECT_EQ(r.context.substr(0, 18), std::string_view("brannoc-embervale\0", 18));
    // An empty expected identity marks the over-long cell case, whose identity this loop does not
    // check.
    if (!c.identity.empty()) {
      EXPECT_EQ(r.identity, c.identity);
    }
  }
  const auto cut = pl::make_report(0, 0, 0, 0, long_cell, "n");
  EXPECT_EQ(cell_of(cut), std::string(238, 'c'));

  // A cut never ends inside a UTF-8 sequence: 237 ASCII bytes, then a 2-byte letter that
  // would straddle byte 256.
  const std::string straddling = std::string(237, 'a') + "\u00e9" + "zz";
  const auto r = pl::make_report(0, 0, 0, 0, straddling, "n");
  // 18 + 237 = 255 bytes; the 2-byte letter would end at byte 257, so it and everything after it
  // are dropped, leaving 255.
  EXPECT_EQ(r.context.size(), 255u);
  EXPECT_EQ(cell_of(r), std::string(237, 'a'));
}

// Each target array keeps its last slot for the terminator, so a 4-unit array holds at most 3
// units of text and a character that does not fit whole is left out.
TEST(LinkText, CutsAtCodePointsAndTerminates) {
  char16_t utf16[4];
  pl::write_text<char16_t>(utf16, "ab\U0001F600");
  // Two units left after "ab" would hold only half of the pair: it is left out.
  EXPECT_EQ(utf16[0], u'a');
  EXPECT_EQ(utf16[1], u'b');
  EXPECT_EQ(utf16[2], 0);

  char16_t pair[4];
  pl::write_text<char16_t>(pair, "a\U0001F600");
  // "a" plus the surrogate pair fills all three text units exactly, with the terminator in the
  // last slot.
  EXPECT_EQ(pair[1], 0xD83D);
  EXPECT_EQ(pair[2], 0xDE00);
  EXPECT_EQ(pair[3], 0);

  char32_t utf32[4];
  pl::write_text<char32_t>(utf32, "\u00e9\U0001F600xyz");
  EXPECT_EQ(utf32[0], U'\u00e9');
  EXPECT_EQ(utf32[1], U'\U0001F600');
  EXPECT_EQ(utf32[2], U'x');
  EXPECT_EQ(utf32[3], 0);

  char32_t full[256];
  // 400 characters into 256 slots leave 255 'q's and a terminator.
  pl::write_text<char32_t>(full, std::string(400, 'q'));
  EXPECT_EQ(full[254], U'q');
  EXPECT_EQ(full[255], 0);
}

TEST(LinkRecency, LimitsAndTheClockRange) {
  const auto now = pl::Clock::now();
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // No timestamp is never recent. An age equal to the limit still counts as recent, and one
  // nanosecond more does not.
  EXPECT_FALSE(pl::is_recent(std::nullopt, now, 5000));
  EXPECT_TRUE(pl::is_recent(now - milliseconds(5000), now, 5000));
  EXPECT_FALSE(pl::is_recent(now - milliseconds(5000) - nanoseconds(1), now, 5000));
  EXPECT_TRUE(pl::is_recent(now, now, 0));
  EXPECT_FALSE(pl::is_recent(now - nanoseconds(1), now, 0));
  // The largest 64-bit limit must not overflow when a year-old time is compared against it.
  EXPECT_TRUE(pl::is_recent(now - std::chrono::hours(24 * 365), now, 18446744073709551615ull));
  // A time later than now counts as recent, even with a zero limit.
  EXPECT_TRUE(pl::is_recent(now + milliseconds(5), now, 0));
}

// The voice client's side of the block: created zeroed, read and written directly.
class ClientBlock {
 public:
  explicit ClientBlock(const std::string& name) : m_name(name) { create(); }
  ~ClientBlock() { shm::remove(m_name); }

  void create() { m_view.emplace(shm::create_or_open(m_name, sizeof(LinkedMem)).value()); }
  void unlink_and_recreate() {
    shm::remove(m_name);
    create();
  }
  // As a client with another idea of the layout might.
  void truncate(off_t size) {
    // Opens the object directly by its system name so that it can be resized underneath a mapping
    // the link already holds.
    const int fd = ::shm_open(shm::system_name(m_name).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  LinkedMem read() const {
    LinkedMem m;
    m_view->read(0, std::as_writable_bytes(std::span(&m, 1))).value();
    return m;
  }
  void set_version_and_tick(std::uint32_t version, std::uint32_t tick) {
    const std::uint32_t fields[2] = {version, tick};
    // Writes both values with one call starting at ui_version, so the test relies on ui_tick
    // coming right after ui_version in LinkedMem.
    m_view->write(offsetof(LinkedMem, ui_version), std::as_bytes(std::span(fields))).value();
  }
  bool is_zero() const {
    const LinkedMem m = read();
    const auto bytes = std::as_bytes(std::span(&m, 1));
    return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
  }

 private:
  std::string m_name;
  std::optional<shm::Mapping> m_view;
};

// The same report is sent each time; x can be varied so that a later write can be told apart from
// an earlier one.
void report(PositionalLink& l, int times, float x = 100) {
  const auto r = pl::make_report(x, 200, 300, 0, "unknown", "Adventurer");
  for (int i = 0; i < times; ++i) l.update(r);
}

class LinkStates : public ::testing::Test {
 protected:
  // The unique tag keeps concurrent test runs off each other's blocks, and TearDown removes
  // whatever block a test leaves behind.
  std::string m_name = "MumbleLink.unit-" + embervale_mumble_bridge::testing::unique_tag();
  void TearDown() override { shm::remove(m_name); }
};

// The tick counts every report, including those made while closed. The link looks for a block only
// at the hundredth report, so the block that appears after report 100 is first written at report
// 200, with tick 200.
TEST_F(LinkStates, NoBlockStaysClosedUntilOneAppearsAtAHundredthReport) {
  PositionalLink l(m_name);
  EXPECT_EQ(l.state(), PositionalLink::State::Closed);
  report(l, 100);
  EXPECT_EQ(l.state(), PositionalLink::State::Closed);
  ClientBlock client(m_name);
  report(l, 99);
  EXPECT_EQ(l.state(), PositionalLink::State::Closed);
  EXPECT_TRUE(client.is_zero());
  report(l, 1);
  ASSERT_EQ(l.state(), PositionalLink::State::Active);
  const LinkedMem m = client.read();
  EXPECT_EQ(m.ui_version, 2u);
  EXPECT_EQ(m.ui_tick, 200u);
  EXPECT_FLOAT_EQ(m.avatar_position[0], 1.42875f);
  EXPECT_EQ(m.context_len, 25u);
  EXPECT_EQ(m.name[0], U'B');
  EXPECT_EQ(m.description[0], U'E');
}

// An existing block makes the link Active at construction, but nothing is written until the first
// report. Deactivating zeroes the block, yet the link's local copy keeps its last tick.
TEST_F(LinkStates, OpeningWritesNothingAndAnActiveLinkWritesEveryReport) {
  ClientBlock client(m_name);
  PositionalLink l(m_name);
  EXPECT_EQ(l.state(), PositionalLink::State::Active);
  EXPECT_TRUE(client.is_zero());
  report(l, 1, 10);
  EXPECT_EQ(client.read().ui_tick, 1u);
  report(l, 1, 20);
  EXPECT_EQ(client.read().ui_tick, 2u);
  EXPECT_FLOAT_EQ(client.read().avatar_position[0], 20 * pl::game_units_to_metres);
  l.deactivate();
  EXPECT_TRUE(client.is_zero());
  EXPECT_EQ(l.state(), PositionalLink::State::Closed);
  EXPECT_EQ(l.local().ui_tick, 2u);
}

// A version of 2 with tick 7 marks another writer, so the link starts InUse and this deactivate
// leaves the block untouched. While the tick stays frozen, the link still defers at report 100 and
// takes over at report 200.
TEST_F(LinkStates, AStaleWriterIsTakenOverAndALiveOneIsLeftAlone) {
  ClientBlock client(m_name);
  client.set_version_and_tick(2, 7);
  PositionalLink l(m_name);
  EXPECT_EQ(l.state(), PositionalLink::State::InUse);
  // Cleared at start-up, as the watchdog does before any report.
  l.deactivate();
  report(l, 100);
  EXPECT_EQ(l.state(), PositionalLink::State::InUse);
  EXPECT_EQ(client.read().ui_tick, 7u);
  report(l, 100);
  ASSERT_EQ(l.state(), PositionalLink::State::Active);
  EXPECT_EQ(client.read().ui_tick, 200u);

  ClientBlock live(m_name + "-live");
  live.set_version_and_tick(2, 1);
  PositionalLink other(m_name + "-live");
  // The live writer's tick moves between each batch of 100 reports, so the link keeps deferring to
  // it.
  for (std::uint32_t round = 2; round < 6; ++round) {
    live.set_version_and_tick(2, round);
    report(other, 100);
    EXPECT_EQ(other.state(), PositionalLink::State::InUse);
  }
  // Deactivating a link it never wrote leaves the other writer's block alone.
  other.deactivate();
  EXPECT_EQ(live.read().ui_tick, 5u);
  // A writer that ends its link sets the version to 0.
  live.set_version_and_tick(0, 9);
  report(other, 100);
  report(other, 100);
  EXPECT_EQ(other.state(), PositionalLink::State::Active);
}

// The recreated block is a new, zeroed object under the same name. Reports 2 to 99 leave it zero,
// and the look at tick 100 opens it again and writes there.
TEST_F(LinkStates, ABlockMadeAnewByARestartedClientIsFollowed) {
  ClientBlock client(m_name);
  PositionalLink l(m_name);
  report(l, 1);
  ASSERT_EQ(l.state(), PositionalLink::State::Active);
  client.unlink_and_recreate();
  report(l, 98);
  EXPECT_TRUE(client.is_zero());
  report(l, 1);
  EXPECT_EQ(client.read().ui_tick, 100u);
}

TEST_F(LinkStates, ABlockShrunkUnderTheLinkClosesItUntilItIsWholeAgain) {
  struct Case {
    std::string name;
    std::function<void(ClientBlock&, PositionalLink&)> reach;
  };
  const Case cases[] = {
      {"active", [](ClientBlock&, PositionalLink& l) { report(l, 1); }},
      {"in use",
       [](ClientBlock& c, PositionalLink& l) {
         c.set_version_and_tick(2, 7);
         l.deactivate();
         report(l, 100);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own block name, built from its index in the array.
    const std::string name = m_name + "-" + std::to_string(&c - cases);
    ClientBlock client(name);
    PositionalLink l(name);
    c.reach(client, l);
    const auto before = l.state();
    // Shrinking the block to 100 bytes leaves less room than LinkedMem needs.
    client.truncate(100);
    // The report that meets the shrunk block (a write while active, a look while in use).
    report(l, before == PositionalLink::State::Active ? 1 : 100);
    EXPECT_EQ(l.state(), PositionalLink::State::Closed);
    // Looking again while it is too small keeps the link closed.
    const int to_next = static_cast<int>(100 - l.local().ui_tick % 100);
    report(l, to_next);
    EXPECT_EQ(l.state(), PositionalLink::State::Closed);
    client.truncate(sizeof(LinkedMem));
    client.set_version_and_tick(0, 0);
    report(l, 100);
    EXPECT_EQ(l.state(), PositionalLink::State::Active);
    EXPECT_EQ(client.read().ui_tick, l.local().ui_tick);
    // Zeroes the block before the next case's ClientBlock is created.
    l.deactivate();
  }
}

// Destroying a link that is still Active clears the block, just as deactivate does.
TEST_F(LinkStates, DestroyingAnActiveLinkZeroesTheBlock) {
  ClientBlock client(m_name);
  {
    PositionalLink l(m_name);
    report(l, 3);
    EXPECT_FALSE(client.is_zero());
  }
  EXPECT_TRUE(client.is_zero());
}

}  // namespace
