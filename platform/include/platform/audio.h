// The audio device layer: input and output devices in the system's order, the defaults and
// their default configurations, and streams whose callbacks run on threads of the layer.
// PulseAudio (libpulse, threaded main loop) here, WASAPI on Windows.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::audio {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8" … "F64".
[[nodiscard]] std::string_view format_name(SampleFormat format);

// A failure of the layer, with the sound system's own text.
class AudioError {
 public:
  AudioError() = default;  // Result::error() on a value needs one
  explicit AudioError(std::string text) : m_text(std::move(text)) {}
  [[nodiscard]] const std::string& text() const { return m_text; }

 private:
  std::string m_text;
};

// Makes Result::value() usable; a failed value() is a bug, so it throws.
[[noreturn]] void throw_exception_from_error(const AudioError& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, AudioError>;

// What a device runs at by default: its own channel count and rate, and the sample format the
// layer hands over (F32 or I16 where the layer converts for the device).
struct DeviceConfig {
  std::uint16_t channels;
  std::uint32_t sample_rate;
  SampleFormat format;
};

// What a stream is asked for; the buffer size is the layer's default.
struct StreamConfig {
  std::uint16_t channels;
  std::uint32_t sample_rate;
};

// A callback carries at most this many frames (100 ms at 48 kHz), so that a stream can size
// its buffers once.
inline constexpr std::size_t max_callback_frames = 4800;

class Device {
 public:
  virtual ~Device() = default;
  [[nodiscard]] virtual Result<std::string> name() const = 0;
  [[nodiscard]] virtual bool can_capture() const = 0;
  [[nodiscard]] virtual bool can_play() const = 0;
  [[nodiscard]] virtual Result<DeviceConfig> default_input_config() const = 0;
  [[nodiscard]] virtual Result<DeviceConfig> default_output_config() const = 0;
};

// Interleaved samples of the stream's format: frames × channels values.
struct InputBuffer {
  const void* data;
  std::size_t samples;
  SampleFormat format;
};
struct OutputBuffer {
  void* data;
  std::size_t samples;
  SampleFormat format;
};

// Data callbacks run on the layer's thread, one at a time per stream, and must not block.
using InputCallback = std::function<void(const InputBuffer&)>;
using OutputCallback = std::function<void(const OutputBuffer&)>;
// A running stream's failure, with the layer's text, at most once per stream; the stream is not
// reopened. No callback may destroy its own stream.
using ErrorCallback = std::function<void(const std::string&)>;

// Built stopped. Destroying it stops it: no callback runs once the destructor has returned.
// Neither start() nor the destructor waits on the sound system for more than a few seconds: a
// stream that the sound system holds past that is left to the layer, and start() answers an
// error.
class Stream {
 public:
  virtual ~Stream() = default;
  [[nodiscard]] virtual Result<void> start() = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // The devices that count as inputs (or outputs), in the layer's order; a failure when the
  // sound system cannot be asked.
  [[nodiscard]] virtual Result<std::vector<std::shared_ptr<Device>>> input_devices() = 0;
  [[nodiscard]] virtual Result<std::vector<std::shared_ptr<Device>>> output_devices() = 0;
  // Null when there is none or the sound system cannot be asked.
  [[nodiscard]] virtual std::shared_ptr<Device> default_input_device() = 0;
  [[nodiscard]] virtual std::shared_ptr<Device> default_output_device() = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<Stream>> build_input_stream(const Device& device,
                                                                           const StreamConfig& config,
                                                                           SampleFormat format,
                                                                           InputCallback data,
                                                                           ErrorCallback error) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<Stream>> build_output_stream(const Device& device,
                                                                            const StreamConfig& config,
                                                                            SampleFormat format,
                                                                            OutputCallback data,
                                                                            ErrorCallback error) = 0;
};

// The system's sound layer.
[[nodiscard]] std::shared_ptr<Host> system_host();

}  // namespace platform::audio
