// The shared blocks as a separate reader process sees them: the talking block after each list,
// and the link block that a voice client created, filled at the 100th report and cleared by
// the watchdog when the reports stop.
#include "e2e_support.h"

#include "platform/link_layout.h"
#include "platform/shm.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <set>
#include <thread>

namespace {

using e2e::Bridge;
using namespace std::chrono_literals;
using platform::link::LinuxLinkedMem;

template <class T>
T at(const std::vector<unsigned char>& bytes, std::size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

std::vector<std::uint32_t> talking_ids(const std::vector<unsigned char>& block) {
  std::vector<std::uint32_t> ids;
  const auto count = at<std::uint32_t>(block, 8);
  for (std::uint32_t i = 0; i < count && i < 16; ++i) ids.push_back(at<std::uint32_t>(block, 12 + 4 * i));
  return ids;
}

TEST(TalkingBlock, ASeparateReaderSeesEachList) {
  Bridge bridge;
  auto block = e2e::peek(bridge.talking_block_name(), 88)[0];
  ASSERT_EQ(block.size(), 88u);
  EXPECT_EQ(at<std::uint32_t>(block, 0), 0xDEADBEEFu);
  EXPECT_EQ(at<std::uint32_t>(block, 4), 1u);
  EXPECT_EQ(at<std::uint32_t>(block, 8), 0u);
  EXPECT_EQ(at<std::uint64_t>(block, 80), 0u);

  struct Case {
    std::string body;
    std::vector<std::uint32_t> ids;
  };
  const Case cases[] = {
      {R"({"formids":[20,0,20,4294967295]})", {20, 0, 20, 4294967295u}},
      {R"({"formids":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]})",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {R"([[5,6]])", {5, 6}},
      {R"({"formids":[]})", {}},
  };
  e2e::HttpClient client(bridge.port());
  std::uint64_t last_stamp = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::this_thread::sleep_for(5ms);
    ASSERT_EQ(client.post_json("/talking", c.body).result_int(), 200);
    block = e2e::peek(bridge.talking_block_name(), 88)[0];
    EXPECT_EQ(at<std::uint32_t>(block, 0), 0xDEADBEEFu);
    EXPECT_EQ(at<std::uint32_t>(block, 4), 1u);
    EXPECT_EQ(talking_ids(block), c.ids);
    for (std::size_t i = c.ids.size(); i < 16; ++i) EXPECT_EQ(at<std::uint32_t>(block, 12 + 4 * i), 0u) << i;
    const auto stamp = at<std::uint64_t>(block, 80);
    EXPECT_GT(stamp, last_stamp);
    last_stamp = stamp;
  }
  // A refused list leaves the block as it was.
  ASSERT_EQ(client.post_json("/talking", R"({"formids":[1,-1]})").result_int(), 422);
  EXPECT_EQ(e2e::peek(bridge.talking_block_name(), 88)[0], block);
}

// The block has no sequence word (its readers fix the layout), so a reader can catch a copy in
// progress when the bridge's thread is preempted in the middle of it; two reads that agree are
// whole unless that happens. What the bridge guarantees is one copy of a whole block under the
// view lock: while lists arrive on several connections at once, the reads that agree are whole
// lists (all but the rare read that met a preempted copy), and once they stop the block is one
// whole list.
TEST(TalkingBlock, ConcurrentListsNeverMix) {
  Bridge bridge;
  // Each list repeats one id n times, so any read that mixes two lists shows.
  constexpr int writers = 8;
  constexpr int posts = 125;
  std::thread reader_thread;
  std::vector<std::vector<unsigned char>> samples;
  reader_thread = std::thread([&] { samples = e2e::peek(bridge.talking_block_name(), 88, 3000); });
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      e2e::HttpClient client(bridge.port());
      for (int i = 0; i < posts; ++i) {
        const std::uint32_t id = static_cast<std::uint32_t>(w * 1000 + i + 1);
        const std::size_t n = 1 + (id % 16);
        std::string body = "{\"formids\":[";
        for (std::size_t k = 0; k < n; ++k) body += (k ? "," : "") + std::to_string(id);
        body += "]}";
        client.post_json("/talking", body);
      }
    });
  }
  for (auto& t : threads) t.join();
  reader_thread.join();

  const auto is_whole_list = [](const std::vector<unsigned char>& block) {
    const auto ids = talking_ids(block);
    if (ids.empty() || ids.size() != 1 + (ids[0] % 16)) return false;
    for (auto id : ids) {
      if (id != ids[0]) return false;
    }
    for (std::size_t i = ids.size(); i < 16; ++i) {
      if (at<std::uint32_t>(block, 12 + 4 * i) != 0) return false;
    }
    return true;
  };
  ASSERT_EQ(samples.size(), 3000u);
  std::set<std::uint32_t> seen;
  std::size_t mixed = 0;
  for (const auto& s : samples) {
    EXPECT_EQ(at<std::uint32_t>(s, 0), 0xDEADBEEFu);
    EXPECT_EQ(at<std::uint32_t>(s, 4), 1u);
    EXPECT_LE(at<std::uint32_t>(s, 8), 16u);
    if (talking_ids(s).empty()) continue;
    if (is_whole_list(s)) {
      seen.insert(talking_ids(s)[0]);
    } else {
      ++mixed;
    }
  }
  EXPECT_GT(seen.size(), 1u);
  EXPECT_LE(mixed, samples.size() / 100) << "reads of mixed lists are the rare preempted copy, not the rule";
  const auto last = e2e::peek(bridge.talking_block_name(), 88)[0];
  EXPECT_TRUE(is_whole_list(last));
}

