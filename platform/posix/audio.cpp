// The audio device layer on PulseAudio: one threaded main loop per host, a context made on
// demand (never spawning a daemon) and replaced once it has failed, the server's sources as
// inputs and its sinks as outputs, and low-latency streams whose callbacks run on the loop.
#include "platform/audio.h"

#include <pulse/pulseaudio.h>

#include <sys/time.h>

#include <algorithm>
#include <cstddef>
#include <memory>

namespace platform::audio {
namespace {

// Recorded fragments of 20 ms: each wake-up of the loop costs more than the audio it carries,
// and 10 ms more on the way to the encoder is nothing a voice notices. Playback is asked for
// every 10 ms and holds 25 ms, since its period is the delay a received packet waits.
constexpr pa_usec_t capture_period_usec = 20 * PA_USEC_PER_MSEC;
constexpr pa_usec_t playback_period_usec = 10 * PA_USEC_PER_MSEC;
constexpr pa_usec_t playback_target_usec = 25 * PA_USEC_PER_MSEC;
// How long a connection or a stream's set-up may take, and a request that the server answers
// from what it knows (the device lists, the defaults). Once one of these waits has gone
// unanswered, the next ones give up at once until the server answers again: a server that hangs
// costs its callers one wait, not one per call.
constexpr pa_usec_t setup_limit_usec = 5 * PA_USEC_PER_SEC;
constexpr pa_usec_t query_limit_usec = 2 * PA_USEC_PER_SEC;

enum class Direction { Input, Output };

AudioError pulse_error(int code) {
  return AudioError(pa_strerror(code));
}

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : m_loop(loop) { pa_threaded_mainloop_lock(loop); }
  ~LoopLock() { pa_threaded_mainloop_unlock(m_loop); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* m_loop;
};

void signal_loop(void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

struct Deadline {
  pa_threaded_mainloop* loop;
  bool passed = false;
};

void on_deadline(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
  auto* deadline = static_cast<Deadline*>(userdata);
  deadline->passed = true;
  signal_loop(deadline->loop);
}

struct ContextUnref {
  void operator()(pa_context* context) const noexcept { pa_context_unref(context); }
};
// A reference to a context: the caller's while it uses it under the loop lock.
using ContextRef = std::unique_ptr<pa_context, ContextUnref>;

// The main loop and the current context; the context is used only under the loop lock.
class Connection {
 public:
  Connection() : m_loop(pa_threaded_mainloop_new()) {
    if (m_loop != nullptr && pa_threaded_mainloop_start(m_loop) < 0) {
      pa_threaded_mainloop_free(m_loop);
      m_loop = nullptr;
    }
  }
  ~Connection() {
    if (m_loop == nullptr) return;
    {
      LoopLock lock(m_loop);
      drop_context();
    }
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Null when the loop could not start.
  [[nodiscard]] pa_threaded_mainloop* loop() const { return m_loop; }

  // With the loop lock held: the ready context, connecting a new one when there is none or the
  // last one failed or ended, or waiting for the one another caller is connecting. The server
  // is the one libpulse finds (PULSE_SERVER, client.conf, the user's runtime folder). While the
  // server leaves an earlier wait unanswered, fails at once and sends it nothing.
  [[nodiscard]] Result<ContextRef> context() {
    if (m_unanswered) return pulse_error(PA_ERR_TIMEOUT);
    if (m_context == nullptr || !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context))) {
      drop_context();
      m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "embervale");
      if (m_context == nullptr) return AudioError("pa_context_new failed");
      pa_context_set_state_callback(m_context, on_context_state, this);
      if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        AudioError error = pulse_error(pa_context_errno(m_context));
        drop_context();
        return error;
      }
    }
    // Held across the wait: another caller may drop it meanwhile.
    ContextRef context(pa_context_ref(m_context));
    const bool settled = wait_for(setup_limit_usec, [c = context.get()] {
      const pa_context_state_t state = pa_context_get_state(c);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (settled && pa_context_get_state(context.get()) == PA_CONTEXT_READY) return context;
    // A connection still being made stays: its settling tells that the server answers again.
    if (!settled) return pulse_error(PA_ERR_TIMEOUT);
    AudioError error = pulse_error(pa_context_errno(context.get()));
    if (m_context == context.get()) drop_context();
    return error;
  }

  // With the loop lock held: waits (the lock released meanwhile) until `done()` holds or `limit`
  // has passed; whether it holds. Whatever `done` reads must signal the loop when it changes.
  template <class Done>
  bool wait_for(pa_usec_t limit, Done done) {
    if (done()) return true;
    if (m_unanswered) return false;
    Deadline deadline{m_loop};
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), limit);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    pa_time_event* event = api->time_new(api, &when, on_deadline, &deadline);
    while (!done() && !deadline.passed && !m_unanswered) pa_threaded_mainloop_wait(m_loop);
    api->time_free(event);
    if (done()) return true;
    if (deadline.passed) unanswered();
    return false;
  }

