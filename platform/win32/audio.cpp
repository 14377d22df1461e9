// The audio device layer on WASAPI in shared mode: the active capture and render endpoints under
// their friendly names, their mix formats as default configurations, and event-driven streams
// with a thread each. The audio engine converts formats and rates (AUTOCONVERTPCM).
#include "platform/audio.h"

#include "wide_text.h"

#include <windows.h>

#include <initguid.h>

#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>
#include <mmreg.h>

#include <ksmedia.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace platform::audio {
namespace {

struct ComRelease {
  void operator()(IUnknown* p) const noexcept { p->Release(); }
};
template <class T>
using ComPtr = std::unique_ptr<T, ComRelease>;

// Shared-mode buffers of 10 ms, in 100-ns units.
constexpr REFERENCE_TIME buffer_duration = 100'000;
// How long a stream waits for its device before asking whether it is still there.
constexpr DWORD device_check_ms = 500;
// How long a stream's set-up or start, its stop, or a question about the devices may take. A
// call that has not returned by then is left behind on its thread, and the next ones give up at
// once until it returns: an audio service that hangs costs its callers one wait, not one per
// call. The stop's is short because the bridge's end waits for its streams to stop.
constexpr auto setup_limit = std::chrono::seconds(5);
constexpr auto stop_limit = std::chrono::seconds(2);
constexpr auto query_limit = std::chrono::seconds(2);

// The calls left behind that have not returned yet; shared with their threads.
using StuckCalls = std::shared_ptr<std::atomic<int>>;

AudioError not_answering() {
  return AudioError("the audio service did not answer in time");
}

// The system's text for `hr`; the audio engine's own codes have none.
AudioError hr_error(const char* call, HRESULT hr) {
  if (hr == AUDCLNT_E_DEVICE_INVALIDATED) {
    return AudioError(std::string(call) + ": the audio device was removed or disabled");
  }
  char code[32];
  std::snprintf(code, sizeof code, "HRESULT 0x%08lX", static_cast<unsigned long>(hr));
  return AudioError(std::string(call) + ": " +
                    win32::system_message(static_cast<std::uint32_t>(hr)).value_or(code));
}

// COM on the calling thread for a scope (multithreaded apartment, or the one it is already in).
class ComScope {
 public:
  ComScope() : m_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(m_hr)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

  [[nodiscard]] Result<void> status() const {
    if (FAILED(m_hr) && m_hr != RPC_E_CHANGED_MODE) return hr_error("CoInitializeEx", m_hr);
    return {};
  }

 private:
  HRESULT m_hr;
};

// Runs `call`, which must hold nothing of its caller's, on a thread of its own and waits for it
// at most `limit`.
template <class T, class Call>
Result<T> call_within(const StuckCalls& stuck, std::chrono::milliseconds limit, Call call) {
  if (*stuck > 0) return not_answering();
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<T>> result;
    bool left_behind = false;
  };
  auto slot = std::make_shared<Slot>();
  std::thread([slot, stuck, call = std::move(call)] {
    Result<T> result = call();
    std::lock_guard lock(slot->mutex);
    if (slot->left_behind) --*stuck;
    slot->result = std::move(result);
    slot->done.notify_all();
  }).detach();
  std::unique_lock lock(slot->mutex);
  if (slot->done.wait_for(lock, limit, [&] { return slot->result.has_value(); }))
    return std::move(*slot->result);
  slot->left_behind = true;
  ++*stuck;
  return not_answering();
}

struct HandleClose {
  void operator()(HANDLE h) const noexcept { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleClose>;

Result<ComPtr<IMMDeviceEnumerator>> enumerator() {
  IMMDeviceEnumerator* out = nullptr;
  const HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                      __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&out));
  if (FAILED(hr)) return hr_error("CoCreateInstance(MMDeviceEnumerator)", hr);
  return ComPtr<IMMDeviceEnumerator>(out);
}