// Another program truncating the block, as a reader with the wrong layout might.
void truncate_block(const std::string& block_name, off_t size) {
  const int fd = ::shm_open(e2e::system_name(block_name).c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(TalkingBlock, AShrunkBlockCostsOneWarningNotTheBridge) {
  Bridge bridge;
  e2e::HttpClient client(bridge.port());
  truncate_block(bridge.talking_block_name(), 40);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(client.post_json("/talking", R"({"formids":[3]})").result_int(), 200);
  EXPECT_EQ(bridge.count_in_log("talking shm: update not written: block is 40 bytes, expected at least 88"),
            1u)
      << bridge.log();
  // Once the block has its size again, updates reach it.
  truncate_block(bridge.talking_block_name(), 88);
  ASSERT_EQ(client.post_json("/talking", R"({"formids":[4,5]})").result_int(), 200);
  EXPECT_EQ(talking_ids(e2e::peek(bridge.talking_block_name(), 88)[0]), (std::vector<std::uint32_t>{4, 5}));
  bridge.interrupt();
  EXPECT_EQ(bridge.wait(), 0);
}

TEST(TalkingBlock, ABridgeEndingNormallyLeavesTheBlockResetForTheOther) {
  Bridge first;
  Bridge second({.tag = first.tag()});
  e2e::HttpClient to_first(first.port());
  e2e::HttpClient to_second(second.port());
  ASSERT_EQ(to_first.post_json("/talking", R"({"formids":[7]})").result_int(), 200);
  second.interrupt();
  EXPECT_EQ(second.wait(), 0);
  const auto after_end = e2e::peek(first.talking_block_name(), 88)[0];
  EXPECT_EQ(at<std::uint32_t>(after_end, 0), 0xDEADBEEFu);
  EXPECT_EQ(talking_ids(after_end), std::vector<std::uint32_t>{});
  EXPECT_EQ(at<std::uint64_t>(after_end, 80), 0u);
  // The overlay, opening the block by name, still sees what the remaining bridge writes.
  ASSERT_EQ(to_first.post_json("/talking", R"({"formids":[8]})").result_int(), 200);
  EXPECT_EQ(talking_ids(e2e::peek(first.talking_block_name(), 88)[0]), std::vector<std::uint32_t>{8});
}

// The voice client's part: it creates the block zeroed, as the Linux client does.
class ClientLinkBlock {
 public:
  explicit ClientLinkBlock(std::string name) : m_name(std::move(name)) { create(); }
  ~ClientLinkBlock() { platform::shm::remove(m_name); }
  void create() { m_view.emplace(platform::shm::create_or_open(m_name, sizeof(LinuxLinkedMem)).value()); }
  void set_version_and_tick(std::uint32_t version, std::uint32_t tick) {
    const std::uint32_t fields[2] = {version, tick};
    m_view->write(0, std::as_bytes(std::span(fields))).value();
  }

 private:
  std::string m_name;
  std::optional<platform::shm::Mapping> m_view;
};

std::vector<unsigned char> read_link(const Bridge& bridge) {
  return e2e::peek(bridge.link_block_name(), sizeof(LinuxLinkedMem))[0];
}

bool all_zero(const std::vector<unsigned char>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
}

std::u32string text_at(const std::vector<unsigned char>& bytes, std::size_t offset, std::size_t capacity) {
  std::u32string out;
  for (std::size_t i = 0; i < capacity; ++i) {
    const auto unit = at<char32_t>(bytes, offset + 4 * i);
    if (unit == 0) break;
    out += unit;
  }
  return out;
}

void post_reports(e2e::HttpClient& client, int n, const std::string& body,
                  std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(client.post_json("/pos", body).result_int(), 200);
    std::this_thread::sleep_for(gap);
  }
}

// A bridge whose link block the test's "voice client" may create before the bridge starts: a
// fresh one, or one left by a writer that stopped (version 2, tick frozen at 7).
enum class Before { NoBlock, FreshBlock, StaleBlock };

struct LinkRun {
  explicit LinkRun(Before before, std::vector<std::string> args = {}) : tag(e2e::unique_tag()) {
    if (before != Before::NoBlock) client.emplace("MumbleLink." + tag);
    if (before == Before::StaleBlock) client->set_version_and_tick(2, 7);
    bridge.emplace(Bridge::Options{.args = std::move(args), .tag = tag});
    http.emplace(bridge->port());
    // The watchdog's first check, which finds no report yet and closes the link.
    EXPECT_TRUE(bridge->wait_for_log("watchdog: no pos in"));
  }
  std::vector<unsigned char> read() const { return read_link(*bridge); }

  std::string tag;
  std::optional<ClientLinkBlock> client;
  std::optional<Bridge> bridge;
  std::optional<e2e::HttpClient> http;
};

std::u32string utf32(std::string_view ascii_or_utf8) {
  std::u32string out;
  for (std::size_t i = 0; i < ascii_or_utf8.size();) {
    const auto lead = static_cast<unsigned char>(ascii_or_utf8[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? lead : lead & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(ascii_or_utf8[i + k]) & 0x3F);
    out += cp;
    i += len;
  }
  return out;
}

TEST(LinkBlock, FilledAtTheHundredthReportWithTheLinuxLayout) {
  struct Case {
    std::string body;
    float front_x, front_z;
    std::string identity;
    std::string context;
  };
  const std::string long_cell(300, 'k');
  const Case cases[] = {
      {R"({"x":100,"y":200,"z":300,"yaw":0})", 0, 1, R"({"name":"Adventurer","cell":"unknown"})",
       std::string("brannoc-embervale\0unknown", 25)},
      {R"({"x":100,"y":200,"z":300,"yaw":1.5707964,"cell_id":"","playerName":"Lydia \"the\" \\ housecarl"})",
       1, 0, R"({"name":"Lydia \"the\" \\ housecarl","cell":""})", std::string("brannoc-embervale\0", 18)},
      {R"({"x":100,"y":200,"z":300,"yaw":3.1415927,"cellId":")" + long_cell + R"(","player_name":"Jarl é😀"})",
       0, -1, R"({"name":"Jarl é😀","cell":")" + long_cell + R"("})",
       std::string("brannoc-embervale\0", 18) + std::string(238, 'k')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    LinkRun run(Before::FreshBlock);
    post_reports(*run.http, 99, c.body);
    ASSERT_TRUE(all_zero(run.read()));
    post_reports(*run.http, 1, c.body);
    const auto m = run.read();
    EXPECT_EQ(at<std::uint32_t>(m, offsetof(LinuxLinkedMem, ui_version)), 2u);
    EXPECT_EQ(at<std::uint32_t>(m, offsetof(LinuxLinkedMem, ui_tick)), 100u);
    for (std::size_t base :
         {offsetof(LinuxLinkedMem, avatar_position), offsetof(LinuxLinkedMem, camera_position)}) {
      EXPECT_FLOAT_EQ(at<float>(m, base), 1.42875f);
      EXPECT_FLOAT_EQ(at<float>(m, base + 4), 4.28625f);
      EXPECT_FLOAT_EQ(at<float>(m, base + 8), 2.8575f);
    }
    for (std::size_t base :
         {offsetof(LinuxLinkedMem, avatar_front), offsetof(LinuxLinkedMem, camera_front)}) {
      EXPECT_NEAR(at<float>(m, base), c.front_x, 1e-6);
      EXPECT_EQ(at<float>(m, base + 4), 0.0f);
      EXPECT_NEAR(at<float>(m, base + 8), c.front_z, 1e-6);
    }
    for (std::size_t base : {offsetof(LinuxLinkedMem, avatar_top), offsetof(LinuxLinkedMem, camera_top)}) {
      EXPECT_EQ(at<float>(m, base), 0.0f);
      EXPECT_EQ(at<float>(m, base + 4), 1.0f);
      EXPECT_EQ(at<float>(m, base + 8), 0.0f);
    }
    EXPECT_EQ(text_at(m, offsetof(LinuxLinkedMem, name), 256), U"Brannoc Embervale");
    EXPECT_EQ(text_at(m, offsetof(LinuxLinkedMem, description), 2048), U"Embervale proximity voice bridge");
    EXPECT_EQ(text_at(m, offsetof(LinuxLinkedMem, identity), 256), utf32(c.identity).substr(0, 255));
    const auto context_len = at<std::uint32_t>(m, offsetof(LinuxLinkedMem, context_len));
    EXPECT_EQ(context_len, c.context.size());
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(m.data()) + offsetof(LinuxLinkedMem, context), context_len),
        c.context);
  }
}

