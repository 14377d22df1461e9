// The HTTP service against a sound server that hangs: device requests take turns in a lane of
// their own with a few places, so the worker pool keeps running the rest of the bridge, the other
// routes answer, and a request whose client has left never runs.
#include "device_lane.h"
#include "http_server.h"
#include "router.h"
#include "state_fixture.h"

#include "platform/audio.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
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

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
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
  // Each listing of inputs is counted before the hang. lists_asked therefore tells how many
  // device-list requests reached the sound server, including any still hung.
  audio::Result<std::vector<std::shared_ptr<audio::Device>>> input_devices() override {
    {
      std::lock_guard lock(m_mutex);
      ++m_lists_asked;
    }
    // Blocks the calling worker thread until release().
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
  // Building a stream fails at once without hanging; only the listing questions hang.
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
    // Gives false when no caller hangs within 10 s, instead of blocking the test for good.
    return m_changed.wait_for(lock, 10s, [&] { return m_waiting > 0; });
  }
  // m_released is never reset, so once it is set every later question passes straight through.
  void release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }
  // Peak number of callers hung at once; 1 means device questions never ran side by side.
  int most_waiting() {
    std::lock_guard lock(m_mutex);
    return m_most_waiting;
  }
  // How often the inputs were listed: once per device list asked for.
  std::size_t lists_asked() {
    std::lock_guard lock(m_mutex);
    return m_lists_asked;
  }

 private:
  // Raises m_waiting and the peak together under the lock, then notifies so wait_for_a_caller sees
  // the new waiter. The count drops only after the wait returns with the lock held again.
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
  std::size_t m_lists_asked = 0;
  bool m_released = false;
};

// Clients of one request each, whose answers are collected as they come, on a thread of their own.
class Clients {
 public:
  // m_thread is the last member declared, so the context, work guard, mutex and containers exist
  // before it starts run(). The work guard keeps run() from returning while no read is pending.
  explicit Clients(std::uint16_t port)
      : m_port(port), m_work(asio::make_work_guard(m_io)), m_thread([this] { m_io.run(); }) {}
  // Closing every socket on the client thread cancels any pending read, whose handler then records
  // status 0. Dropping the guard lets run() end, and the join comes before the connections the
  // handlers point into are destroyed.
  ~Clients() {
    asio::post(m_io, [this] {
      std::lock_guard lock(m_mutex);
      for (auto& c : m_connections) c->socket.close();
    });
    m_work.reset();
    m_thread.join();
  }

