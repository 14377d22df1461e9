// The audio threads' work allocates nothing: a capture block handed to a waiting encoder, and
// a playback buffer mixed from several talkers, counted by a replaced operator new on the
// thread that plays the device layer's part. Talkers arriving and leaving allocate and free,
// but never while the lock that the playback callback takes is held.
#include "bounded_queue.h"
#include "fake_audio_host.h"
#include "voice/capture.h"
#include "voice/mixer.h"
#include "voice/playback.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

namespace {

thread_local bool counting = false;
std::atomic<int> allocations{0};

// Called before each allocation and release on a thread that has it set.
thread_local void (*on_heap_use)() = nullptr;

void heap_used() {
  if (auto* hook = on_heap_use) {
    on_heap_use = nullptr;
    hook();
    on_heap_use = hook;
  }
}

void* allocate(std::size_t n, std::size_t alignment) {
  if (counting) ++allocations;
  heap_used();
  n = std::max<std::size_t>(n, 1);
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(n)
                : std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* p) {
  if (p != nullptr) heap_used();
  std::free(p);
}

// Counts the allocations made on this thread while it lives.
class Counted {
 public:
  Counted() {
    allocations = 0;
    counting = true;
  }
  ~Counted() { counting = false; }
};

}  // namespace

void* operator new(std::size_t n) {
  return allocate(n, alignof(std::max_align_t));
}
void* operator new[](std::size_t n) {
  return allocate(n, alignof(std::max_align_t));
}
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}

namespace embervale_mumble_bridge::voice {
namespace {

namespace asio = boost::asio;
namespace audio = platform::audio;
using testing::FakeAudioHost;
using testing::FakeDevice;

TEST(AudioThreads, ACaptureBlockReachesAWaitingEncoderWithoutAllocating) {
  FakeAudioHost host(
      {{FakeDevice{
           .name = "Mic", .input = true, .config = audio::DeviceConfig{2, 48000, audio::SampleFormat::F32}}},
       0});
  auto settings = std::make_shared<Locked<AudioSettings>>(AudioSettings{false, false, 1.5f, 1.0f});
  auto queue = bounded_queue::make_queue<SampleBlock>(capture_queue_capacity);
  auto opened = init_capture(host, settings, std::make_shared<std::atomic<std::uint32_t>>(0),
                             std::move(queue.sender), std::nullopt);
  ASSERT_TRUE(opened);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::atomic<int> received{0};
  // As the encoder runs: on a strand of a strand of the io_context.
  const asio::any_io_executor connection = asio::make_strand(io);
  asio::co_spawn(
      asio::make_strand(connection),
      [&]() -> asio::awaitable<void> {
        while (co_await queue.receiver.receive()) ++received;
      },
      asio::detached);
  std::thread runner([&] { io.run(); });

  const std::vector<float> block(2 * 480, 0.25f);
  for (int i = 1; i <= 3; ++i) {
    // The receiver waits again before the next block comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
      Counted counted;
      ASSERT_TRUE(host.deliver<float>("Mic", block, audio::SampleFormat::F32));
      EXPECT_EQ(allocations.load(), 0) << "block " << i;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (received < i && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(received.load(), i);
  }
  opened->stream.reset();
  work.reset();
  runner.join();
}

TEST(AudioThreads, APlaybackBufferIsMixedWithoutAllocating) {
  FakeAudioHost host(
      {{FakeDevice{
           .name = "Out", .output = true, .config = audio::DeviceConfig{2, 48000, audio::SampleFormat::I16}}},
       std::nullopt,
       0});
  auto listener = std::make_shared<Locked<std::optional<ListenerPose>>>(ListenerPose{0, 0, 0, 0.3f});
  auto mixer = std::make_shared<Mixer>(listener);
  for (std::uint32_t t = 0; t < 8; ++t) {
    const std::array<float, 3> at{100.0f * static_cast<float>(t), 50.0f, 0.0f};
    mixer->add_received(t, std::vector<std::int16_t>(9600, 1000), at, 3000.0f);
  }
  auto opened =
      init_playback(host, std::make_shared<Locked<AudioSettings>>(AudioSettings{true, false, 1.0f, 1.5f}),
                    mixer, std::nullopt);
  ASSERT_TRUE(opened);
  std::vector<std::int16_t> buffer(2 * 480);
  for (int i = 0; i < 3; ++i) {
    Counted counted;
    ASSERT_TRUE(host.pull_into<std::int16_t>("Out", buffer, audio::SampleFormat::I16));
    EXPECT_EQ(allocations.load(), 0);
  }
  EXPECT_NE(buffer[0], 0);
}

// Whether a playback mix can run while this thread uses the heap: another thread mixes, and
// the mix must end within a second. A mix that is still stuck from the last time means the lock
// is still held.
class MixProbe {
 public:
  explicit MixProbe(Mixer& mixer) : m_mixer(mixer), m_thread([this] { serve(); }) {}
  MixProbe(const MixProbe&) = delete;
  MixProbe& operator=(const MixProbe&) = delete;
  ~MixProbe() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }

  void check() {
    std::unique_lock lock(m_mutex);
    ++m_checks;
    if (m_done != m_requested) {
      ++m_held;
      return;
    }
    ++m_requested;
    m_changed.notify_all();
    if (!m_changed.wait_for(lock, std::chrono::seconds(1), [&] { return m_done == m_requested; })) ++m_held;
  }
  [[nodiscard]] int checks() {
    std::lock_guard lock(m_mutex);
    return m_checks;
  }
  [[nodiscard]] int held() {
    std::lock_guard lock(m_mutex);
    return m_held;
  }

 private:
  void serve() {
    std::array<float, 480> left{};
    std::array<float, 480> right{};
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_changed.wait(lock, [&] { return m_stopping || m_done != m_requested; });
      if (m_done == m_requested) return;
      lock.unlock();
      m_mixer.mix_into_output(left, right);
      lock.lock();
      ++m_done;
      m_changed.notify_all();
    }
  }