Result<ComPtr<IAudioClient>> activate(IMMDevice* device) {
  IAudioClient* client = nullptr;
  const HRESULT hr =
      device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client));
  if (FAILED(hr)) return hr_error("IMMDevice::Activate", hr);
  return ComPtr<IAudioClient>(client);
}

Result<std::string> friendly_name(IMMDevice* device) {
  IPropertyStore* store = nullptr;
  HRESULT hr = device->OpenPropertyStore(STGM_READ, &store);
  if (FAILED(hr)) return hr_error("IMMDevice::OpenPropertyStore", hr);
  const ComPtr<IPropertyStore> properties(store);
  PROPVARIANT value;
  PropVariantInit(&value);
  hr = properties->GetValue(PKEY_Device_FriendlyName, &value);
  Result<std::string> name = AudioError("the device has no friendly name");
  if (FAILED(hr)) {
    name = hr_error("IPropertyStore::GetValue", hr);
  } else if (value.vt == VT_LPWSTR && value.pwszVal != nullptr) {
    name = Result<std::string>(boost::system::in_place_value, win32::narrow(value.pwszVal));
  }
  PropVariantClear(&value);
  return name;
}

// The engine's mix format: the device's own channels and rate; streams get F32 converted.
Result<DeviceConfig> mix_config(IMMDevice* device) {
  auto client = activate(device);
  if (!client) return client.error();
  WAVEFORMATEX* mix = nullptr;
  const HRESULT hr = (*client)->GetMixFormat(&mix);
  if (FAILED(hr)) return hr_error("IAudioClient::GetMixFormat", hr);
  const DeviceConfig config{mix->nChannels, static_cast<std::uint32_t>(mix->nSamplesPerSec),
                            SampleFormat::F32};
  CoTaskMemFree(mix);
  return config;
}

class WasapiDevice final : public Device {
 public:
  WasapiDevice(EDataFlow flow, std::wstring id, Result<std::string> name, Result<DeviceConfig> config)
      : m_flow(flow), m_id(std::move(id)), m_name(std::move(name)), m_config(std::move(config)) {}

  Result<std::string> name() const override { return m_name; }
  bool can_capture() const override { return m_flow == eCapture && m_config && m_config->channels > 0; }
  bool can_play() const override { return m_flow == eRender && m_config && m_config->channels > 0; }
  Result<DeviceConfig> default_input_config() const override {
    if (m_flow != eCapture) return AudioError("the device is not an input device");
    return m_config;
  }
  Result<DeviceConfig> default_output_config() const override {
    if (m_flow != eRender) return AudioError("the device is not an output device");
    return m_config;
  }

  [[nodiscard]] EDataFlow flow() const { return m_flow; }
  [[nodiscard]] const std::wstring& id() const { return m_id; }

 private:
  EDataFlow m_flow;
  std::wstring m_id;
  Result<std::string> m_name;
  Result<DeviceConfig> m_config;
};

Result<std::shared_ptr<Device>> describe(EDataFlow flow, IMMDevice* device) {
  LPWSTR id = nullptr;
  const HRESULT hr = device->GetId(&id);
  if (FAILED(hr)) return hr_error("IMMDevice::GetId", hr);
  std::wstring id_text(id);
  CoTaskMemFree(id);
  return std::make_shared<WasapiDevice>(flow, std::move(id_text), friendly_name(device), mix_config(device));
}

struct Callbacks {
  InputCallback input;    // for capture streams
  OutputCallback output;  // for playback streams
  ErrorCallback error;
};

struct StreamSpec {
  std::wstring device_id;
  EDataFlow flow;
  StreamConfig config;
  SampleFormat format;
};

Result<void> check_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32:
    case SampleFormat::I16:
      return {};
    case SampleFormat::U16:
      return AudioError("WASAPI has no unsigned 16-bit sample format (U16)");
    case SampleFormat::I8:
    case SampleFormat::I32:
    case SampleFormat::I64:
    case SampleFormat::U8:
    case SampleFormat::U32:
    case SampleFormat::U64:
    case SampleFormat::F64:
      break;
  }
  return AudioError("unsupported sample format for WASAPI streams: " + std::string(format_name(format)));
}