  // Sends GET `path` on a new connection; its index.
  std::size_t send(std::string_view path) {
    // Connect and write run synchronously on the caller's thread; only the response read runs on
    // the client thread.
    auto c = std::make_unique<Connection>(m_io);
    c->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), m_port));
    asio::write(c->socket, asio::buffer("GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        std::to_string(m_port) + "\r\n\r\n"));
    std::lock_guard lock(m_mutex);
    // The index is the connection's position in m_connections. It is taken under the lock, so
    // sends from different threads get distinct indexes.
    const std::size_t index = m_connections.size();
    Connection* raw = c.get();
    m_connections.push_back(std::move(c));
    // raw stays valid for the read because its unique_ptr remains in m_connections until the
    // destructor has joined the thread.
    asio::post(m_io, [this, raw, index] {
      http::async_read(raw->socket, raw->buffer, raw->response,
                       [this, raw, index](boost::system::error_code ec, std::size_t) {
                         std::lock_guard answered(m_mutex);
                         // A failed read, including one ended by close(), records 0, so a client
                         // that left never counts as answered with a real status.
                         m_status[index] = ec ? 0u : raw->response.result_int();
                         m_changed.notify_all();
                       });
    });
    return index;
  }

  // Closes the client's end, as a client that gives up does.
  void close(std::size_t index) {
    // Returns only after the close has run on the client thread, so the test's next step comes
    // after it.
    std::promise<void> closed;
    asio::post(m_io, [&] {
      std::lock_guard lock(m_mutex);
      m_connections[index]->socket.close();
      closed.set_value();
    });
    closed.get_future().wait();
  }

  // Waits until `n` answers with `status` have come; which ones, or nothing after 10 s.
  std::optional<std::vector<std::size_t>> wait_for(unsigned status, std::size_t n) {
    std::unique_lock lock(m_mutex);
    std::vector<std::size_t> found;
    // The predicate rebuilds found from all statuses on each wakeup. m_status is ordered by index,
    // so found comes out in ascending index order, which the dropped-request test relies on.
    const bool came = m_changed.wait_for(lock, 10s, [&] {
      found.clear();
      for (const auto& [index, s] : m_status)
        if (s == status) found.push_back(index);
      return found.size() >= n;
    });
    if (!came) return std::nullopt;
    return found;
  }

  // nullopt until an answer or a failed read has been recorded for that connection.
  std::optional<unsigned> status(std::size_t index) {
    std::lock_guard lock(m_mutex);
    const auto it = m_status.find(index);
    if (it == m_status.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Holds the socket together with the buffer and response its read fills. Keeping each one behind
  // a unique_ptr means vector growth never moves them under a pending read.
  struct Connection {
    explicit Connection(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
  };

  std::uint16_t m_port;
  asio::io_context m_io;
  asio::executor_work_guard<asio::io_context::executor_type> m_work;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::unique_ptr<Connection>> m_connections;
  std::map<std::size_t, unsigned> m_status;
  std::thread m_thread;
};

// Ends when the timer is cancelled. The error is swallowed so the coroutine finishes normally; the
// fixture passes it to serve and cancels m_stop to end the service.
asio::awaitable<void> until_cancelled(asio::steady_timer& timer) {
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// The service on a port of its own over the hung sound server, with a worker pool of four.
class DeviceLane : public ::testing::Test {
 protected:
  static constexpr int workers = 4;

  // Binding port 0 lets the system pick a free port, which is read back for the router and the
  // clients. HTTP I/O runs on m_http's single thread, with m_work's executor handed to serve.
  DeviceLane() {
    auto acceptor = http_server::bind_loopback(m_http.get_executor(), 0);
    EXPECT_TRUE(acceptor) << acceptor.error().message();
    m_port = acceptor->local_endpoint().port();
    auto router =
        std::make_shared<const router::Router>(endpoints::Services{m_state.shared_app(), m_sound}, m_port);
    asio::co_spawn(
        m_http,
        http_server::serve(std::move(*acceptor), router, until_cancelled(m_stop), m_work.get_executor()),
        [this](std::exception_ptr) { m_served.set_value(); });
    m_threads.emplace_back([this] { m_http.run(); });
    for (int i = 0; i < workers; ++i) m_threads.emplace_back([this] { m_work.run(); });
  }

  // Hung callers are released first so the workers can finish. The timer is then cancelled on
  // m_http's own thread, and serve's end is awaited before the work guard is dropped and both
  // contexts are stopped and joined.
  ~DeviceLane() override {
    m_sound->release();
    asio::post(m_http, [this] { m_stop.cancel(); });
    EXPECT_EQ(m_served.get_future().wait_for(10s), std::future_status::ready);
    m_work_guard.reset();
    m_http.stop();
    m_work.stop();
    for (auto& t : m_threads) t.join();
  }

  testing::StateFixture m_state;
  std::shared_ptr<HungSoundServer> m_sound = std::make_shared<HungSoundServer>();
  // The workers outlive the HTTP context, as in the bridge.
  asio::io_context m_work{workers};
  asio::executor_work_guard<asio::io_context::executor_type> m_work_guard = asio::make_work_guard(m_work);
  asio::io_context m_http{1};
  // Expires at time_point::max(), so only the cancel in the destructor ends until_cancelled.
  asio::steady_timer m_stop{m_http, asio::steady_timer::time_point::max()};
  std::promise<void> m_served;
  std::uint16_t m_port = 0;
  std::vector<std::thread> m_threads;
};

// With 8 device requests and admitted places, one runs and device_requests_waiting wait; every
// other request must be refused with 503.
TEST_F(DeviceLane, AHungSoundServerHoldsOneWorkerAndAFewRequestsWhileTheRestKeepsRunning) {
  constexpr std::size_t device_requests = 2 * workers;
  constexpr std::size_t admitted = 1 + http_server::device_requests_waiting;
  Clients clients(m_port);
  for (std::size_t i = 0; i < device_requests; ++i) clients.send("/audio/devices");
  // The refusals tell that every request has been taken: one runs, the lane is full behind it.
  const auto refused = clients.wait_for(503, device_requests - admitted);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(m_sound->wait_for_a_caller());

  // A task posted to the pool runs, which shows the hung request holds only part of the pool.
  std::promise<void> ran;
  asio::post(m_work, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready) << "the worker pool is starved";
  const std::size_t health = clients.send("/health");
  EXPECT_TRUE(clients.wait_for(200, 1));
  EXPECT_EQ(clients.status(health), 200u);
  EXPECT_EQ(m_sound->most_waiting(), 1);

  m_sound->release();
  // admitted + 1 answers: every admitted device request plus the /health request.
  EXPECT_TRUE(clients.wait_for(200, admitted + 1));
  for (std::size_t i = 0; i < device_requests; ++i) {
    const bool was_refused = std::find(refused->begin(), refused->end(), i) != refused->end();
    EXPECT_EQ(clients.status(i), was_refused ? 503u : 200u) << i;
  }
  EXPECT_EQ(m_sound->most_waiting(), 1);
  // Refused requests never reached the sound server: the count of listings equals admitted.
  EXPECT_EQ(m_sound->lists_asked(), admitted);
}

TEST_F(DeviceLane, ARequestWhoseClientLeftIsDroppedBeforeItRuns) {
  Clients clients(m_port);
  const std::size_t running = clients.send("/audio/devices");
  ASSERT_TRUE(m_sound->wait_for_a_caller());
  // One more than the lane holds: the one refused tells the others wait.
  std::vector<std::size_t> behind;
  // Sends device_requests_waiting + 1 requests, one more than the lane holds, so exactly one is
  // refused.
  for (std::size_t i = 0; i <= http_server::device_requests_waiting; ++i)
    behind.push_back(clients.send("/audio/devices"));
  const auto refused = clients.wait_for(503, 1);
  ASSERT_TRUE(refused);
  // Removes the refused index, leaving only the requests waiting in the lane.
  std::erase(behind, refused->front());
  ASSERT_EQ(behind.size(), http_server::device_requests_waiting);
  // Two waiting clients leave. After release only the running request and behind[1] and behind[3]
  // may answer, and three listings show the two that left never ran.
  clients.close(behind[0]);
  clients.close(behind[2]);

  m_sound->release();
  const auto answered = clients.wait_for(200, 3);
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, (std::vector<std::size_t>{running, behind[1], behind[3]}));
  EXPECT_EQ(m_sound->lists_asked(), 3u);
}

}  // namespace
}  // namespace embervale_mumble_bridge
