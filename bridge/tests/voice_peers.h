// The voice server's side for tests: the real mumble-server (murmurd) on loopback, a small voice
// client of the tests' own, and a scripted TLS server for what murmurd never sends.
#pragma once

#include "e2e_support.h"
#include "mumble_client/audio_paths.h"
#include "mumble_client/framing.h"
#include "mumble_client/session.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace voice_peers {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using embervale_mumble_bridge::mumble_client::framing::Frame;

// The certificate the test build pins, and its key.
[[nodiscard]] std::filesystem::path pinned_cert();
[[nodiscard]] std::filesystem::path pinned_key();

// A certificate and key that are not the pinned ones, made in `folder`.
struct CertPair {
  std::filesystem::path cert;
  std::filesystem::path key;
};
[[nodiscard]] CertPair make_other_cert(const std::filesystem::path& folder);

// murmurd on 127.0.0.1 and a free port, with its database and log in a folder of its own.
class Murmur {
 public:
  struct Options {
    std::optional<std::string> server_password = {};
    int bandwidth = 128000;
    std::optional<CertPair> cert = {};  // default: the pinned certificate
  };
  explicit Murmur(Options options);
  Murmur() : Murmur(Options{}) {}
  ~Murmur();

  [[nodiscard]] std::uint16_t port() const { return m_port; }
  // Starts it and waits until it accepts connections.
  void start();
  // SIGKILL, as a crash would.
  void kill();
  // SIGSTOP and SIGCONT: a frozen server keeps its sockets open and answers nothing.
  void pause();
  void resume();
  [[nodiscard]] std::string log() const;

 private:
  e2e::TempDir m_dir;
  std::uint16_t m_port;
  std::unique_ptr<e2e::Child> m_child;
  int m_starts = 0;
};

// Frames as they arrive on a connection, read on a thread of the peer's own.
class FrameLog {
 public:
  void add(Frame frame);
  // Waits until a frame satisfies `match`; the frame, or nothing after `timeout`.
  [[nodiscard]] std::optional<Frame> wait_for(const std::function<bool(const Frame&)>& match,
                                              std::chrono::milliseconds timeout = 10s);
  [[nodiscard]] std::vector<Frame> all() const;
  // When each frame of all() arrived.
  [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> arrivals() const;

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Frame> m_frames;
  std::vector<std::chrono::steady_clock::time_point> m_arrivals;
};

// A voice client for tests: Version, Authenticate with `name`, then it reads and records every
// frame until closed. Accepts any server certificate.
class TestClient {
 public:
  TestClient(std::uint16_t port, const std::string& name);
  ~TestClient();
  void send(const Bytes& frame);
  [[nodiscard]] FrameLog& frames() { return m_frames; }
  // Its own session, from the server's ServerSync.
  [[nodiscard]] std::uint32_t session();

 private:
  boost::asio::io_context m_io;
  boost::asio::ssl::context m_tls{boost::asio::ssl::context::tls_client};
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> m_stream{m_io, m_tls};
  FrameLog m_frames;
  std::thread m_reader;
};

// One accepted connection of the scripted server, after the handshake. Reads block with a
// time-out; the script runs on the server's thread.
class ScriptedConnection {
 public:
  explicit ScriptedConnection(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream)
      : m_stream(stream) {}
  // The next frame, or nothing when the peer closed or `timeout` passed.
  [[nodiscard]] std::optional<Frame> read_frame(std::chrono::milliseconds timeout = 10s);
  void write(const Bytes& bytes);
  // TLS close notification, then the end of the TCP stream.
  void close_notify();
  // The end of the TCP stream without a close notification.
  void close_bare();

 private:
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& m_stream;
  embervale_mumble_bridge::mumble_client::framing::FrameSplitter m_splitter;
};

// A TLS server on 127.0.0.1 and a free port with the pinned certificate. Each accepted
// connection runs the script for its index (0 for the first); it records the server name the
// client sent.
class ScriptedServer {
 public:
  using Script = std::function<void(ScriptedConnection&, int index)>;
  // `before_handshake` runs on the server's thread once a connection is accepted.
  explicit ScriptedServer(Script script, std::function<void(int index)> before_handshake = {});
  ~ScriptedServer();

  [[nodiscard]] std::uint16_t port() const { return m_port; }
  // The connections handled so far.
  [[nodiscard]] int accepted() const;
  // The SNI of the last handshake; empty when none was sent.
  [[nodiscard]] std::optional<std::string> last_server_name() const;
  // Waits until `n` scripts have finished.
  [[nodiscard]] bool wait_finished(int n, std::chrono::milliseconds timeout = 20s);

 private:
  void serve();

  Script m_script;
  std::function<void(int index)> m_before_handshake;
  boost::asio::io_context m_io;
  boost::asio::ssl::context m_tls{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor m_acceptor{m_io};
  std::uint16_t m_port = 0;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_accepted = 0;
  int m_finished = 0;
  std::optional<std::string> m_server_name;
  bool m_stopping = false;
  std::thread m_thread;
};

// Shuts down the sending side of this process's TCP connections to 127.0.0.1:`port`, as a broken
// network would: the next write on them fails, their reads go on. How many there were.
int break_sending(std::uint16_t port);

// The bridge's command-line arguments for a voice connection as `user` to `host`:`port`.
[[nodiscard]] inline std::vector<std::string> voice_args(std::uint16_t port, const std::string& user,
                                                         const std::string& host = "127.0.0.1") {
  return {"--mumble-username", user, "--mumble-host", host, "--mumble-port", std::to_string(port)};
}

struct SupervisorOptions {
  std::string host = "127.0.0.1";
  // Empty: the system's resolver.
  embervale_mumble_bridge::mumble_client::NameLookup lookup = {};
  int threads = 2;
  std::chrono::seconds connect_timeout = embervale_mumble_bridge::mumble_client::default_connect_timeout;
  std::chrono::seconds write_timeout = embervale_mumble_bridge::mumble_client::default_write_timeout;
};

// The voice supervisor, connecting to `host`:`port` as `user` with the pinned certificate, on a
// run time of its own for as long as the object lives; its end stops the run time, joins its
// threads and destroys it, as the bridge's end does.
class RunningSupervisor {
 public:
  RunningSupervisor(std::uint16_t port, const std::string& user, embervale_mumble_bridge::VoiceShares shares,
                    std::shared_ptr<embervale_mumble_bridge::mumble_client::AudioPaths> audio,
                    SupervisorOptions options = {});
  ~RunningSupervisor();

  // Keeps every thread of the run time busy for `duration`, as a loaded machine would; returns
  // once all of them are held.
  void hold_threads(std::chrono::milliseconds duration);

 private:
  boost::asio::io_context m_io;
  std::vector<std::thread> m_threads;
};

// Polls `condition` every 10 ms; false once `timeout` has passed.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds timeout = 10s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Protobuf payload bytes of a message, framed.
template <class Message>
Bytes frame_of(std::uint16_t type, const Message& message) {
  std::string payload;
  message.SerializeToString(&payload);
  return embervale_mumble_bridge::mumble_client::framing::encode(
      type, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

}  // namespace voice_peers
