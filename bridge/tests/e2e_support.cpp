// Child processes, the running bridge, the HTTP clients and the reader process.
#include "e2e_support.h"

#include "platform/shm.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// `environ` is the POSIX process environment, which no standard header is required to declare;
// child_environment copies from it.
extern char** environ;

namespace e2e {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// This process's entries minus SPDLOG_LEVEL and EMBERVALE_TEST_SHM_TAG, then `extra` appended, so
// a caller's setting of either of those two names is the only one the child sees.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("SPDLOG_LEVEL=") || entry.starts_with("EMBERVALE_TEST_SHM_TAG=")) continue;
    env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Pointers into `v`'s strings plus the null terminator that posix_spawnp wants for argv and envp;
// they stay valid only while `v` lives unchanged, which is why the constructor keeps `args` and
// `environment` as locals until the spawn returns.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::filesystem::path& out, const std::filesystem::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input from /dev/null, so a child that reads input sees end of file at once instead of
  // waiting on the test runner's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both files are created with mode 0600 and truncated, so a file reused by a later child holds
  // only that child's output.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = argv;
  std::vector<std::string> environment = child_environment(env);
  auto c_args = c_strings(args);
  auto c_env = c_strings(environment);
  // posix_spawnp searches PATH for argv[0] and returns an error number instead of setting errno,
  // hence strerror(rc).
  const int rc = ::posix_spawnp(&m_pid, c_args[0], &actions, nullptr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawnp " + argv[0] + ": " + std::strerror(rc));
}

Child::~Child() {
  // A child that wait has not reaped yet is killed and reaped here, so neither a stray process nor
  // a zombie outlives the object.
  if (!m_status) {
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
}

void Child::signal(int sig) const {
  // Once reaped, the pid may be another process's.
  if (!m_status) ::kill(m_pid, sig);
}

// Polls waitpid with WNOHANG every 5 ms until the child is reaped or the deadline passes; the
// status is kept in m_status so later calls return it at once. Example: a child killed by SIGTERM
// (15) gives 128 + 15 = 143.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!m_status) {
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Checked after the poll, so a zero timeout still looks once.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return m_status;
}

bool Child::running() {
  // A zero timeout does one non-blocking waitpid; if the child has ended it is reaped here and its
  // status kept.
  return !wait(0ms);
}

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  TempDir dir;
  // The files live in a TempDir removed when run returns, so they are read before that; on the
  // timeout path the Child destructor kills the process.
  Child child(argv, env, dir.path() / "out", dir.path() / "err");
  const auto status = child.wait(60s);
  if (!status) throw std::runtime_error(argv[0] + " did not end");
  return RunResult{*status, read_file(dir.path() / "out"), read_file(dir.path() / "err")};
}

// Binding port 0 lets the kernel choose a loopback port, which is read back before the socket
// closes; nothing holds it afterwards, which is why Bridge retries.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string bridge_binary() {
  return BRIDGE_BINARY;
}
std::string shm_peek_binary() {
  return SHM_PEEK_BINARY;
}

std::string unique_tag() {
  static std::atomic<int> counter{0};
  // Process id plus an atomic per-process counter, so tags differ between concurrent test
  // processes and between threads of one.
  return "e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

std::string system_name(std::string_view block_name) {
  return platform::shm::system_name(block_name);
}

Bridge::Bridge(Options options) : m_tag(options.tag.value_or(unique_tag())) {
  // A free port can be taken by someone else before the bridge binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The tag is set once in the initializer, so every attempt uses the same block names; with a
    // fixed port every attempt uses that port too.
    m_port = options.port.value_or(free_port());
    std::vector<std::string> argv = options.run_through;
    argv.insert(argv.end(), {bridge_binary(), "--port", std::to_string(m_port)});
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env = options.env;
    env.push_back("EMBERVALE_TEST_SHM_TAG=" + m_tag);
    m_child = std::make_unique<Child>(argv, env, m_dir.path() / "out", m_dir.path() / "err");
    // Without waiting, the bridge is returned as spawned, with no check that it started.
    if (!options.wait_until_serving) return;
    // Serving has begun (and Ctrl-C is handled) once a request is answered.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The loop stops early once the child has exited, so a bridge that failed to bind is noticed
    // without waiting the full 10 s.
    while (m_child->running() && std::chrono::steady_clock::now() < deadline) {
      try {
        // A fresh connection per try: a refused connect throws from HttpClient's constructor and
        // the loop tries again 2 ms later.
        HttpClient probe(m_port);
        probe.request(http::verb::get, "/audio/voice-range");
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(2ms);
      }
    }
    // Retries only when the bridge exited, no fixed port was asked for, and its log says "Address
    // already in use"; a bridge still running without answering, or any other failure, throws. The
    // next Child truncates the same log file.
    if (m_child->running() || options.port || log().find("Address already in use") == std::string::npos)
      break;
  }
  const std::string failed_log = log();
  // No destructor runs for a constructor that throws.
  m_child.reset();
  // An empty tag means the real names, which are left in place, as in the destructor.
  if (!m_tag.empty()) {
    platform::shm::remove(talking_block_name());
    platform::shm::remove(link_block_name());
  }
  throw std::runtime_error("the bridge did not start serving:\n" + failed_log);
}

Bridge::~Bridge() {
  // The bridge is killed and reaped before its blocks' names are removed.
  m_child.reset();
  if (m_tag.empty()) return;
  platform::shm::remove(talking_block_name());
  platform::shm::remove(link_block_name());
}

