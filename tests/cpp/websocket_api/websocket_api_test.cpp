// The cloud events client's pure rules: URL, headers, frames, send budget,
// spread delay.
#include "drivers/websocket_api/frames.hpp"
#include "drivers/websocket_api/url.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <cstdlib>

using namespace kestrel::websocket_api;
using namespace std::chrono_literals;

TEST(WebSocketApiUrl, BaseBecomesEventsUrl) {
  struct Case {
    const char* base;
    const char* url;
  } cases[] = {
      {"https://api.example.com", "wss://api.example.com/ws/engines/events?version=v2"},
      {"https://api.example.com///", "wss://api.example.com/ws/engines/events?version=v2"},
      {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/ws/engines/events?version=v2"},
      {"HTTPS://x", "HTTPS://x/ws/engines/events?version=v2"},
      {"ftp://x/base/", "ftp://x/base/ws/engines/events?version=v2"},
      {"https://x/https://", "wss://x/https:/ws/engines/events?version=v2"},
      {"", "/ws/engines/events?version=v2"},
      {"/", "/ws/engines/events?version=v2"},
  };
  for (const auto& c : cases) EXPECT_EQ(events_url_for_base(c.base), c.url) << c.base;
}

TEST(WebSocketApiUrl, EnvironmentAndDefault) {
  EXPECT_EQ(websocket_url(std::string("https://given/")), "https://given/");
  ::unsetenv(kApiBaseUrlVariable);
  EXPECT_EQ(websocket_url(std::nullopt), events_url_for_base(std::string(kDefaultApiBaseUrl)));
  EXPECT_TRUE(websocket_url(std::nullopt).starts_with("wss://"));
  ::setenv(kApiBaseUrlVariable, "", 1);
  EXPECT_EQ(websocket_url(std::nullopt), "/ws/engines/events?version=v2");
  ::setenv(kApiBaseUrlVariable, "http://h:1//", 1);
  EXPECT_EQ(websocket_url(std::nullopt), "ws://h:1/ws/engines/events?version=v2");
  ::setenv(kApiBaseUrlVariable, "http://h\xff", 1);
  EXPECT_EQ(websocket_url(std::nullopt), events_url_for_base(std::string(kDefaultApiBaseUrl)));
  ::unsetenv(kApiBaseUrlVariable);
}

TEST(WebSocketApiUrl, HostHeader) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"wss://api.example.com/ws?x=1", "api.example.com"},
      {"ws://127.0.0.1:9000/ws", "127.0.0.1:9000"},
      {"ws://[::1]:9000", "[::1]:9000"},
      {"ws://user@h:1/p", "h:1"},
      {"wss://user:KEY@api.example.com/ws", "api.example.com"},
      {"ws://a@b@[::1]:2/", "[::1]:2"},
      {"ws://a://b/c", "a"},
      {"/ws/engines/events?version=v2", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(host_header(c.url), c.host) << c.url;
}

TEST(WebSocketApiUrl, HostAndPort) {
  struct Case {
    const char* url;
    const char* host;
    int port;  // -1: the error below
    const char* error;
  } cases[] = {
      {"wss://api.example.com/ws", "api.example.com", 443, ""},
      {"ws://api.example.com/ws", "api.example.com", 80, ""},
      {"https://api.example.com/ws", "api.example.com", 80, ""},
      {"WSS://h/ws", "h", 80, ""},
      {"ws://h:9000/ws", "h", 9000, ""},
      {"wss://h:/ws", "h", 443, ""},
      {"ws://user:pw@h:7/", "h", 7, ""},
      {"ws://[::1]:8080/ws", "[::1]", 8080, ""},
      {"wss://[2001:db8::1]/", "[2001:db8::1]", 443, ""},
      {"ws://h:70000/", "", -1, "Invalid port in WebSocket URL"},
      {"/ws/engines/events?version=v2", "", -1, "No host in WebSocket URL"},
      {"mailto:someone", "", -1, "No host in WebSocket URL"},
  };
  for (const auto& c : cases) {
    auto r = parse_host_port(c.url);
    if (c.port < 0) {
      ASSERT_EQ(r.index(), 1u) << c.url;
      EXPECT_EQ(std::get<1>(r), c.error) << c.url;
    } else {
      ASSERT_EQ(r.index(), 0u) << c.url << ": " << std::get<1>(r);
      EXPECT_EQ(std::get<0>(r).host, c.host) << c.url;
      EXPECT_EQ(std::get<0>(r).port, c.port) << c.url;
    }
  }
  EXPECT_EQ(parse_host_port("ws://exa mple/").index(), 1u);
}

TEST(WebSocketApiUrl, RequestTarget) {
  EXPECT_EQ(request_target("wss://h/ws/engines/events?version=v2"), "/ws/engines/events?version=v2");
  EXPECT_EQ(request_target("ws://h:1"), "/");
  EXPECT_EQ(request_target("ws://h/p?"), "/p?");
  EXPECT_EQ(request_target("ws://h/p#frag"), "/p");
  EXPECT_EQ(request_target("/ws?x"), "/ws?x");
  EXPECT_EQ(request_target("ws://exa mple/"), std::nullopt);
}