  // With the loop lock held: waits for `op` (which the caller no longer owns) to end, the
  // query limit or `limit` long.
  Result<void> finish(pa_context* context, pa_operation* op, pa_usec_t limit = query_limit_usec) {
    if (op == nullptr) return pulse_error(pa_context_errno(context));
    pa_operation_set_state_callback(
        op, [](pa_operation*, void* l) { signal_loop(l); }, m_loop);
    const bool ended = wait_for(limit, [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    const pa_operation_state_t state = pa_operation_get_state(op);
    if (!ended) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (state == PA_OPERATION_DONE) return {};
    return pulse_error(ended ? pa_context_errno(context) : PA_ERR_TIMEOUT);
  }

 private:
  static void on_context_state(pa_context* context, void* self) {
    auto* connection = static_cast<Connection*>(self);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state)) connection->m_unanswered = false;
    signal_loop(connection->m_loop);
  }

  // With the loop lock held, after a wait ran out: callers give up at once from now on, until
  // the server answers a probe or the connection it was making settles (or fails).
  void unanswered() {
    m_unanswered = true;
    // Those still waiting give up with this one.
    pa_threaded_mainloop_signal(m_loop, 0);
    if (m_probe != nullptr && pa_operation_get_state(m_probe) != PA_OPERATION_RUNNING) {
      pa_operation_unref(m_probe);
      m_probe = nullptr;
    }
    if (m_probe != nullptr || m_context == nullptr || pa_context_get_state(m_context) != PA_CONTEXT_READY)
      return;
    m_probe = pa_context_get_server_info(
        m_context,
        [](pa_context*, const pa_server_info*, void* self) {
          auto* connection = static_cast<Connection*>(self);
          connection->m_unanswered = false;
          signal_loop(connection->m_loop);
        },
        this);
    if (m_probe == nullptr) m_unanswered = false;
  }

  // Streams keep their own reference to the context they were made on.
  void drop_context() {
    if (m_probe != nullptr) {
      pa_operation_cancel(m_probe);
      pa_operation_unref(m_probe);
      m_probe = nullptr;
    }
    m_unanswered = false;
    if (m_context == nullptr) return;
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
  }

  pa_threaded_mainloop* m_loop;
  pa_context* m_context = nullptr;
  // The request sent once a wait had gone unanswered; its answer ends `m_unanswered`.
  pa_operation* m_probe = nullptr;
  bool m_unanswered = false;
};

struct DeviceInfo {
  std::string name;
  std::uint16_t channels;
  std::uint32_t rate;
};

struct Listing {
  std::vector<DeviceInfo> found;
  bool failed = false;
};

template <class PulseInfo>
void collect(pa_context*, const PulseInfo* info, int eol, void* userdata) {
  auto* listing = static_cast<Listing*>(userdata);
  if (eol < 0) listing->failed = true;
  if (eol != 0 || info == nullptr) return;
  listing->found.push_back({info->name, info->sample_spec.channels, info->sample_spec.rate});
}

struct DefaultNames {
  std::string source;
  std::string sink;
};

