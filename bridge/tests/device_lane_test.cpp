// The HTTP service against a sound server that hangs: device requests wait in a lane of their
// own, so the worker pool keeps running the rest of the bridge and the other routes answer.
#include "http_server.h"
#include "router.h"
#include "state_fixture.h"

#include "platform/audio.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace embervale_mumble_bridge {
namespace {

namespace asio = boost::asio;
namespace audio = platform::audio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Every question to it waits until the test lets the sound server go.
class HungSoundServer final : public audio::Host {
 public:
  audio::Result<std::vector<std::shared_ptr<audio::Device>>> input_devices() override {
    hang();
    return std::vector<std::shared_ptr<audio::Device>>{};
  }
  audio::Result<std::vector<std::shared_ptr<audio::Device>>> output_devices() override {
    hang();
    return std::vector<std::shared_ptr<audio::Device>>{};
  }
  std::shared_ptr<audio::Device> default_input_device() override {
    hang();
    return nullptr;
  }
  std::shared_ptr<audio::Device> default_output_device() override {
    hang();
    return nullptr;
  }
  audio::Result<std::unique_ptr<audio::Stream>> build_input_stream(const audio::Device&,
                                                                   const audio::StreamConfig&,
                                                                   audio::SampleFormat, audio::InputCallback,
                                                                   audio::ErrorCallback) override {
    return audio::AudioError("no streams here");
  }
  audio::Result<std::unique_ptr<audio::Stream>> build_output_stream(const audio::Device&,
                                                                    const audio::StreamConfig&,
                                                                    audio::SampleFormat,
                                                                    audio::OutputCallback,
                                                                    audio::ErrorCallback) override {
    return audio::AudioError("no streams here");
  }

  // Waits until a question is waiting.
  bool wait_for_a_caller() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, 10s, [&] { return m_waiting > 0; });
  }
  void release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }
  int most_waiting() {
    std::lock_guard lock(m_mutex);
    return m_most_waiting;
  }

 private:
  void hang() {
    std::unique_lock lock(m_mutex);
    m_most_waiting = std::max(m_most_waiting, ++m_waiting);
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_released; });
    --m_waiting;
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_waiting = 0;
  int m_most_waiting = 0;
  bool m_released = false;
};

struct Client {
  explicit Client(asio::io_context& io, std::uint16_t port) : socket(io) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    host = "127.0.0.1:" + std::to_string(port);
  }
  void send_get(std::string_view path) {
    asio::write(socket, asio::buffer("GET " + std::string(path) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
  }
  unsigned read_status() {
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return res.result_int();
  }
  tcp::socket socket;
  std::string host;
};

asio::awaitable<void> until_cancelled(asio::steady_timer& timer) {
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

TEST(DeviceLane, AHungSoundServerHoldsOneWorkerAndTheRestKeepsRunning) {
  constexpr int workers = 4;
  constexpr int device_requests = 2 * workers;
  testing::StateFixture state;
  auto sound = std::make_shared<HungSoundServer>();

  // The workers outlive the HTTP context, as in the bridge: the server's device strand belongs to them.
  asio::io_context work(workers);
  asio::io_context http_io(1);
  auto acceptor = http_server::bind_loopback(http_io.get_executor(), 0);
  ASSERT_TRUE(acceptor) << acceptor.error().message();
  const std::uint16_t port = acceptor->local_endpoint().port();
  auto router = std::make_shared<const router::Router>(endpoints::Services{state.shared_app(), sound}, port);
  asio::steady_timer stop(http_io, asio::steady_timer::time_point::max());
  std::promise<void> served;
  asio::co_spawn(http_io,
                 http_server::serve(std::move(*acceptor), router, until_cancelled(stop), work.get_executor()),
                 [&](std::exception_ptr) { served.set_value(); });
  auto work_guard = asio::make_work_guard(work);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { http_io.run(); });
  for (int i = 0; i < workers; ++i) threads.emplace_back([&] { work.run(); });

  asio::io_context client_io;
  std::vector<std::unique_ptr<Client>> asking;
  for (int i = 0; i < device_requests; ++i) {
    asking.push_back(std::make_unique<Client>(client_io, port));
    asking.back()->send_get("/audio/devices");
  }
  ASSERT_TRUE(sound->wait_for_a_caller());
  // Time for the other requests to reach a worker, were they allowed to.
  std::this_thread::sleep_for(300ms);

  std::promise<void> ran;
  asio::post(work, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready) << "the worker pool is starved";
  Client health(client_io, port);
  health.send_get("/health");
  EXPECT_EQ(health.read_status(), 200u);
  EXPECT_EQ(sound->most_waiting(), 1);

  sound->release();
  for (auto& c : asking) EXPECT_EQ(c->read_status(), 200u);
  EXPECT_EQ(sound->most_waiting(), 1);

  asio::post(http_io, [&] { stop.cancel(); });
  asking.clear();
  EXPECT_EQ(served.get_future().wait_for(10s), std::future_status::ready);
  work_guard.reset();
  http_io.stop();
  work.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace embervale_mumble_bridge