TEST(WebSocketApiUrl, HandshakeHeadersInOrder) {
  auto with_key = handshake_headers("wss://h:5/ws", std::string("k"), "KEY==");
  ASSERT_EQ(with_key.index(), 0u);
  HeaderList expected = {{"Host", "h:5"},          {"Authorization", "Bearer k"},   {"Connection", "Upgrade"},
                         {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "KEY=="}};
  EXPECT_EQ(std::get<0>(with_key), expected);

  auto without = handshake_headers("wss://h/ws", std::nullopt, "K");
  ASSERT_EQ(without.index(), 0u);
  EXPECT_EQ(std::get<0>(without).size(), 5u);
  EXPECT_EQ(std::get<0>(without)[1].first, "Connection");

  auto empty = handshake_headers("wss://h/ws", std::string(), "K");
  EXPECT_EQ(std::get<0>(empty)[1], (std::pair<std::string, std::string>{"Authorization", "Bearer "}));

  for (const char* bad : {"sec\nret", "sec\rret", "a\x01", "a\x7f"}) {
    auto r = handshake_headers("wss://h/ws", std::string(bad), "K");
    ASSERT_EQ(r.index(), 1u) << bad;
    EXPECT_EQ(std::get<1>(r), "invalid value for header Authorization");
  }
  EXPECT_EQ(handshake_headers("wss://h/ws", std::string("tab\tand \xc3\xa9"), "K").index(), 0u);
}

TEST(WebSocketApiFrames, SubscriptionFrames) {
  EXPECT_EQ(subscribe_frame("news"), R"({"type":"subscribe","topic":"news","payload":{}})");
  EXPECT_EQ(unsubscribe_frame("a\"b\n"), R"({"type":"unsubscribe","topic":"a\"b\n","payload":{}})");
}

TEST(WebSocketApiFrames, EnvelopeToPublishFrame) {
  struct Case {
    const char* message;
    std::optional<std::string> topic;
    const char* frame;  // nullptr: dropped
  } cases[] = {
      {R"({"type":"E","payload":{"a":1}})", "T", R"({"type":"E","payload":{"a":1},"topic":"T"})"},
      {R"({"payload":{"a":1},"type":"E"})", std::nullopt, R"({"type":"E","payload":{"a":1},"topic":null})"},
      {R"({"x":1})", std::nullopt, R"({"type":"event","payload":{"x":1},"topic":null})"},
      {R"({"type":7,"payload":"s"})", "t", R"({"type":"event","payload":"s","topic":"t"})"},
      {R"({"type":"E","payload":null})", std::nullopt, R"({"type":"E","payload":null,"topic":null})"},
      {R"({ "type" : "E" ,  "z":[1, 2] , "a":{}})", std::nullopt,
       R"({"type":"E","payload":{"type":"E","z":[1,2],"a":{}},"topic":null})"},
      {"[1, 2]", std::nullopt, R"({"type":"event","payload":[1,2],"topic":null})"},
      {"5", std::nullopt, R"({"type":"event","payload":5,"topic":null})"},
      {R"({"type":"\u00e9","payload":{"b":2,"a":1}})", std::nullopt,
       "{\"type\":\"\xc3\xa9\",\"payload\":{\"b\":2,\"a\":1},\"topic\":null}"},
      // Numbers leave as written: the JSON writer would give 1.5E0 and round
      // the long ones.
      {R"({"type":"n","payload":{"f":1.5,"i":12345678901234567890123,"e":1.0e-7,"z":-0}})", std::nullopt,
       R"({"type":"n","payload":{"f":1.5,"i":12345678901234567890123,"e":1.0e-7,"z":-0},"topic":null})"},
      {R"({"v": [1.25, 1E400]})", std::nullopt, R"({"type":"event","payload":{"v":[1.25,1E400]},"topic":null})"},
      {R"({"type":"a","payload":1,"type":"b\"c"} )", std::nullopt, R"({"type":"b\"c","payload":1,"topic":null})"},
      {R"({"type":"x\u0041\n"})", std::nullopt, R"({"type":"xA\n","payload":{"type":"x\u0041\n"},"topic":null})"},
      // The last payload is the one sent, compact, strings inside as written.
      {R"({"payload": {"a" : [1, {"b": "x y"}]} , "payload" : [ "q\" r" , { } ]})", std::nullopt,
       R"({"type":"event","payload":["q\" r",{}],"topic":null})"},
      {R"({"pay\u006coad": {"k" : 1}})", std::nullopt, R"({"type":"event","payload":{"k":1},"topic":null})"},
      {R"({ "payload" : 12 , "type" : "t" })", std::nullopt, R"({"type":"t","payload":12,"topic":null})"},
      {"not json", std::nullopt, nullptr},
      {R"({"a":[1,2})", std::nullopt, nullptr},
      {R"({"a":1}})", std::nullopt, nullptr},
      {R"({"a":01})", std::nullopt, nullptr},
      {"\"unterminated", std::nullopt, nullptr},
      {R"({"a":1} x)", std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    auto parts = split_envelope(c.message);
    if (!c.frame) {
      EXPECT_FALSE(parts) << c.message;
      continue;
    }
    ASSERT_TRUE(parts) << c.message;
    EXPECT_EQ(publish_frame(parts->event_type, parts->payload, c.topic), c.frame) << c.message;
  }
  // Without a payload member the whole text is the payload, made compact.
  EXPECT_EQ(split_envelope("{ \"x\" : 1 }")->payload, "{\"x\":1}");
}

