// The voice connection's wire formats and texts: control framing, varints, voice packets and
// their trailer, escaped server text, the pin's forms and the TLS server name.
#include "mumble_client/framing.h"
#include "mumble_client/log_text.h"
#include "mumble_client/messages.h"
#include "mumble_client/mumble.pb.h"
#include "mumble_client/tls.h"
#include "mumble_client/voice_packet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace embervale_mumble_bridge::mumble_client {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each frame is a two-byte type, a four-byte length and the payload. The four frames cover an
// empty payload, the largest type and a payload longer than 65535 bytes, so the length cannot fit
// in two bytes.
TEST(Framing, SplitsFramesHoweverTheStreamIsChunked) {
  Bytes stream;
  const std::vector<std::pair<std::uint16_t, Bytes>> sent = {
      {3, {}}, {1, Bytes(700, 0x5a)}, {21, {1, 2, 3}}, {0xFFFF, Bytes(70000, 7)}};
  for (const auto& [type, payload] : sent) {
    const auto frame = framing::encode(type, payload);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  // Both header fields are big-endian: type 21 becomes 0, 21, and length 3 becomes 0, 0, 0, 3,
  // followed by the payload.
  EXPECT_EQ((Bytes{0, 21, 0, 0, 0, 3, 1, 2, 3}), framing::encode(21, Bytes{1, 2, 3}));

  std::mt19937 random(7);
  // The fixed seed makes the chunking repeat from run to run. A chunk size of 1 splits every
  // header across calls, and stream.size() lets the last pass append the whole stream in one call.
  for (const std::size_t max_chunk : {std::size_t{1}, std::size_t{5}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE(max_chunk);
    framing::FrameSplitter splitter;
    std::vector<framing::Frame> got;
    for (std::size_t at = 0; at < stream.size();) {
      // Chunks run from 1 to max_chunk bytes, cut short at the end of the stream.
      const std::size_t n = std::min(stream.size() - at, 1 + random() % max_chunk);
      splitter.append(std::span(stream).subspan(at, n));
      at += n;
      // next() gives an error, an empty result (more bytes are needed) or one frame. Draining
      // after every append catches chunks that hold several frames.
      for (;;) {
        auto frame = splitter.next();
        ASSERT_TRUE(frame);
        if (!*frame) break;
        got.push_back(std::move(**frame));
      }
    }
    EXPECT_FALSE(splitter.has_partial());
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].type, sent[i].first);
      EXPECT_EQ(got[i].payload, sent[i].second);
    }
  }
}

// A declared length is checked as soon as the six header bytes arrive, before any payload is
// buffered.
TEST(Framing, RefusesALengthAboveTheServersLimit) {
  framing::FrameSplitter splitter;
  // A length of 0x7FFFFF is accepted: next() reports no error and no frame yet, because it is
  // waiting for the payload.
  splitter.append(Bytes{0, 1, 0, 0x7F, 0xFF, 0xFF});
  auto at_limit = splitter.next();
  ASSERT_TRUE(at_limit);
  EXPECT_FALSE(*at_limit);

  // Three bytes are only part of a header, so they count as a partial frame and not as an error.
  framing::FrameSplitter partial;
  partial.append(Bytes{0, 1, 0});
  EXPECT_TRUE(partial.has_partial());

  framing::FrameSplitter huge;
  // 9 MiB announced.
  huge.append(Bytes{0, 1, 0, 0x90, 0x00, 0x00});
  // The refusal is an error, not an empty result, so the caller can end the connection and not
  // wait for 9 MiB.
  auto refused = huge.next();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Framing);
}

