// murmurd in a folder of its own, the tests' voice client and the scripted TLS server.
#include "voice_peers.h"

#include "mumble_client/messages.h"
#include "mumble_client/mumble.pb.h"
#include "mumble_client/tasks.h"

#include "deployment.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <stdexcept>

namespace voice_peers {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace messages = embervale_mumble_bridge::mumble_client::messages;

bool accepts_connections(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// Splits the milliseconds into the timeval fields of SO_RCVTIMEO. For example, 2500 ms gives
// tv_sec 2 and tv_usec 500000.
void set_receive_timeout(tcp::socket& socket, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

std::filesystem::path pinned_cert() {
  return EMBERVALE_TEST_VOICE_CERT;
}
std::filesystem::path pinned_key() {
  return EMBERVALE_TEST_VOICE_KEY;
}

// Runs openssl req to make a self-signed RSA 2048 certificate with CN=test and an unencrypted key,
// written into the given folder. Its digest cannot match the pinned one. A nonzero exit status
// throws, carrying openssl's error output.
CertPair make_other_cert(const std::filesystem::path& folder) {
  CertPair pair{folder / "other-cert.pem", folder / "other-key.pem"};
  const auto made =
      e2e::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                "/CN=test", "-keyout", pair.key.string(), "-out", pair.cert.string()});
  if (made.status != 0) throw std::runtime_error("openssl: " + made.err);
  return pair;
}

// The port is picked and the ini is written once, so every start reuses the same port, database
// and log file. Without options.cert, the pinned pair is used, which the bridge accepts.
Murmur::Murmur(Options options) : m_dir("murmur"), m_port(e2e::free_port()) {
  const auto cert = options.cert ? *options.cert : CertPair{pinned_cert(), pinned_key()};
  std::ofstream ini(m_dir.path() / "murmur.ini");
  ini << "host=127.0.0.1\n"
      << "port=" << m_port << "\n"
      << "database=" << (m_dir.path() / "murmur.sqlite").string() << "\n"
      << "logfile=" << (m_dir.path() / "murmur.log").string() << "\n"
      << "sslCert=" << cert.cert.string() << "\n"
      << "sslKey=" << cert.key.string() << "\n"
      << "bandwidth=" << options.bandwidth << "\n"
      << "users=10\n"
      << "welcometext=\n"
      // Skips the start-up benchmark of the password hash.
      << "kdfiterations=1000\n"
      // Any name of word characters and the usual punctuation, no blanks (the ini format
      // escapes each backslash).
      << R"(username=[-=\\w\\[\\]\\{\\}\\(\\)\\@\\|\\.]+)"
      << "\n";
  // Only set when a password is given; the WrongServerPW case depends on it.
  if (options.server_password) ini << "serverpassword=" << *options.server_password << "\n";
  // As root it would switch to its own system user, who cannot write this folder.
  if (::geteuid() == 0) ini << "uname=root\n";
}

// m_child is null once the server has been killed, so a stopped server is not signalled again.
Murmur::~Murmur() {
  if (m_child) kill();
}

// Each start writes its stdout to a file of its own, such as stdout-1 and then stdout-2 after a
// restart. It polls the port every 50 ms. It throws, carrying stdout and murmur.log, if murmurd
// exits or 30 s pass first.
void Murmur::start() {
  ++m_starts;
  const auto out = m_dir.path() / ("stdout-" + std::to_string(m_starts));
  m_child = std::make_unique<e2e::Child>(
      std::vector<std::string>{"/usr/sbin/murmurd", "-fg", "-ini", (m_dir.path() / "murmur.ini").string()},
      std::vector<std::string>{}, out, out);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!accepts_connections(m_port)) {
    if (std::chrono::steady_clock::now() > until || !m_child->running()) {
      throw std::runtime_error("murmurd did not start: " + e2e::read_file(out) + log());
    }
    std::this_thread::sleep_for(50ms);
  }
}

// Waiting reaps the killed child before the pointer is dropped, and start() can then launch a new
// one.
void Murmur::kill() {
  m_child->signal(SIGKILL);
  (void)m_child->wait();
  m_child.reset();
}

// A stopped process keeps its sockets open; resume() continues it with SIGCONT.
void Murmur::pause() {
  m_child->signal(SIGSTOP);
}

void Murmur::resume() {
  m_child->signal(SIGCONT);
}

std::string Murmur::log() const {
  return e2e::read_file(m_dir.path() / "murmur.log");
}

int break_sending(std::uint16_t port) {
  int broken = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET)
      continue;
    if (ntohs(peer.sin_port) != port || ntohl(peer.sin_addr.s_addr) != INADDR_LOOPBACK) continue;
    if (::shutdown(fd, SHUT_WR) == 0) ++broken;
  }
  return broken;
}

namespace bridge = embervale_mumble_bridge;