WAVEFORMATEXTENSIBLE wave_format(SampleFormat format, const StreamConfig& config) {
  static const GUID float_samples = {STATIC_KSDATAFORMAT_SUBTYPE_IEEE_FLOAT};
  static const GUID pcm_samples = {STATIC_KSDATAFORMAT_SUBTYPE_PCM};
  const bool is_float = format == SampleFormat::F32;
  const WORD bits = is_float ? 32 : 16;
  WAVEFORMATEXTENSIBLE wave{};
  wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  wave.Format.nChannels = config.channels;
  wave.Format.nSamplesPerSec = config.sample_rate;
  wave.Format.wBitsPerSample = bits;
  wave.Format.nBlockAlign = static_cast<WORD>(config.channels * bits / 8);
  wave.Format.nAvgBytesPerSec = config.sample_rate * wave.Format.nBlockAlign;
  wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  wave.Samples.wValidBitsPerSample = bits;
  wave.dwChannelMask = config.channels == 1   ? KSAUDIO_SPEAKER_MONO
                       : config.channels == 2 ? KSAUDIO_SPEAKER_STEREO
                                              : KSAUDIO_SPEAKER_DIRECTOUT;
  wave.SubFormat = is_float ? float_samples : pcm_samples;
  return wave;
}

// An initialised client with its event and its capture or render service.
struct Session {
  ComPtr<IAudioClient> client;
  ComPtr<IAudioCaptureClient> capture;
  ComPtr<IAudioRenderClient> render;
  Handle event;
  UINT32 buffer_frames = 0;
};

Result<Session> open_session(const StreamSpec& spec) {
  auto devices = enumerator();
  if (!devices) return devices.error();
  IMMDevice* found = nullptr;
  HRESULT hr = (*devices)->GetDevice(spec.device_id.c_str(), &found);
  if (FAILED(hr)) return hr_error("IMMDeviceEnumerator::GetDevice", hr);
  const ComPtr<IMMDevice> device(found);
  auto client = activate(device.get());
  if (!client) return client.error();
  Session session;
  session.client = std::move(*client);
  const WAVEFORMATEXTENSIBLE wave = wave_format(spec.format, spec.config);
  const DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                      AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
  hr = session.client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, buffer_duration, 0, &wave.Format, nullptr);
  if (FAILED(hr)) return hr_error("IAudioClient::Initialize", hr);
  session.event.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!session.event) return hr_error("CreateEventW", HRESULT_FROM_WIN32(GetLastError()));
  hr = session.client->SetEventHandle(session.event.get());
  if (FAILED(hr)) return hr_error("IAudioClient::SetEventHandle", hr);
  hr = session.client->GetBufferSize(&session.buffer_frames);
  if (FAILED(hr)) return hr_error("IAudioClient::GetBufferSize", hr);
  void* service = nullptr;
  if (spec.flow == eCapture) {
    hr = session.client->GetService(__uuidof(IAudioCaptureClient), &service);
    session.capture.reset(static_cast<IAudioCaptureClient*>(service));
  } else {
    hr = session.client->GetService(__uuidof(IAudioRenderClient), &service);
    session.render.reset(static_cast<IAudioRenderClient*>(service));
  }
  if (FAILED(hr)) return hr_error("IAudioClient::GetService", hr);
  return session;
}