void read_defaults(pa_context*, const pa_server_info* info, void* userdata) {
  auto* names = static_cast<DefaultNames*>(userdata);
  if (info->default_source_name != nullptr) names->source = info->default_source_name;
  if (info->default_sink_name != nullptr) names->sink = info->default_sink_name;
}

class PulseDevice final : public Device {
 public:
  PulseDevice(Direction direction, DeviceInfo info) : m_direction(direction), m_info(std::move(info)) {}

  // In place: the text would also make an AudioError.
  Result<std::string> name() const override { return {boost::system::in_place_value, m_info.name}; }
  bool can_capture() const override { return m_direction == Direction::Input && m_info.channels > 0; }
  bool can_play() const override { return m_direction == Direction::Output && m_info.channels > 0; }
  // The device's own layout; PulseAudio converts to the float samples streams ask for.
  Result<DeviceConfig> default_input_config() const override {
    if (!can_capture()) return AudioError("'" + m_info.name + "' is not an input device");
    return DeviceConfig{m_info.channels, m_info.rate, SampleFormat::F32};
  }
  Result<DeviceConfig> default_output_config() const override {
    if (!can_play()) return AudioError("'" + m_info.name + "' is not an output device");
    return DeviceConfig{m_info.channels, m_info.rate, SampleFormat::F32};
  }

 private:
  Direction m_direction;
  DeviceInfo m_info;
};

Result<pa_sample_format_t> pulse_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32LE;
    case SampleFormat::I16:
      return PA_SAMPLE_S16LE;
    case SampleFormat::U16:
      return AudioError("PulseAudio has no unsigned 16-bit sample format (U16)");
    case SampleFormat::I8:
    case SampleFormat::I32:
    case SampleFormat::I64:
    case SampleFormat::U8:
    case SampleFormat::U32:
    case SampleFormat::U64:
    case SampleFormat::F64:
      break;
  }
  return AudioError("unsupported sample format for PulseAudio streams: " + std::string(format_name(format)));
}

struct Callbacks {
  InputCallback input;    // for capture streams
  OutputCallback output;  // for playback streams
  ErrorCallback error;
};

// A record or playback stream, built corked. Its callbacks run on the loop thread with the loop
// lock held, so that holding the lock keeps them out.
class PulseStream final : public Stream {
 public:
  PulseStream(std::shared_ptr<Connection> connection, pa_context* context, pa_stream* stream,
              const pa_sample_spec& spec, SampleFormat format, Callbacks callbacks)
      : m_connection(std::move(connection)),
        m_context(pa_context_ref(context)),
        m_stream(stream),
        m_format(format),
        m_sample_bytes(pa_sample_size(&spec)),
        m_frame_bytes(pa_frame_size(&spec)),
        m_callbacks(std::move(callbacks)) {
    pa_stream_set_state_callback(m_stream, on_state, this);
  }