// Runs the bridge's voice_supervisor coroutine in this process, on a strand of an io_context
// driven by options.threads threads. The pinned digest comes from deployment::voice_cert_sha256. A
// lookup from the options replaces the one in the config.
RunningSupervisor::RunningSupervisor(std::uint16_t port, const std::string& user, bridge::VoiceShares shares,
                                     std::shared_ptr<bridge::mumble_client::AudioPaths> audio,
                                     SupervisorOptions options)
    : m_io(options.threads) {
  namespace mc = bridge::mumble_client;
  mc::SessionConfig config{options.host, port, user, *mc::tls::parse_pin(deployment::voice_cert_sha256)};
  if (options.lookup) config.lookup = std::move(options.lookup);
  config.connect_timeout = options.connect_timeout;
  config.write_timeout = options.write_timeout;
  asio::co_spawn(asio::make_strand(m_io),
                 mc::voice_supervisor(std::move(config), std::move(shares), std::move(audio)),
                 asio::detached);
  for (int i = 0; i < options.threads; ++i) m_threads.emplace_back([this] { m_io.run(); });
}

// Posts one blocking handler per thread. The latch lets none of them start sleeping until every
// thread holds one, and held->wait() returns at that point. All the threads then sleep until the
// deadline measured from the call, so the io_context runs nothing for that long.
void RunningSupervisor::hold_threads(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  auto held = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(m_threads.size()));
  for (std::size_t i = 0; i < m_threads.size(); ++i) {
    asio::post(m_io, [held, until] {
      // Each holds its thread until all are held, so that no thread takes two of them.
      held->arrive_and_wait();
      std::this_thread::sleep_until(until);
    });
  }
  held->wait();
}

// stop() makes each run() return without running the handlers still queued, and the threads are
// joined after that.
RunningSupervisor::~RunningSupervisor() {
  m_io.stop();
  for (auto& t : m_threads) t.join();
}

// m_frames and m_arrivals grow together, so the same index pairs a frame with its arrival time.
// The notify comes after the lock is released.
void FrameLog::add(Frame frame) {
  {
    std::lock_guard lock(m_mutex);
    m_frames.push_back(std::move(frame));
    m_arrivals.push_back(std::chrono::steady_clock::now());
  }
  m_changed.notify_all();
}