// What a stream's thread uses, shared between the stream and its thread. The client lives on the
// thread from set-up to release, and the stream talks to it through events. A wait for the thread
// that outlasts its bound leaves the thread behind: it counts as stuck until it ends, and goes on
// alone with this core once the stream is gone. The stream takes its callbacks back when it
// ends, so that none runs after that whatever the thread does.
class StreamCore {
 public:
  StreamCore(StreamSpec spec, Callbacks callbacks, StuckCalls stuck)
      : m_spec(std::move(spec)),
        m_stuck(std::move(stuck)),
        m_frame_bytes(m_spec.config.channels * (m_spec.format == SampleFormat::F32 ? 4u : 2u)),
        m_silence(max_callback_frames * m_frame_bytes),
        m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        m_start(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        m_callbacks(std::move(callbacks)) {}
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  [[nodiscard]] bool has_events() const { return m_stop && m_start; }

  // The body of the stream's thread, which holds `core` until it returns.
  static void thread_main(const std::shared_ptr<StreamCore>& core) {
    core->run();
    std::lock_guard lock(core->m_mutex);
    core->m_ended = true;
    if (core->m_left_behind) --*core->m_stuck;
    core->m_changed.notify_all();
  }

  Result<void> wait_set_up() {
    std::unique_lock lock(m_mutex);
    if (!wait(lock, setup_limit, [this] { return m_set_up.has_value(); })) return not_answering();
    return *m_set_up;
  }

  Result<void> start() {
    std::unique_lock lock(m_mutex);
    if (!m_start_requested) {
      // While a call is stuck the service is not asked again.
      if (*m_stuck > 0) return not_answering();
      m_start_requested = true;
      SetEvent(m_start.get());
    }
    if (!wait(lock, setup_limit, [this] { return m_started.has_value(); })) return not_answering();
    return *m_started;
  }

  // Ends the thread, waiting for it within the stop's bound, and takes the callbacks back; they
  // are released on the caller's thread.
  void stop() {
    SetEvent(m_stop.get());
    {
      std::unique_lock lock(m_mutex);
      (void)wait(lock, stop_limit, [this] { return m_ended; });
    }
    Callbacks taken;
    std::lock_guard lock(m_calling);
    taken = std::exchange(m_callbacks, Callbacks{});
  }

 private:
  // Waits at most `limit` for `done`, not at all while a call is stuck; a wait that gives up
  // leaves the thread behind. Called with `m_mutex` held.
  template <class Done>
  bool wait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit, Done done) {
    if (m_left_behind || *m_stuck > 0) limit = std::chrono::milliseconds(0);
    if (m_changed.wait_for(lock, limit, done)) return true;
    if (!m_left_behind) {
      m_left_behind = true;
      ++*m_stuck;
    }
    return false;
  }

  void report(std::optional<Result<void>>& slot, Result<void> value) {
    std::lock_guard lock(m_mutex);
    slot = std::move(value);
    m_changed.notify_all();
  }

  // Runs `call` with the callbacks, which are empty once the stream has taken them back.
  template <class Call>
  void with_callbacks(Call call) {
    std::lock_guard lock(m_calling);
    call(std::as_const(m_callbacks));
  }