  Mixer& m_mixer;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::uint64_t m_requested = 0;
  std::uint64_t m_done = 0;
  int m_checks = 0;
  int m_held = 0;
  bool m_stopping = false;
  std::thread m_thread;
};

MixProbe* active_probe = nullptr;

// Probes every heap use of this thread while it lives.
class Probed {
 public:
  explicit Probed(MixProbe& probe) {
    active_probe = &probe;
    on_heap_use = [] { active_probe->check(); };
  }
  Probed(const Probed&) = delete;
  Probed& operator=(const Probed&) = delete;
  ~Probed() { on_heap_use = nullptr; }
};

TEST(AudioThreads, TalkersArriveAndLeaveWithoutHoldingUpTheMix) {
  auto listener = std::make_shared<Locked<std::optional<ListenerPose>>>(ListenerPose{0, 0, 0, 0.0f});
  Mixer mixer(listener);
  const std::vector<std::int16_t> samples(480, 1000);
  const std::array<float, 3> at{10.0f, 0.0f, 0.0f};
  for (std::uint32_t t = 0; t < 4; ++t) mixer.add_received(t, samples, at, 3000.0f);
  MixProbe probe(mixer);
  // A crowded server: far more talkers than a table that grows on demand would hold before it
  // rehashes, which it would do under the lock.
  constexpr std::uint32_t arriving = 200;
  {
    Probed probed(probe);
    for (std::uint32_t t = 100; t < 100 + arriving; ++t) mixer.add_received(t, samples, at, 3000.0f);
    for (std::uint32_t t = 100; t < 100 + arriving; ++t)
      mixer.add_received(t, samples, std::nullopt, std::nullopt);
    for (std::uint32_t t = 100; t < 100 + arriving; ++t) mixer.remove_speaker(t);
    mixer.add_received(100, samples, at, std::nullopt);
  }
  // The arrivals and removals did use the heap, and a mix could run every time.
  EXPECT_GT(probe.checks(), static_cast<int>(arriving));
  EXPECT_EQ(probe.held(), 0);
}

}  // namespace
}  // namespace embervale_mumble_bridge::voice