// Reads back one client frame as a server would: final text frame, masked,
// the length in its shortest form.
std::string read_masked_text_frame(const std::vector<char>& wire, std::size_t& at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(wire.at(at + i)); };
  EXPECT_EQ(byte(0), 0x81);
  EXPECT_TRUE(byte(1) & 0x80);
  std::uint64_t n = byte(1) & 0x7f;
  std::size_t h = 2;
  if (n == 126 || n == 127) {
    std::size_t width = n == 126 ? 2 : 8;
    n = 0;
    for (std::size_t i = 0; i < width; ++i) n = n << 8 | byte(h + i);
    h += width;
    EXPECT_GE(n, width == 2 ? 126u : 65536u);
  }
  unsigned char key[4] = {byte(h), byte(h + 1), byte(h + 2), byte(h + 3)};
  h += 4;
  std::string payload(n, '\0');
  for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(byte(h + i) ^ key[i % 4]);
  at += h + n;
  return payload;
}

TEST(WebSocketApiFrames, MaskedTextFramesBackToBack) {
  std::vector<char> wire;
  std::vector<std::string> payloads;
  // Each length around a change of header form, and tails of every width.
  for (std::size_t n : {0, 1, 7, 8, 9, 125, 126, 127, 65535, 65536, 70001}) {
    std::string p(n, '\0');
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>('a' + (i * 7 + n) % 26);
    payloads.push_back(p);
  }
  MaskKey keys[] = {{0, 0, 0, 0}, {0xff, 0x01, 0x80, 0x7f}, {0x12, 0x34, 0x56, 0x78}};
  for (std::size_t i = 0; i < payloads.size(); ++i) append_masked_text_frame(wire, keys[i % 3], payloads[i]);
  std::size_t at = 0;
  for (const auto& p : payloads) EXPECT_EQ(read_masked_text_frame(wire, at), p) << p.size();
  EXPECT_EQ(at, wire.size());
  // The key is the one given, and the payload on the wire is masked with it.
  std::vector<char> one;
  append_masked_text_frame(one, keys[2], "abcd");
  ASSERT_EQ(one.size(), 10u);
  EXPECT_EQ(std::string(one.begin() + 2, one.begin() + 6), "\x12\x34\x56\x78");
  EXPECT_EQ(one[6], static_cast<char>('a' ^ 0x12));
  EXPECT_EQ(one[9], static_cast<char>('d' ^ 0x78));
}

TEST(WebSocketApiKeepalive, SendLimit) {
  Keepalive k;
  using Kind = OutboundSize::Kind;
  EXPECT_EQ(k.send_limit({Kind::Ping}), 20s);
  EXPECT_EQ(k.send_limit({Kind::Text, 16384}), 21s);
  EXPECT_EQ(k.send_limit({Kind::Text, 100000}), 20s + 6103515625ns);
  EXPECT_EQ(counted_bytes({Kind::Close, 5, false}), 0u);
  EXPECT_EQ(counted_bytes({Kind::Close, 5, true}), 5u);
  EXPECT_EQ(counted_bytes({Kind::Frame, 125, false, true}), 131u);
  EXPECT_EQ(counted_bytes({Kind::Frame, 126, false, false}), 130u);
  EXPECT_EQ(counted_bytes({Kind::Frame, 65536, false, false}), 65546u);
  EXPECT_EQ(format_seconds(k.grace), "20");
  EXPECT_EQ(format_seconds(k.send_limit({Kind::Text, 100000})), "26.103516");
  EXPECT_EQ(format_seconds(1500ms), "1.5");
}

TEST(WebSocketApiKeepalive, SpreadDelay) {
  EXPECT_EQ(spread_delay(2, 999999999), 2u);
  EXPECT_EQ(spread_delay(3, 7), 3u);
  EXPECT_EQ(spread_delay(4, 0), 3u);
  EXPECT_EQ(spread_delay(4, 2), 5u);
  EXPECT_EQ(spread_delay(4, 3), 3u);
  EXPECT_EQ(spread_delay(60, 0), 45u);
  EXPECT_EQ(spread_delay(60, 30), 75u);
  for (std::uint32_t d : {2u, 4u, 8u, 16u, 32u, 60u})
    for (std::uint32_t n = 0; n < 200; ++n) {
      auto j = spread_delay(d, n * 4999999u);
      EXPECT_GE(j, d - d / 4);
      EXPECT_LE(j, d + d / 4);
    }
  EXPECT_LT(wall_clock_subsec_nanos(), 1000000000u);
}
