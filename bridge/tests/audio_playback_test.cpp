// The speaker path over the fake device layer: opening, the probing of other outputs, and the
// per-buffer fill in each format and channel count with the output gain and mute.
#include "fake_audio_host.h"
#include "voice/mixer.h"
#include "voice/playback.h"

#include "common/testing/log_capture.h"

#include <gtest/gtest.h>

#include <vector>

namespace embervale_mumble_bridge::voice {
namespace {

namespace audio = platform::audio;
using testing::FakeAudioHost;
using testing::FakeDevice;
using testing::FakeHostSetup;

// A queued talker: sample is repeated over 480 samples, and position, when set, is where the mixer
// places it. When unset, the cases expect the same level on both channels.
struct Talker {
  std::int16_t sample;
  std::optional<std::array<float, 3>> position = std::nullopt;
};

TEST(Playback, FillsEachFormatAndChannelCountWithTheGain) {
  struct Case {
    const char* name;
    audio::SampleFormat format;
    std::uint16_t channels;
    float gain;
    bool muted;
    std::vector<Talker> talkers;
    std::vector<double> frame;
  };
  // Left of a listener at the origin facing +y, so all of it goes to the left channel.
  const std::array<float, 3> left_only{-100.0f, 0.0f, 0.0f};
  // 5000 units ahead, beyond the range at which the mixer lets a talker be heard.
  const std::array<float, 3> far{0.0f, 5000.0f, 0.0f};
  // Mixed values are scaled by 32768: 16384 gives 0.5. Gain 2 takes 24576, which is 0.75, to 1.5,
  // clamped to 1.0. Two talkers of 24000 sum past 1.0, clamp, and I16 output scales by 32767,
  // giving 32767. -32768 gives -1.0 and so -32767. 0.5 at gain 0.5 is 0.25 × 32767 = 8191.75,
  // truncated to 8191. Mono output is the mean of left and right, so a left-only talker comes out
  // at half.
  const Case cases[] = {
      {"F32 at gain 1 is the mix", audio::SampleFormat::F32, 2, 1.0f, false, {{16384}}, {0.5, 0.5}},
      {"gain 2 takes 0.75 to 1", audio::SampleFormat::F32, 2, 2.0f, false, {{24576}}, {1.0, 1.0}},
      {"gain 1.0005 is not applied", audio::SampleFormat::F32, 2, 1.0005f, false, {{24576}}, {0.75, 0.75}},
      {"I16 of a mixed 1.0", audio::SampleFormat::I16, 2, 1.0f, false, {{24000}, {24000}}, {32767, 32767}},
      {"I16 of a mixed -1.0", audio::SampleFormat::I16, 2, 1.0f, false, {{-32768}}, {-32767, -32767}},
      {"I16 truncates", audio::SampleFormat::I16, 1, 0.5f, false, {{16384}}, {8191}},
      {"mono is the mean of a left-only talker",
       audio::SampleFormat::F32,
       1,
       1.0f,
       false,
       {{26214, left_only}},
       {26214.0 / 32768.0 / 2.0}},
      {"six channels: silence past the second",
       audio::SampleFormat::F32,
       6,
       1.0f,
       false,
       {{16384}},
       {0.5, 0.5, 0, 0, 0, 0}},
      {"muted is silence", audio::SampleFormat::I16, 2, 1.0f, true, {{16384}}, {0, 0}},
      {"nobody queued is silence at any gain", audio::SampleFormat::I16, 2, 2.0f, false, {}, {0, 0}},
      {"a talker out of range is silence", audio::SampleFormat::F32, 1, 2.0f, false, {{16384, far}}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 0 makes "Out" the default output, so opening with std::nullopt picks it. There is no
    // default input.
    FakeAudioHost host(
        {{FakeDevice{
             .name = "Out", .output = true, .config = audio::DeviceConfig{c.channels, 44100, c.format}}},
         std::nullopt,
         0});
    // The listener sits at the origin with yaw 0, which is the frame left_only and far are placed
    // in.
    auto listener = std::make_shared<Locked<std::optional<ListenerPose>>>(ListenerPose{0, 0, 0, 0});
    auto mixer = std::make_shared<Mixer>(listener);
    // Each talker gets its own id, 0, 1 and so on, so several talkers are mixed instead of queuing
    // behind one.
    for (std::uint32_t i = 0; i < c.talkers.size(); ++i) {
      mixer->add_received(i, std::vector<std::int16_t>(480, c.talkers[i].sample), c.talkers[i].position,
                          std::nullopt);
    }
    // The input side is muted at gain 1; only the output mute and gain come from the case.
    auto settings = std::make_shared<Locked<AudioSettings>>(AudioSettings{true, c.muted, 1.0f, c.gain});
    auto opened = init_playback(host, settings, mixer, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message();
    constexpr std::size_t frames = 4;
    std::vector<double> got;
    if (c.format == audio::SampleFormat::F32) {
      const auto out = host.pull<float>("Out", frames, c.format);
      ASSERT_TRUE(out);
      got.assign(out->begin(), out->end());
    } else {
      const auto out = host.pull<std::int16_t>("Out", frames, c.format);
      ASSERT_TRUE(out);
      got.assign(out->begin(), out->end());
    }
    // A pull returns frames × channels interleaved values, and every frame must equal the case's
    // expected frame.
    ASSERT_EQ(got.size(), frames * c.channels);
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t ch = 0; ch < c.channels; ++ch)
        EXPECT_NEAR(got[f * c.channels + ch], c.frame[ch], 1e-6);
    }
    // Muted, the talkers keep what they queued; else each drained by the frames played.
    mixer->with_speakers([&](auto& table) {
      for (const auto& [id, speaker] : table)
        EXPECT_EQ(speaker.samples.size(), c.muted ? 480u : 480u - frames);
    });
  }
}

TEST(Playback, OpeningFailsWithTheStepsText) {
  const audio::DeviceConfig stereo{2, 48000, audio::SampleFormat::F32};
  // Both defaults are std::nullopt, so opening with no name fails at once with "no default output
  // device".
  FakeAudioHost host(
      {{
           FakeDevice{.name = "Mic", .input = true, .config = stereo},
           FakeDevice{.name = "Odd",
                      .output = true,
                      .config = audio::DeviceConfig{2, 48000, audio::SampleFormat::U16}},
           FakeDevice{.name = "Blank", .output = true, .config = std::nullopt},
           FakeDevice{.name = "Busy", .output = true, .config = stereo, .build_error = "device busy"},
           FakeDevice{.name = "Stuck", .output = true, .config = stereo, .start_error = "no"},
           FakeDevice{.name = "Good", .output = true, .config = stereo},
       },
       std::nullopt,
       std::nullopt});
  auto settings = std::make_shared<Locked<AudioSettings>>();
  auto mixer = std::make_shared<Mixer>(std::make_shared<Locked<std::optional<ListenerPose>>>());
  struct Case {
    std::optional<std::string> name;
    std::string result;
  };
  // Names match exactly and only outputs count, so "Mic" and "good" are not found. U16 is refused
  // for playback though capture accepts it. A missing config names the device in its text. A build
  // error passes through unchanged, and a start failure reports "playback stream play".
  const Case cases[] = {
      {"Good", "Good"},
      {std::nullopt, "no default output device"},
      {"Mic", "output device 'Mic' not found"},
      {"good", "output device 'good' not found"},
      {"Odd", "unsupported playback format: U16"},
      {"Blank", "default_output_config for 'Blank'"},
      {"Busy", "device busy"},
      {"Stuck", "playback stream play"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("default"));
    auto opened = init_playback(host, settings, mixer, c.name);
    EXPECT_EQ(opened ? opened->device_name : opened.error().message(), c.result);
  }
  // Listing the outputs fails, and with a name requested the error carries the "output_devices: "
  // prefix.
  FakeAudioHost unlisted({{}, std::nullopt, std::nullopt, "connection refused"});
  EXPECT_EQ(init_playback(unlisted, settings, mixer, std::string("Good")).error().message(),
            "output_devices: connection refused");
}

TEST(Playback, ADefaultThatFailsIsFollowedByEveryOutputInOrder) {
  const audio::DeviceConfig stereo{2, 48000, audio::SampleFormat::F32};
  auto settings = std::make_shared<Locked<AudioSettings>>();
  auto mixer = std::make_shared<Mixer>(std::make_shared<Locked<std::optional<ListenerPose>>>());
  {
    common::testing::ModuleLogCapture log("embervale_mumble_bridge::voice");
    // The default, index 0, is Headset, and its build fails. Probing then walks the whole list in
    // order, Headset included, with no log line for the nameless device. HDMI fails to start and
    // Speakers opens.
    FakeAudioHost host(
        {{
             FakeDevice{.name = "Headset", .output = true, .config = stereo, .build_error = "device busy"},
             FakeDevice{.name = std::nullopt, .output = true, .config = stereo},
             FakeDevice{.name = "HDMI", .output = true, .config = stereo, .start_error = "no"},
             FakeDevice{.name = "Speakers", .output = true, .config = stereo},
         },
         std::nullopt,
         0});
    auto opened = init_playback_with_fallback(host, settings, mixer);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->device_name, "Speakers");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "info [audio] playback device: Headset",
                               "warning [audio] default output failed: device busy \u2014 probing alternates",
                               "info [audio] playback device: Headset",
                               "warning [audio] playback alt 'Headset' failed: device busy",
                               "info [audio] playback device: HDMI",
                               "warning [audio] playback alt 'HDMI' failed: playback stream play",
                               "info [audio] playback device: Speakers",
                               "info [audio] playback fallback OK: Speakers",
                           }));
  }
  {
    common::testing::ModuleLogCapture log("embervale_mumble_bridge::voice");
    // There is no default output, so probing starts straight away. All three devices fail, each at
    // a different step, and the error counts the three alternates tried.
    FakeAudioHost host({{
                            FakeDevice{.name = "A", .output = true, .config = std::nullopt},
                            FakeDevice{.name = "B", .output = true, .build_error = "gone"},
                            FakeDevice{.name = "C", .output = true, .start_error = "no"},
                        },
                        std::nullopt,
                        std::nullopt});
    auto opened = init_playback_with_fallback(host, settings, mixer);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "no output device succeeded (tried 3 alternates after default)");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "warning [audio] default output failed: no default output device \u2014 probing alternates",
                  "info [audio] playback device: A",
                  "warning [audio] playback alt 'A' failed: default_output_config for 'A'",
                  "info [audio] playback device: B",
                  "warning [audio] playback alt 'B' failed: gone",
                  "info [audio] playback device: C",
                  "warning [audio] playback alt 'C' failed: playback stream play",
              }));
  }
}

TEST(Playback, AStreamErrorIsLoggedAndTheStreamGoesOn) {
  common::testing::ModuleLogCapture log("embervale_mumble_bridge::voice");
  FakeAudioHost host({{FakeDevice{.name = "Out", .output = true}}, std::nullopt, 0});
  auto opened = init_playback(
      host, std::make_shared<Locked<AudioSettings>>(),
      std::make_shared<Mixer>(std::make_shared<Locked<std::optional<ListenerPose>>>()), std::nullopt);
  ASSERT_TRUE(opened);
  // The error is only logged as a warning. The stream stays open and a later pull still gets its
  // buffer filled.
  ASSERT_TRUE(host.fail_stream("Out", "device unplugged"));
  EXPECT_EQ(log.lines().back(), "warning [audio] playback stream error: device unplugged");
  EXPECT_TRUE(host.pull<std::int16_t>("Out", 480, audio::SampleFormat::I16));
}

}  // namespace
}  // namespace embervale_mumble_bridge::voice