TEST(LinkBlock, WatchdogClearsOnceWhenReportsStopAndWritingResumesAtTheNextHundredth) {
  // A limit long enough that the separate reader, started after the last report, comes in time
  // on a loaded machine.
  LinkRun run(Before::FreshBlock, {"--watchdog-ms", "1500"});
  const std::string body = R"({"x":1,"y":2,"z":3,"yaw":0})";
  // Spread over more than one watchdog period, so that a check sees the reports coming: a
  // burst between two checks looks to the watchdog like no stretch of reports at all.
  post_reports(*run.http, 100, body, 10ms);
  ASSERT_FALSE(all_zero(run.read()));
  EXPECT_EQ(run.bridge->count_in_log("watchdog: no pos in >1500ms → positional audio cleared"), 1u);

  // The watchdog looks every 500 ms; give it a few looks after the limit.
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  while (!all_zero(run.read()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(all_zero(run.read()));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(run.bridge->count_in_log("watchdog: no pos in >1500ms → positional audio cleared"), 2u);

  post_reports(*run.http, 99, body);
  EXPECT_TRUE(all_zero(run.read()));
  post_reports(*run.http, 1, body);
  EXPECT_EQ(at<std::uint32_t>(run.read(), offsetof(LinuxLinkedMem, ui_tick)), 200u);
}

TEST(LinkBlock, AStaleBlockIsTakenOverAtTheTwoHundredthReport) {
  LinkRun run(Before::StaleBlock);
  const std::string body = R"({"x":1,"y":2,"z":3,"yaw":0})";
  post_reports(*run.http, 100, body);
  EXPECT_EQ(at<std::uint32_t>(run.read(), offsetof(LinuxLinkedMem, ui_tick)), 7u);
  post_reports(*run.http, 100, body);
  const auto m = run.read();
  EXPECT_EQ(at<std::uint32_t>(m, offsetof(LinuxLinkedMem, ui_version)), 2u);
  EXPECT_EQ(at<std::uint32_t>(m, offsetof(LinuxLinkedMem, ui_tick)), 200u);
}

TEST(LinkBlock, AClientStartedLaterIsLinkedAtTheNextHundredth) {
  LinkRun run(Before::NoBlock);
  const std::string body = R"({"x":1,"y":2,"z":3,"yaw":0})";
  post_reports(*run.http, 150, body);
  run.client.emplace("MumbleLink." + run.tag);
  post_reports(*run.http, 49, body);
  EXPECT_TRUE(all_zero(run.read()));
  post_reports(*run.http, 1, body);
  EXPECT_EQ(at<std::uint32_t>(run.read(), offsetof(LinuxLinkedMem, ui_tick)), 200u);
}

}  // namespace