// Each case pairs a value with its encoded size at a form boundary: one more than each limit needs
// the next longer form. Below 2^32 the sizes run 1 to 5 bytes; anything larger takes 9.
TEST(VoicePacket, VarintsRoundTripAtEveryFormBoundary) {
  struct Case {
    std::uint64_t value;
    std::size_t size;
  };
  const Case cases[] = {{0, 1},          {127, 1},         {128, 2},
                        {16383, 2},      {16384, 3},       {0x1FFFFF, 3},
                        {0x200000, 4},   {0xFFFFFFF, 4},   {0x10000000, 5},
                        {0xFFFFFFFF, 5}, {0x100000000, 9}, {std::numeric_limits<std::uint64_t>::max(), 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes out;
    voice_packet::write_varint(out, c.value);
    EXPECT_EQ(out.size(), c.size);
    const auto back = voice_packet::read_varint(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, c.value);
    EXPECT_EQ(back->size, c.size);
    // A form missing its last byte must be refused, not read past its end.
    if (c.size > 1) {
      EXPECT_FALSE(voice_packet::read_varint(std::span(out).first(c.size - 1)));
    }
  }
  // Two-byte form: the first byte carries the marker bits and the high bits of the value (none for
  // 128), and the second byte carries the low eight bits.
  EXPECT_EQ((Bytes{0x80, 0x80}), [] {
    Bytes b;
    voice_packet::write_varint(b, 128);
    return b;
  }());
  // Lead bytes the reader treats as negative forms are refused, even though a following byte is
  // present.
  for (const std::uint8_t negative : {0xF8, 0xFC, 0xFF})
    EXPECT_FALSE(voice_packet::read_varint(Bytes{negative, 1}));
}

TEST(VoicePacket, OutgoingPacketCarriesTheRawPositionAndRange) {
  const Bytes opus = {0xAA, 0xBB, 0xCC};
  const auto with =
      voice_packet::build_outgoing(300, opus, voice_packet::TrailerValues{100.5f, -20.0f, 3.25f, 2100.0f});
  const Bytes expected = {0x80, 0x81, 0x2C, 0x03, 0xAA, 0xBB, 0xCC, 0x00, 0x00, 0xc9, 0x42, 0x00,
                          0x00, 0xa0, 0xc1, 0x00, 0x00, 0x50, 0x40, 0x00, 0x40, 0x03, 0x45};
  EXPECT_EQ(with, expected);
  // With no trailer values, the packet ends right after the Opus payload.
  EXPECT_EQ(voice_packet::build_outgoing(0, opus, std::nullopt), (Bytes{0x80, 0x00, 0x03, 0xAA, 0xBB, 0xCC}));
}

// A packet as the server forwards it: header, session, sequence, Opus length word, payload,
// then whatever trailer the talker sent.
Bytes server_packet(std::uint64_t session, const Bytes& opus, const Bytes& trailer, std::uint8_t type = 4) {
  // The packet type sits in the top three bits of the first byte. Type 4 is what parse_incoming
  // reads as Opus.
  Bytes p{static_cast<std::uint8_t>(type << 5)};
  voice_packet::write_varint(p, session);
  voice_packet::write_varint(p, 17);
  // The length word carries the terminator flag in its high bits. The parser must mask it off, or
  // the four-byte payload would seem to run past the end.
  voice_packet::write_varint(p, opus.size() | voice_packet::opus_terminator_bit);
  p.insert(p.end(), opus.begin(), opus.end());
  p.insert(p.end(), trailer.begin(), trailer.end());
  return p;
}

// Each float goes out as its IEEE bits, least significant byte first.
Bytes floats(std::initializer_list<float> values) {
  Bytes out;
  for (const float f : values) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return out;
}

TEST(VoicePacket, TrailerRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min();
  using Position = std::optional<std::array<float, 3>>;
  struct Case {
    const char* name;
    Bytes trailer;
    Position position;
    std::optional<float> range;
  };
  // Position takes the first 12 trailer bytes and range the next 4, and extra bytes are ignored. A
  // non-finite coordinate drops the position but keeps the range. A range that is zero, negative
  // or NaN is dropped, while a positive subnormal range is kept.
  const Case cases[] = {
      {"none", {}, std::nullopt, std::nullopt},
      {"11 bytes", Bytes(11, 0), std::nullopt, std::nullopt},
      {"12 bytes", floats({1, 2, 3}), std::array<float, 3>{1, 2, 3}, std::nullopt},
      {"16 bytes", floats({1, 2, 3, 500}), std::array<float, 3>{1, 2, 3}, 500.0f},
      {"20 bytes", floats({1, 2, 3, 500, 9}), std::array<float, 3>{1, 2, 3}, 500.0f},
      {"NaN x, range kept", floats({nan, 2, 3, 500}), std::nullopt, 500.0f},
      {"infinite z", floats({1, 2, inf, 500}), std::nullopt, 500.0f},
      {"range 0", floats({1, 2, 3, 0}), std::array<float, 3>{1, 2, 3}, std::nullopt},
      {"range -5", floats({1, 2, 3, -5}), std::array<float, 3>{1, 2, 3}, std::nullopt},
      {"range NaN", floats({1, 2, 3, nan}), std::array<float, 3>{1, 2, 3}, std::nullopt},
      {"range subnormal", floats({1, 2, 3, tiny}), std::array<float, 3>{1, 2, 3}, tiny},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto packet = server_packet(5, {1, 2, 3, 4}, c.trailer);
    auto in = voice_packet::parse_incoming(packet);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->type, voice_packet::PacketType::Opus);
    EXPECT_EQ(in->session, 5u);
    EXPECT_EQ(Bytes(in->opus.begin(), in->opus.end()), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(in->trailer.position, c.position);
    EXPECT_EQ(in->trailer.range, c.range);
  }
}

TEST(VoicePacket, MalformedPacketsAreErrorsNotCrashes) {
  // Header 0x80 (Opus) followed by a nine-byte session form, which the case below names as a value
  // above 32 bits.
  Bytes big_session{0x80, 0xF4};
  for (int i = 0; i < 8; ++i) big_session.push_back(i == 3 ? 1 : 0);
  struct Case {
    const char* name;
    Bytes packet;
  };
  // Every case fails with a Protocol error: truncation at each field, an unknown type, and session
  // forms that are negative or wider than 32 bits.
  const Case cases[] = {
      {"empty", {}},
      {"unknown type 5", {0xA0, 0x01}},
      {"no session", {0x80}},
      {"truncated session", {0x80, 0xC0, 0x01}},
      {"session above 32 bits", big_session},
      {"negative session form", {0x80, 0xFC}},
      {"no sequence", {0x80, 0x05}},
      {"no opus header", {0x80, 0x05, 0x01}},
      {"opus length past the end", {0x80, 0x05, 0x01, 0x04, 0xAA}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = voice_packet::parse_incoming(c.packet);
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().kind(), ErrorKind::Protocol);
  }
  // A ping carries a time stamp only; CELT and Speex only their session is read.
  EXPECT_EQ(voice_packet::parse_incoming(Bytes{0x20, 0xF0})->type, voice_packet::PacketType::Ping);
  // Type 2 (0x40) is not parsed past its session varint, so the trailing 0xFF is never read.
  const auto speex = voice_packet::parse_incoming(Bytes{0x40, 0x09, 0xFF});
  ASSERT_TRUE(speex);
  EXPECT_EQ(speex->session, 9u);
}

// Each frame is parsed back with the generated protobuf classes after its six-byte header is
// skipped.
TEST(Messages, EncodeWhatTheServerReadsWithEveryPingField) {
  const auto ping = messages::ping_frame({1234567, 42});
  ASSERT_GE(ping.size(), framing::header_bytes);
  // The low byte of the big-endian type field, 3, is the Ping message type.
  EXPECT_EQ(ping[1], 3);
  proto::Ping p;
  ASSERT_TRUE(p.ParseFromArray(ping.data() + framing::header_bytes,
                               static_cast<int>(ping.size() - framing::header_bytes)));
  EXPECT_EQ(p.timestamp(), 1234567u);
  EXPECT_EQ(p.tcp_packets(), 42u);
  // The average TCP ping is sent as a fixed value rather than taken from the argument.
  EXPECT_FLOAT_EQ(p.tcp_ping_avg(), 5.0f);
  // Zeros are present, not left out.
  EXPECT_TRUE(p.has_good() && p.has_late() && p.has_lost() && p.has_resync() && p.has_udp_packets() &&
              p.has_udp_ping_avg() && p.has_udp_ping_var() && p.has_tcp_ping_var());

  const auto auth = messages::authenticate_frame("Lydia");
  proto::Authenticate a;
  ASSERT_TRUE(a.ParseFromArray(auth.data() + framing::header_bytes,
                               static_cast<int>(auth.size() - framing::header_bytes)));
  EXPECT_EQ(a.username(), "Lydia");
  // The password field is set, though empty, and not left out.
  EXPECT_TRUE(a.has_password());
  EXPECT_EQ(a.password(), "");
  EXPECT_TRUE(a.opus());
  EXPECT_EQ(a.celt_versions_size(), 0);
  EXPECT_FALSE(a.has_client_type());

  const auto version = messages::version_frame();
  proto::Version v;
  ASSERT_TRUE(v.ParseFromArray(version.data() + framing::header_bytes,
                               static_cast<int>(version.size() - framing::header_bytes)));
  EXPECT_EQ(v.version_v1(), 0x10404u);
  EXPECT_FALSE(v.has_version_v2());
  EXPECT_EQ(v.os(), "Windows");

  // A reject code outside the known names, such as 9 or -1, maps to "None".
  EXPECT_EQ(messages::reject_type_name(4), "WrongServerPW");
  EXPECT_EQ(messages::reject_type_name(9), "None");
  EXPECT_EQ(messages::reject_type_name(-1), "None");
}

TEST(LogText, EscapesControlsAndBrokenUtf8AndKeepsTheRest) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Bytes below 0x20, and DEL, become lowercase \xNN, and a backslash is doubled. Valid UTF-8
  // passes through unchanged. A C1 control, a lone continuation byte, a cut sequence, an overlong
  // form or a surrogate is escaped byte by byte.
  const Case cases[] = {
      {"plain \"quoted\" text", "plain \"quoted\" text"},
      {"\x1b[2J\x1b]0;pwned\x07", "\\x1b[2J\\x1b]0;pwned\\x07"},
      {"line\nbreak\r\t", "line\\x0abreak\\x0d\\x09"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"conexi\xc3\xb3n \xe2\x9c\x93 \xf0\x9f\x8e\xa4", "conexi\xc3\xb3n \xe2\x9c\x93 \xf0\x9f\x8e\xa4"},
      {"c1 \xc2\x9b", "c1 \\xc2\\x9b"},
      {"lone \x9b byte", "lone \\x9b byte"},
      {"cut \xe2\x9c", "cut \\xe2\\x9c"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(log_text::escape(c.in), c.out);
  }
}

TEST(LogText, WarningLimitLetsOneThroughPerIntervalAndCountsTheRest) {
  log_text::WarningLimit limit(std::chrono::seconds(5));
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The first warning passes and reports 0 suppressed warnings.
  EXPECT_EQ(limit.admit(t0), 0u);
  EXPECT_FALSE(limit.admit(t0 + std::chrono::seconds(1)));
  EXPECT_FALSE(limit.admit(t0 + std::chrono::milliseconds(4999)));
  // Exactly one interval later the next warning passes and reports the two that were held back at
  // +1 s and +4.999 s.
  EXPECT_EQ(limit.admit(t0 + std::chrono::seconds(5)), 2u);
}

TEST(Tls, PinAndDigestForms) {
  const std::string_view hex =
      "A300"
      "1f"
      "00000000000000000000000000000000000000000000000000000000ff";
  const auto pin = tls::parse_pin(hex);
  ASSERT_TRUE(pin);
  // The pin is read case-insensitively. The digest prints as lowercase hex bytes without leading
  // zeros, comma-separated inside brackets.
  EXPECT_EQ(tls::format_digest(*pin).substr(0, 19), "[a3, 0, 1f, 0, 0, 0");
  EXPECT_TRUE(tls::format_digest(*pin).ends_with(", 0, ff]"));
  // Refused inputs are an empty string, a string one hex digit short, and a string with a non-hex
  // character.
  for (const std::string_view bad :
       {std::string_view(""), hex.substr(1),
        std::string_view("g3001f00000000000000000000000000000000000000000000000000000000ff")}) {
    EXPECT_FALSE(tls::parse_pin(bad)) << bad;
  }

  tls::PinnedCertVerifier verifier(*pin);
  // A certificate whose SHA-256 differs from the pin fails verification and leaves a message
  // naming both digests.
  EXPECT_FALSE(verifier.verify(Bytes{1, 2, 3}));
  ASSERT_TRUE(verifier.mismatch());
  // SHA-256 of 01 02 03.
  EXPECT_EQ(verifier.mismatch()->substr(0, 50), "mumble server cert sha256 mismatch: got [3, 90, 58");
  EXPECT_TRUE(verifier.mismatch()->ends_with("expected " + tls::format_digest(*pin)));
}

TEST(Tls, ServerNameIsADnsNameOrAnAddress) {
  using Kind = tls::ServerName::Kind;
  struct Case {
    std::string_view host;
    std::optional<Kind> kind;
  };
  // Labels may hold underscores and the name may end with a dot. Spaces, an empty label, a leading
  // hyphen, an IPv4 octet above 255 and an all-numeric last label are refused.
  const Case cases[] = {
      {"voice.embervale.invalid", Kind::Dns},
      {"localhost", Kind::Dns},
      {"my_host.lan.", Kind::Dns},
      {"127.0.0.1", Kind::Ip},
      {"::1", Kind::Ip},
      {"a b", std::nullopt},
      {"", std::nullopt},
      {"-bad.example", std::nullopt},
      {"a..b", std::nullopt},
      {"1.2.3.999", std::nullopt},
      {"x.123", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto name = tls::server_name(c.host);
    ASSERT_EQ(name.has_value(), c.kind.has_value());
    if (name) {
      EXPECT_EQ(name->kind, *c.kind);
    } else {
      // The error text begins with the host as given, followed by the reason.
      EXPECT_TRUE(name.error().message().starts_with("invalid dns name " + std::string(c.host) + ": "));
    }
  }
}

}  // namespace
}  // namespace embervale_mumble_bridge::mumble_client
