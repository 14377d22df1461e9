// Placeholder until the sound system's back end lands: a host without devices.
#include "platform/audio.h"

namespace platform::audio {
namespace {

class NoDevices final : public Host {
 public:
  Result<std::vector<std::shared_ptr<Device>>> input_devices() override { return AudioError("no sound system"); }
  Result<std::vector<std::shared_ptr<Device>>> output_devices() override { return AudioError("no sound system"); }
  std::shared_ptr<Device> default_input_device() override { return nullptr; }
  std::shared_ptr<Device> default_output_device() override { return nullptr; }
  Result<std::unique_ptr<Stream>> build_input_stream(const Device&, const StreamConfig&, SampleFormat,
                                                     InputCallback, ErrorCallback) override {
    return AudioError("no sound system");
  }
  Result<std::unique_ptr<Stream>> build_output_stream(const Device&, const StreamConfig&, SampleFormat,
                                                      OutputCallback, ErrorCallback) override {
    return AudioError("no sound system");
  }
};

}  // namespace

std::shared_ptr<Host> system_host() {
  return std::make_shared<NoDevices>();
}

}  // namespace platform::audio