  void run() {
    ComScope com;
    Result<Session> session = AudioError("");
    if (auto status = com.status(); !status) {
      session = status.error();
    } else {
      session = open_session(m_spec);
    }
    report(m_set_up, session ? Result<void>() : Result<void>(session.error()));
    if (!session) return;

    HANDLE control[] = {m_stop.get(), m_start.get()};
    if (WaitForMultipleObjects(2, control, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
    // A render buffer starts full, so the first period does not play silence.
    HRESULT hr = m_spec.flow == eRender ? render(*session) : S_OK;
    if (SUCCEEDED(hr)) hr = session->client->Start();
    report(m_started, SUCCEEDED(hr) ? Result<void>() : Result<void>(hr_error("IAudioClient::Start", hr)));
    if (FAILED(hr)) return;

    // The stop event comes first: once it is set, no more data is handed over.
    HANDLE waits[] = {m_stop.get(), session->event.get()};
    for (;;) {
      const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, device_check_ms);
      if (woke == WAIT_OBJECT_0) break;
      if (woke == WAIT_TIMEOUT) {
        // An invalidated device stops signalling; asking for the padding tells.
        UINT32 padding = 0;
        hr = session->client->GetCurrentPadding(&padding);
      } else {
        hr = m_spec.flow == eCapture ? capture(*session) : render(*session);
      }
      if (FAILED(hr)) {
        const std::string text = hr_error("audio stream", hr).text();
        with_callbacks([&](const Callbacks& c) {
          if (c.error) c.error(text);
        });
        break;
      }
    }
    session->client->Stop();
  }

  // Hands every waiting packet over in blocks of at most max_callback_frames.
  HRESULT capture(Session& session) {
    const std::size_t channels = m_spec.config.channels;
    for (;;) {
      UINT32 packet = 0;
      HRESULT hr = session.capture->GetNextPacketSize(&packet);
      if (FAILED(hr) || packet == 0) return hr;
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      hr = session.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
      if (FAILED(hr)) return hr;
      const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
      for (UINT32 at = 0; at < frames; at += max_callback_frames) {
        const std::size_t n = std::min<std::size_t>(max_callback_frames, frames - at);
        const void* block = silent ? static_cast<const void*>(m_silence.data()) : data + at * m_frame_bytes;
        with_callbacks([&](const Callbacks& c) {
          if (c.input) c.input({block, n * channels, m_spec.format});
        });
      }
      hr = session.capture->ReleaseBuffer(frames);
      if (FAILED(hr)) return hr;
    }
  }

  // Fills what the buffer has free, in blocks of at most max_callback_frames.
  HRESULT render(Session& session) {
    UINT32 padding = 0;
    HRESULT hr = session.client->GetCurrentPadding(&padding);
    if (FAILED(hr)) return hr;
    UINT32 free_frames = session.buffer_frames - padding;
    while (free_frames > 0) {
      const UINT32 n = std::min<UINT32>(free_frames, max_callback_frames);
      BYTE* data = nullptr;
      hr = session.render->GetBuffer(n, &data);
      if (FAILED(hr)) return hr;
      with_callbacks([&](const Callbacks& c) {
        if (c.output) {
          c.output({data, static_cast<std::size_t>(n) * m_spec.config.channels, m_spec.format});
        } else {
          std::memset(data, 0, n * m_frame_bytes);
        }
      });
      hr = session.render->ReleaseBuffer(n, 0);
      if (FAILED(hr)) return hr;
      free_frames -= n;
    }
    return S_OK;
  }

  const StreamSpec m_spec;
  const StuckCalls m_stuck;
  const std::size_t m_frame_bytes;
  const std::vector<std::byte> m_silence;  // what a silent capture packet hands over
  const Handle m_stop;                     // manual reset: ends the thread
  const Handle m_start;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::optional<Result<void>> m_set_up;
  bool m_start_requested = false;
  std::optional<Result<void>> m_started;
  bool m_ended = false;
  bool m_left_behind = false;  // a wait for the thread gave up, and it has not ended yet
  std::mutex m_calling;        // held while a callback runs
  Callbacks m_callbacks;
};

// The caller's handle on a stream; its end stops the thread, or leaves it behind.
class WasapiStream final : public Stream {
 public:
  static Result<std::unique_ptr<Stream>> open(StreamSpec spec, Callbacks callbacks, const StuckCalls& stuck) {
    if (*stuck > 0) return not_answering();
    auto core = std::make_shared<StreamCore>(std::move(spec), std::move(callbacks), stuck);
    if (!core->has_events()) return hr_error("CreateEventW", HRESULT_FROM_WIN32(GetLastError()));
    std::thread([core] { StreamCore::thread_main(core); }).detach();
    std::unique_ptr<Stream> stream(new WasapiStream(core));
    if (auto set_up = core->wait_set_up(); !set_up) return set_up.error();
    return stream;
  }

  ~WasapiStream() override { m_core->stop(); }
  WasapiStream(const WasapiStream&) = delete;
  WasapiStream& operator=(const WasapiStream&) = delete;

  Result<void> start() override { return m_core->start(); }

 private:
  explicit WasapiStream(std::shared_ptr<StreamCore> core) : m_core(std::move(core)) {}