  ~PulseStream() override {
    LoopLock lock(m_connection->loop());
    pa_stream_set_state_callback(m_stream, nullptr, nullptr);
    pa_stream_set_read_callback(m_stream, nullptr, nullptr);
    pa_stream_set_write_callback(m_stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream))) pa_stream_disconnect(m_stream);
    pa_stream_unref(m_stream);
    pa_context_unref(m_context);
  }
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  // With the loop lock held: connects to `device` and waits until the server has set it up.
  [[nodiscard]] Result<void> connect(Direction direction, const std::string& device,
                                     const pa_sample_spec& spec) {
    pa_buffer_attr attr{};
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = attr.fragsize =
        static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    int rc = 0;
    if (direction == Direction::Input) {
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(capture_period_usec, &spec));
      rc = pa_stream_connect_record(m_stream, device.c_str(), &attr, flags);
    } else {
      attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(playback_target_usec, &spec));
      attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(playback_period_usec, &spec));
      rc = pa_stream_connect_playback(m_stream, device.c_str(), &attr, flags, nullptr, nullptr);
    }
    if (rc < 0) return pulse_error(pa_context_errno(m_context));
    const bool settled = m_connection->wait_for(setup_limit_usec, [this] {
      const pa_stream_state_t state = pa_stream_get_state(m_stream);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled) return pulse_error(PA_ERR_TIMEOUT);
    if (pa_stream_get_state(m_stream) != PA_STREAM_READY) return pulse_error(pa_context_errno(m_context));
    m_running = true;
    return {};
  }

  // Hands the data callbacks to the stream, fills a playback stream's first request and uncorks.
  Result<void> start() override {
    LoopLock lock(m_connection->loop());
    if (pa_stream_get_state(m_stream) != PA_STREAM_READY) return pulse_error(pa_context_errno(m_context));
    if (m_callbacks.input) pa_stream_set_read_callback(m_stream, on_read, this);
    if (m_callbacks.output) {
      pa_stream_set_write_callback(m_stream, on_write, this);
      // The server asked for its first data while the stream had no write callback.
      const std::size_t writable = pa_stream_writable_size(m_stream);
      if (writable != static_cast<std::size_t>(-1) && writable > 0) write(writable);
    }
    int success = 0;
    pa_operation* op = pa_stream_cork(
        m_stream, 0, [](pa_stream*, int ok, void* s) { *static_cast<int*>(s) = ok; }, &success);
    auto done = m_connection->finish(m_context, op, setup_limit_usec);
    if (!done) return done.error();
    if (!success) return pulse_error(pa_context_errno(m_context));
    return {};
  }

 private:
  static void on_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    signal_loop(self->m_connection->loop());
    if (!self->m_running || PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return;
    self->m_running = false;
    if (self->m_callbacks.error) self->m_callbacks.error(pa_strerror(pa_context_errno(self->m_context)));
  }

  // Delivers what the server recorded, skipping holes, in blocks of at most max_callback_frames.
  static void on_read(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    const std::size_t block_bytes = max_callback_frames * self->m_frame_bytes;
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
      for (std::size_t at = 0; data != nullptr && at < bytes; at += block_bytes) {
        const std::size_t n = std::min(block_bytes, bytes - at);
        self->m_callbacks.input(
            {static_cast<const std::byte*>(data) + at, n / self->m_sample_bytes, self->m_format});
      }
      pa_stream_drop(stream);
    }
  }

  static void on_write(pa_stream*, std::size_t bytes, void* userdata) {
    static_cast<PulseStream*>(userdata)->write(bytes);
  }

  // Writes whole frames, never more than `bytes`, into the server's own buffers.
  void write(std::size_t bytes) {
    std::size_t left = bytes - bytes % m_frame_bytes;
    while (left > 0) {
      void* data = nullptr;
      std::size_t n = std::min(left, max_callback_frames * m_frame_bytes);
      if (pa_stream_begin_write(m_stream, &data, &n) < 0 || data == nullptr) return;
      n -= n % m_frame_bytes;
      if (n == 0) {
        pa_stream_cancel_write(m_stream);
        return;
      }
      m_callbacks.output({data, n / m_sample_bytes, m_format});
      if (pa_stream_write(m_stream, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      left -= n;
    }
  }

  std::shared_ptr<Connection> m_connection;
  // Its own reference: a failed stream forgets its context, whose error text is still wanted.
  pa_context* m_context;
  pa_stream* m_stream;
  SampleFormat m_format;
  std::size_t m_sample_bytes;
  std::size_t m_frame_bytes;
  Callbacks m_callbacks;
  bool m_running = false;  // set up and not yet failed: a failure from here on is reported once
};

class PulseHost final : public Host {
 public:
  PulseHost() : m_connection(std::make_shared<Connection>()) {}

  Result<std::vector<std::shared_ptr<Device>>> input_devices() override { return devices(Direction::Input); }
  Result<std::vector<std::shared_ptr<Device>>> output_devices() override {
    return devices(Direction::Output);
  }
  std::shared_ptr<Device> default_input_device() override { return default_device(Direction::Input); }
  std::shared_ptr<Device> default_output_device() override { return default_device(Direction::Output); }

  Result<std::unique_ptr<Stream>> build_input_stream(const Device& device, const StreamConfig& config,
                                                     SampleFormat format, InputCallback data,
                                                     ErrorCallback error) override {
    return build(Direction::Input, device, config, format, {std::move(data), nullptr, std::move(error)});
  }
  Result<std::unique_ptr<Stream>> build_output_stream(const Device& device, const StreamConfig& config,
                                                      SampleFormat format, OutputCallback data,
                                                      ErrorCallback error) override {
    return build(Direction::Output, device, config, format, {nullptr, std::move(data), std::move(error)});
  }

 private:
  [[nodiscard]] Result<pa_threaded_mainloop*> loop() const {
    if (m_connection->loop() == nullptr) return AudioError("the PulseAudio main loop could not start");
    return m_connection->loop();
  }

  // With the loop lock held.
  [[nodiscard]] Result<Listing> list(pa_context* context, Direction direction, const char* name) {
    Listing listing;
    pa_operation* op = nullptr;
    if (direction == Direction::Input) {
      op = name ? pa_context_get_source_info_by_name(context, name, collect<pa_source_info>, &listing)
                : pa_context_get_source_info_list(context, collect<pa_source_info>, &listing);
    } else {
      op = name ? pa_context_get_sink_info_by_name(context, name, collect<pa_sink_info>, &listing)
                : pa_context_get_sink_info_list(context, collect<pa_sink_info>, &listing);
    }
    auto done = m_connection->finish(context, op);
    if (!done) return done.error();
    if (listing.failed) return pulse_error(pa_context_errno(context));
    return listing;
  }

  Result<std::vector<std::shared_ptr<Device>>> devices(Direction direction) {
    auto loop = this->loop();
    if (!loop) return loop.error();
    LoopLock lock(*loop);
    auto context = m_connection->context();
    if (!context) return context.error();
    auto listing = list(context->get(), direction, nullptr);
    if (!listing) return listing.error();
    std::vector<std::shared_ptr<Device>> out;
    for (DeviceInfo& info : listing->found)
      out.push_back(std::make_shared<PulseDevice>(direction, std::move(info)));
    return out;
  }

  std::shared_ptr<Device> default_device(Direction direction) {
    auto loop = this->loop();
    if (!loop) return nullptr;
    LoopLock lock(*loop);
    auto context = m_connection->context();
    if (!context) return nullptr;
    DefaultNames names;
    pa_context* c = context->get();
    if (!m_connection->finish(c, pa_context_get_server_info(c, read_defaults, &names))) return nullptr;
    const std::string& name = direction == Direction::Input ? names.source : names.sink;
    if (name.empty()) return nullptr;
    auto listing = list(c, direction, name.c_str());
    if (!listing || listing->found.empty()) return nullptr;
    return std::make_shared<PulseDevice>(direction, std::move(listing->found.front()));
  }

  Result<std::unique_ptr<Stream>> build(Direction direction, const Device& device, const StreamConfig& config,
                                        SampleFormat format, Callbacks callbacks) {
    auto sample_format = pulse_format(format);
    if (!sample_format) return sample_format.error();
    const pa_sample_spec spec{*sample_format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return AudioError(std::string(pa_strerror(PA_ERR_INVALID)) + ": " + std::to_string(config.channels) +
                        " channels at " + std::to_string(config.sample_rate) + " Hz");
    }
    auto name = device.name();
    if (!name) return name.error();
    auto loop = this->loop();
    if (!loop) return loop.error();
    LoopLock lock(*loop);
    auto context = m_connection->context();
    if (!context) return context.error();
    pa_channel_map map{};
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_stream* raw =
        pa_stream_new(context->get(), direction == Direction::Input ? "capture" : "playback", &spec, &map);
    if (raw == nullptr) return pulse_error(pa_context_errno(context->get()));
    auto stream =
        std::make_unique<PulseStream>(m_connection, context->get(), raw, spec, format, std::move(callbacks));
    auto connected = stream->connect(direction, *name, spec);
    if (!connected) return connected.error();
    return std::unique_ptr<Stream>(std::move(stream));
  }

  std::shared_ptr<Connection> m_connection;
};

}  // namespace

std::shared_ptr<Host> system_host() {
  return std::make_shared<PulseHost>();
}

}  // namespace platform::audio
