// The audio threads' work allocates nothing: a capture block handed to a waiting encoder, and
// a playback buffer mixed from several talkers, counted by a replaced operator new on the
// thread that plays the device layer's part.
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

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

thread_local bool counting = false;
std::atomic<int> allocations{0};

void* allocate(std::size_t n, std::size_t alignment) {
  if (counting) ++allocations;
  n = std::max<std::size_t>(n, 1);
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(n)
                : std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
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
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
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

}  // namespace
}  // namespace embervale_mumble_bridge::voice