// seen keeps its value across wake-ups, so each frame is matched once per call, and frames logged
// before the call are checked before any wait. Returns a copy of the first match, or nullopt when
// the timeout passes first.
std::optional<Frame> FrameLog::wait_for(const std::function<bool(const Frame&)>& match,
                                        std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  std::size_t seen = 0;
  std::optional<Frame> found;
  m_changed.wait_for(lock, timeout, [&] {
    for (; seen < m_frames.size(); ++seen) {
      if (match(m_frames[seen])) {
        found = m_frames[seen];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<Frame> FrameLog::all() const {
  std::lock_guard lock(m_mutex);
  return m_frames;
}

std::vector<std::chrono::steady_clock::time_point> FrameLog::arrivals() const {
  std::lock_guard lock(m_mutex);
  return m_arrivals;
}

// verify_none accepts any server certificate. Version and Authenticate are written synchronously
// before the reader thread starts. After that, every use of m_stream goes through m_io on that
// thread.
TestClient::TestClient(std::uint16_t port, const std::string& name) {
  m_stream.set_verify_mode(asio::ssl::verify_none);
  m_stream.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  m_stream.lowest_layer().set_option(tcp::no_delay(true));
  m_stream.handshake(asio::ssl::stream_base::client);
  asio::write(m_stream, asio::buffer(messages::version_frame()));
  asio::write(m_stream, asio::buffer(messages::authenticate_frame(name)));
  m_reader = std::thread([this] {
    auto splitter = std::make_shared<embervale_mumble_bridge::mumble_client::framing::FrameSplitter>();
    auto buffer = std::make_shared<std::array<std::uint8_t, 16384>>();
    // Each completed read appends its bytes and moves every whole frame into m_frames. It reads
    // again only while there is no error, so a closed stream leaves m_io without work and run()
    // returns.
    std::function<void()> read_more = [&, splitter, buffer] {
      m_stream.async_read_some(asio::buffer(*buffer),
                               [&, splitter, buffer](boost::system::error_code ec, std::size_t n) {
                                 splitter->append(std::span(buffer->data(), n));
                                 while (auto frame = splitter->next()) {
                                   // An empty inner value means the buffered bytes do not yet hold
                                   // a whole frame, so the next read is awaited.
                                   if (!*frame) break;
                                   m_frames.add(std::move(**frame));
                                 }
                                 if (!ec) read_more();
                               });
    };
    read_more();
    m_io.run();
  });
}

// The close is posted so that it runs on the reader thread, which ends the pending read and lets
// run() return before the join.
TestClient::~TestClient() {
  asio::post(m_io, [this] {
    boost::system::error_code ignored;
    m_stream.lowest_layer().close(ignored);
  });
  m_reader.join();
}

// Writes on the reader's thread and blocks the caller until the write is done, which keeps the
// reference captures valid. Write errors are ignored.
void TestClient::send(const Bytes& frame) {
  std::promise<void> written;
  asio::post(m_io, [&] {
    boost::system::error_code ec;
    asio::write(m_stream, asio::buffer(frame), ec);
    written.set_value();
  });
  written.get_future().wait();
}

// Waits for the first type 5 (ServerSync) frame and returns its session field; throws if none
// arrives in time.
std::uint32_t TestClient::session() {
  const auto sync = m_frames.wait_for([](const Frame& f) { return f.type == 5; });
  if (!sync) throw std::runtime_error("no ServerSync");
  embervale_mumble_bridge::mumble_client::proto::ServerSync s;
  s.ParseFromArray(sync->payload.data(), static_cast<int>(sync->payload.size()));
  return s.session();
}

// Frames already buffered are returned before any read. A failed read, a timeout or a frame the
// splitter refuses all give nullopt.
std::optional<Frame> ScriptedConnection::read_frame(std::chrono::milliseconds timeout) {
  set_receive_timeout(m_stream.next_layer(), timeout);
  std::array<std::uint8_t, 16384> buffer;
  for (;;) {
    auto frame = m_splitter.next();
    if (!frame) return std::nullopt;
    if (*frame) return std::move(**frame);
    boost::system::error_code ec;
    const std::size_t n = m_stream.read_some(asio::buffer(buffer), ec);
    if (ec) return std::nullopt;
    m_splitter.append(std::span(buffer.data(), n));
  }
}

// Errors are ignored, so a script can carry on after the bridge has gone.
void ScriptedConnection::write(const Bytes& bytes) {
  boost::system::error_code ec;
  asio::write(m_stream, asio::buffer(bytes), ec);
}

// The TLS shutdown sends close_notify and waits for the peer's answer; the 2 s receive timeout
// bounds that wait. The TCP socket is then shut down and closed.
void ScriptedConnection::close_notify() {
  boost::system::error_code ec;
  // Sends the close notification; the bridge answers it or just goes, either ends the wait.
  set_receive_timeout(m_stream.next_layer(), 2s);
  m_stream.shutdown(ec);
  m_stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  m_stream.next_layer().close(ec);
}

// Closes TCP without any close_notify, which the bridge reports as a truncated stream.
void ScriptedConnection::close_bare() {
  boost::system::error_code ec;
  m_stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  m_stream.next_layer().close(ec);
}

ScriptedServer::ScriptedServer(Script script, std::function<void(int index)> before_handshake)
    : m_script(std::move(script)), m_before_handshake(std::move(before_handshake)) {
  m_tls.use_certificate_chain_file(pinned_cert().string());
  m_tls.use_private_key_file(pinned_key().string(), asio::ssl::context::pem);
  SSL_CTX_set_tlsext_servername_arg(m_tls.native_handle(), this);
  SSL_CTX_set_tlsext_servername_callback(
      m_tls.native_handle(), +[](SSL* ssl, int*, void* arg) -> int {
        auto* self = static_cast<ScriptedServer*>(arg);
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard lock(self->m_mutex);
        self->m_server_name = name ? std::optional<std::string>(name) : std::nullopt;
        return SSL_TLSEXT_ERR_OK;
      });
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  m_acceptor.open(endpoint.protocol());
  m_acceptor.set_option(tcp::acceptor::reuse_address(true));
  m_acceptor.bind(endpoint);
  m_acceptor.listen();
  m_port = m_acceptor.local_endpoint().port();
  m_thread = std::thread([this] { serve(); });
}

// After m_stopping is set, one connect makes the blocking accept return; serve then sees the flag
// and ends. A script still running is waited for by the join.
ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  // Wakes the accept.
  (void)accepts_connections(m_port);
  m_thread.join();
}

// Handles one connection at a time, numbering them from 0. The server name is cleared before each
// handshake, so last_server_name belongs to the latest one. The count of accepted connections
// includes failed handshakes, while the script runs only after a successful one. Finished is
// counted in both cases.
void ScriptedServer::serve() {
  for (int index = 0;; ++index) {
    tcp::socket socket(m_io);
    boost::system::error_code ec;
    m_acceptor.accept(socket, ec);
    {
      std::lock_guard lock(m_mutex);
      if (m_stopping || ec) return;
      m_server_name.reset();
    }
    if (m_before_handshake) m_before_handshake(index);
    asio::ssl::stream<tcp::socket> stream(std::move(socket), m_tls);
    set_receive_timeout(stream.next_layer(), 10s);
    stream.handshake(asio::ssl::stream_base::server, ec);
    {
      std::lock_guard lock(m_mutex);
      ++m_accepted;
    }
    if (!ec) {
      ScriptedConnection connection(stream);
      m_script(connection, index);
    }
    {
      std::lock_guard lock(m_mutex);
      ++m_finished;
    }
    m_changed.notify_all();
  }
}

int ScriptedServer::accepted() const {
  std::lock_guard lock(m_mutex);
  return m_accepted;
}

std::optional<std::string> ScriptedServer::last_server_name() const {
  std::lock_guard lock(m_mutex);
  return m_server_name;
}

// Returns true once n connections have finished, or false if the timeout passes first.
bool ScriptedServer::wait_finished(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] { return m_finished >= n; });
}

}  // namespace voice_peers