  std::shared_ptr<StreamCore> m_core;
};

class WasapiHost final : public Host {
 public:
  Result<std::vector<std::shared_ptr<Device>>> input_devices() override { return listed(eCapture); }
  Result<std::vector<std::shared_ptr<Device>>> output_devices() override { return listed(eRender); }
  std::shared_ptr<Device> default_input_device() override { return default_of(eCapture); }
  std::shared_ptr<Device> default_output_device() override { return default_of(eRender); }

  Result<std::unique_ptr<Stream>> build_input_stream(const Device& device, const StreamConfig& config,
                                                     SampleFormat format, InputCallback data,
                                                     ErrorCallback error) override {
    return build(eCapture, device, config, format, {std::move(data), nullptr, std::move(error)});
  }
  Result<std::unique_ptr<Stream>> build_output_stream(const Device& device, const StreamConfig& config,
                                                      SampleFormat format, OutputCallback data,
                                                      ErrorCallback error) override {
    return build(eRender, device, config, format, {nullptr, std::move(data), std::move(error)});
  }

 private:
  Result<std::vector<std::shared_ptr<Device>>> listed(EDataFlow flow) {
    return call_within<std::vector<std::shared_ptr<Device>>>(m_stuck, query_limit,
                                                             [flow] { return endpoints(flow); });
  }

  std::shared_ptr<Device> default_of(EDataFlow flow) {
    auto found = call_within<std::shared_ptr<Device>>(
        m_stuck, query_limit, [flow]() -> Result<std::shared_ptr<Device>> { return default_endpoint(flow); });
    return found ? *found : nullptr;
  }

  static Result<std::vector<std::shared_ptr<Device>>> endpoints(EDataFlow flow) {
    ComScope com;
    if (auto status = com.status(); !status) return status.error();
    auto devices = enumerator();
    if (!devices) return devices.error();
    IMMDeviceCollection* collection = nullptr;
    HRESULT hr = (*devices)->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &collection);
    if (FAILED(hr)) return hr_error("IMMDeviceEnumerator::EnumAudioEndpoints", hr);
    const ComPtr<IMMDeviceCollection> active(collection);
    UINT count = 0;
    hr = active->GetCount(&count);
    if (FAILED(hr)) return hr_error("IMMDeviceCollection::GetCount", hr);
    std::vector<std::shared_ptr<Device>> out;
    for (UINT i = 0; i < count; ++i) {
      // A device that goes away while it is listed is left out.
      IMMDevice* item = nullptr;
      if (FAILED(active->Item(i, &item))) continue;
      const ComPtr<IMMDevice> device(item);
      if (auto described = describe(flow, device.get())) out.push_back(std::move(*described));
    }
    return out;
  }

  static std::shared_ptr<Device> default_endpoint(EDataFlow flow) {
    ComScope com;
    if (!com.status()) return nullptr;
    auto devices = enumerator();
    if (!devices) return nullptr;
    IMMDevice* found = nullptr;
    if (FAILED((*devices)->GetDefaultAudioEndpoint(flow, eConsole, &found))) return nullptr;
    const ComPtr<IMMDevice> device(found);
    auto described = describe(flow, device.get());
    return described ? *described : nullptr;
  }

  Result<std::unique_ptr<Stream>> build(EDataFlow flow, const Device& device, const StreamConfig& config,
                                        SampleFormat format, Callbacks callbacks) {
    if (auto supported = check_format(format); !supported) return supported.error();
    const auto* endpoint = dynamic_cast<const WasapiDevice*>(&device);
    if (endpoint == nullptr) return AudioError("not a device of this host");
    if (endpoint->flow() != flow) {
      return AudioError(flow == eCapture ? "the device is not an input device"
                                         : "the device is not an output device");
    }
    return WasapiStream::open({endpoint->id(), flow, config, format}, std::move(callbacks), m_stuck);
  }

  StuckCalls m_stuck = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

std::shared_ptr<Host> system_host() {
  return std::make_shared<WasapiHost>();
}

}  // namespace platform::audio