std::string Bridge::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

std::string Bridge::talking_block_name() const {
  // The tag becomes a suffix: tag "e2e-4242-0" gives "MumbleLink.e2e-4242-0"; an empty tag gives
  // the bare name.
  return "Local\\EmbervaleVoiceOverlay" + (m_tag.empty() ? "" : "." + m_tag);
}
std::string Bridge::link_block_name() const {
  return "MumbleLink" + (m_tag.empty() ? "" : "." + m_tag);
}

std::string Bridge::log() const {
  // The log is the child's standard error, read afresh on each call, so it holds what has been
  // written so far.
  return read_file(m_dir.path() / "err");
}

bool Bridge::wait_for_log(std::string_view text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::size_t Bridge::count_in_log(std::string_view text) const {
  const std::string all = log();
  std::size_t n = 0;
  // Searching resumes after each match, so matches never overlap: "aa" in "aaa" counts 1.
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

void Bridge::interrupt() const {
  signal(SIGINT);
}

void Bridge::signal(int sig) const {
  m_child->signal(sig);
}

std::optional<int> Bridge::wait(std::chrono::milliseconds timeout) {
  return m_child->wait(timeout);
}

std::vector<std::vector<unsigned char>> peek(const std::string& block_name, std::size_t size, int samples) {
  // Runs the reader with the system's name and the size, adding "samples N" only for more than one
  // sample.
  std::vector<std::string> argv = {shm_peek_binary(), system_name(block_name), std::to_string(size)};
  if (samples > 1) {
    argv.emplace_back("samples");
    argv.push_back(std::to_string(samples));
  }
  const RunResult r = run(argv);
  if (r.status != 0) throw std::runtime_error("shm_peek: " + r.err);
  std::vector<std::vector<unsigned char>> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<unsigned char> bytes;
    // Each output line is one sample in hex, read two characters per byte: "0aff" gives {0x0a,
    // 0xff}; an odd trailing character is dropped by the `i + 1` bound.
    for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
      bytes.push_back(static_cast<unsigned char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    }
    out.push_back(std::move(bytes));
  }
  return out;
}

// Lives as long as the client; the buffer persists across requests so bytes read past one response
// stay for the next.
struct HttpClient::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  boost::beast::flat_buffer buffer;
  std::uint16_t port;
};

HttpClient::HttpClient(std::uint16_t port) : m_impl(std::make_unique<Impl>()) {
  m_impl->port = port;
  m_impl->socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
}

HttpClient::~HttpClient() = default;

http::response<http::string_body> HttpClient::request(http::verb method, std::string_view target,
                                                      std::string body, std::string_view content_type) {
  // The 11 is HTTP/1.1, where connections stay open by default, so one socket serves every
  // request.
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(m_impl->port));
  // Content-Type and body only when there is a body; prepare_payload then sets Content-Length to
  // match.
  if (!body.empty()) {
    req.set(http::field::content_type, content_type);
    req.body() = std::move(body);
  }
  req.prepare_payload();
  http::write(m_impl->socket, req);
  http::response_parser<http::string_body> parser;
  // A HEAD response announces a body length it never sends, so the parser must not wait for one.
  parser.skip(method == http::verb::head);
  http::read(m_impl->socket, m_impl->buffer, parser);
  return parser.release();
}

RawConnection::RawConnection(std::uint16_t port) {
  m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
}

RawConnection::~RawConnection() {
  close();
}

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns writing to a closed
    // peer into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool RawConnection::receive(std::string& out, std::chrono::steady_clock::time_point until) {
  // Rounded up so a remainder under 1 ms still waits, and clamped at 0 so a passed deadline makes
  // poll look once without blocking.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  pollfd p{m_fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) return false;
  char buf[65536];
  const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
  // recv returns 0 on an orderly close; that and an error both count as the peer closing, which
  // ends read_until_closed.
  if (n <= 0) {
    m_peer_closed = true;
    return false;
  }
  out.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string RawConnection::read_some(std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // receive waits for data up to the deadline, so this returns only at the deadline or when the
  // peer closes, with everything received meanwhile.
  while (receive(out, deadline) && std::chrono::steady_clock::now() < deadline) {
  }
  return out;
}

std::string RawConnection::read_response(std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Headers are lowercased so Content-Length matches in any case; stoul skips the space after
    // the colon. With no length the response ends at the blank line. Example: headers ending at
    // index 100 with length 5 need 100 + 4 + 5 = 109 bytes.
    if (const auto end = out.find("\r\n\r\n"); end != std::string::npos) {
      std::string lower = out.substr(0, end);
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t length = 0;
      if (const auto at = lower.find("content-length:"); at != std::string::npos) {
        length = std::stoul(lower.substr(at + 15));
      }
      if (out.size() >= end + 4 + length) return out;
    }
    if (!receive(out, deadline)) return out;
  }
}

std::string RawConnection::read_until_closed(std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!m_peer_closed && std::chrono::steady_clock::now() < deadline) out += read_some(20ms);
  return out;
}

std::uint16_t RawConnection::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port the kernel gave this end at connect.
  return ntohs(addr.sin_port);
}

void RawConnection::shutdown_send() {
  ::shutdown(m_fd, SHUT_WR);
}

void RawConnection::close() {
  if (m_fd >= 0) ::close(m_fd);
  // -1 makes a second close, including the destructor's after an explicit one, do nothing.
  m_fd = -1;
}

}  // namespace e2e
