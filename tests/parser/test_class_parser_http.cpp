/*
 * Feeds raw HTTP text to the HTTP parser. The tests cover a request head, a status line with bare
 * newlines, a head cut short by the capture, inputs that must not pass as HTTP, a bad status code,
 * and method-name lookup.
 */
#include "parser/class_parser_http.h"

#include <gtest/gtest.h>

#include <string>

#include "parser/definition_parser_ids.h"

namespace {

// Keeps the text beside the parser that reads its bytes. Plausibility and parse run once at
// construction, so each test only inspects the outcome; the whole text counts as both captured and
// on the wire.
struct tParsed {
  std::string text;
  std::unique_ptr<tHTTPParser> p;
  bool plausible;
  tParseResult result;
  explicit tParsed(std::string T) : text(std::move(T)) {
    const auto *d = reinterpret_cast<const std::uint8_t *>(text.data());
    const std::int32_t n = static_cast<std::int32_t>(text.size());
    p = std::make_unique<tHTTPParser>(d, 0, n, n, 1);
    plausible = p->checkIsPlausible();
    result = p->parse();
  }
  tHTTPParser *operator->() { return p.get(); }
};

} // namespace

TEST(HTTPParser, RequestHead) {
  tParsed r("POST /upload?x=1 HTTP/1.1\r\nHost: example.com\r\nUser-Agent: curl/8.0\r\n"
            "X-Forwarded-For: 10.0.0.1\r\ncontent-length: 5\r\nContent-Type:  text/plain \r\n"
            "Connection: close\r\n\r\nhello");
  ASSERT_TRUE(r.plausible);
  ASSERT_EQ(r.result, prSuccess);
  EXPECT_EQ(r->OSILayer(), 7);
  EXPECT_TRUE(r->IsRequest());
  EXPECT_EQ(r->Method(), HTTPMethodPost);
  EXPECT_EQ(r->URI(), "/upload?x=1");
  EXPECT_EQ(r->Version(), "HTTP/1.1");
  EXPECT_EQ(r->Host(), "example.com");
  EXPECT_EQ(r->UserAgent(), "curl/8.0");
  EXPECT_EQ(r->XForwardedFor(), "10.0.0.1");
  // The lower-case content-length header still fills ContentLength, and Content-Type comes back
  // without the spaces around its value.
  EXPECT_EQ(r->ContentLength(), 5);
  EXPECT_EQ(r->ContentType(), "text/plain");
  EXPECT_EQ(r->ConnectionState(), HTTPConnectionClose);
  ASSERT_EQ(r->Headers().size(), 6u);
  EXPECT_EQ(r->Headers()[3].Name, "content-length");
  // The head ends with the blank line, before the 5-byte body "hello". Layer size and the
  // remaining-payload anchor therefore both equal the text size minus 5.
  const std::int32_t head = static_cast<std::int32_t>(r.text.size()) - 5;
  EXPECT_EQ(r->LayerSize(), head);
  EXPECT_EQ(r->NextAnchor(), (tProtocolAnchor{ptRemainingPayload, head}));
}

TEST(HTTPParser, StatusLineAndOddHeads) {
  // Bare newline line ends are accepted. HTTP/1.0 without a Connection header yields the close
  // state, and a missing Content-Length reads as -1.
  tParsed s("HTTP/1.0 404 Not Found\nServer: x\n\n");
  ASSERT_EQ(s.result, prSuccess);
  EXPECT_FALSE(s->IsRequest());
  EXPECT_EQ(s->StatusCode(), 404);
  EXPECT_EQ(s->ResponsePhrase(), "Not Found");
  EXPECT_EQ(s->ConnectionState(), HTTPConnectionClose);
  EXPECT_EQ(s->ContentLength(), -1);
  // A head cut by the capture keeps what it read.
  tParsed cut("GET / HTTP/1.1\r\nHost: a\r\nAcc");
  EXPECT_EQ(cut.result, prFailSegmentedPayload);
  EXPECT_EQ(cut->Host(), "a");
  EXPECT_EQ(cut->Method(), HTTPMethodGet);
  // Not HTTP.
  for (const char *t : {"", "G", "GETX / HTTP/1.1\r\n\r\n", "\x16\x03\x01\x02\x00", "FETCH / HTTP/1.1\r\n\r\n"}) {
    tParsed n(t);
    EXPECT_FALSE(n.plausible) << t;
  }
  // A status code that is not a number fails with prFailInvalidValues.
  tParsed bad("HTTP/1.1 abc OK\r\n\r\n");
  EXPECT_EQ(bad.result, prFailInvalidValues);
  EXPECT_EQ(tHTTPParser::MethodFromText("OPTIONS"), HTTPMethodOptions);
  // Method names are matched case-sensitively, so "get" is unknown.
  EXPECT_EQ(tHTTPParser::MethodFromText("get"), HTTPMethodUnknown);
}
