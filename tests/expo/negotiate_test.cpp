// Format negotiation from "Accept" and compression negotiation from
// "Accept-Encoding", including the malformed headers clients send.
#include <gtest/gtest.h>

#include <string>

#include "expo/handler.h"

namespace quill::expo {
namespace {

constexpr const char* kText = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kDelim =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
constexpr const char* kProtoText =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text";
constexpr const char* kCompact =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text";

#define DELIM "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"

struct AcceptCase {
  const char* accept;
  Format format;
  Escaping escaping;
  const char* contentType;  // without the escaping suffix
};

std::string WithEscaping(const char* ct, Escaping e) {
  return std::string(ct) + "; escaping=" + std::string(EscapingName(e));
}

TEST(NegotiateFormat, Table) {
  const AcceptCase cases[] = {
      // No header: the text format with the default escaping.
      {"", Format::Text, Escaping::Underscores, kText},
      {"text/plain", Format::Text, Escaping::Underscores, kText},
      {"text/plain;version=0.0.4", Format::Text, Escaping::Underscores, kText},
      {DELIM, Format::ProtoDelimited, Escaping::Underscores, kDelim},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text", Format::ProtoText,
       Escaping::Underscores, kProtoText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text",
       Format::ProtoCompactText, Escaping::Underscores, kCompact},
      {" application/vnd.google.protobuf ; proto=io.prometheus.client.MetricFamily ; encoding=delimited ",
       Format::ProtoDelimited, Escaping::Underscores, kDelim},
      // Protocol buffers need both the schema and a known encoding.
      {"application/vnd.google.protobuf;encoding=delimited", Format::Text, Escaping::Underscores, kText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=json", Format::Text,
       Escaping::Underscores, kText},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", Format::Text, Escaping::Underscores,
       kText},
      // OpenMetrics and other text versions are passed over.
      {"application/openmetrics-text;version=1.0.0", Format::Text, Escaping::Underscores, kText},
      {"text/plain;version=1.0.0, " DELIM, Format::ProtoDelimited, Escaping::Underscores, kDelim},
      {"text/plain;version=0.0.5", Format::Text, Escaping::Underscores, kText},
      // Quality decides, whatever the header's order.
      {"text/plain;q=0.1, " DELIM ";q=0.9", Format::ProtoDelimited, Escaping::Underscores, kDelim},
      {DELIM ";q=0.2, text/plain;q=0.3", Format::Text, Escaping::Underscores, kText},
      // Equal quality keeps the header's order.
      {DELIM ", text/plain", Format::ProtoDelimited, Escaping::Underscores, kDelim},
      {"text/plain, " DELIM, Format::Text, Escaping::Underscores, kText},
      {DELIM ";q=0.5, text/plain;q=0.5", Format::ProtoDelimited, Escaping::Underscores, kDelim},
      // Within one quality concrete entries come before wildcard ones, so
      // the wildcard's escaping is never looked at here...
      {"*/*;escaping=dots, text/plain;escaping=values", Format::Text, Escaping::Values, kText},
      {"text/*;escaping=dots, */*;escaping=values, text/plain", Format::Text, Escaping::Underscores, kText},
      // ...but a wildcard of higher quality is looked at first.
      {"*/*;q=0.9;escaping=dots, text/plain;q=0.5", Format::Text, Escaping::Dots, kText},
      {"*;escaping=values", Format::Text, Escaping::Values, kText},
      // The escaping of an entry passed over still counts.
      {"application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.6,text/plain;version=0.0.4;q=0.5",
       Format::Text, Escaping::AllowUtf8, kText},
      {"text/plain;version=1.0.0;escaping=dots, " DELIM, Format::ProtoDelimited, Escaping::Dots, kDelim},
      {"text/html;escaping=dots, text/plain;escaping=values", Format::Text, Escaping::Values, kText},
      {"text/html;escaping=dots, text/plain", Format::Text, Escaping::Dots, kText},
      {"text/plain;escaping=values;q=0.1, text/html;escaping=dots", Format::Text, Escaping::Values, kText},
      // What a current Prometheus server sends.
      {"application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.6,"
       "application/openmetrics-text;version=0.0.1;q=0.5,text/plain;version=1.0.0;escaping=allow-utf-8;q=0.4,"
       "text/plain;version=0.0.4;q=0.3,*/*;q=0.2",
       Format::Text, Escaping::AllowUtf8, kText},
      {DELIM ";escaping=values", Format::ProtoDelimited, Escaping::Values, kDelim},
      // Unknown escaping values are ignored; a quoted value is no known one.
      {"text/plain;escaping=bogus", Format::Text, Escaping::Underscores, kText},
      {"text/html;escaping=dots, text/plain;escaping=bogus", Format::Text, Escaping::Dots, kText},
      {"text/plain;escaping=\"dots\"", Format::Text, Escaping::Underscores, kText},
      {"text/plain;escaping=Dots", Format::Text, Escaping::Underscores, kText},
      // A later parameter of the same name wins.
      {"text/plain;escaping=dots;escaping=values", Format::Text, Escaping::Values, kText},
      // Qualities that are no numbers count as 0; huge ones sort first.
      {"text/plain;q=abc, " DELIM ";q=0.001", Format::ProtoDelimited, Escaping::Underscores, kDelim},
      {"text/plain;q=nan, " DELIM ";q=0.001", Format::ProtoDelimited, Escaping::Underscores, kDelim},
      {"text/plain, " DELIM ";q=1e999", Format::ProtoDelimited, Escaping::Underscores, kDelim},
      {"text/plain, " DELIM ";q=99999999999999999999999", Format::ProtoDelimited, Escaping::Underscores, kDelim},
      {DELIM ";q=1e-999, text/plain;q=0.5", Format::Text, Escaping::Underscores, kText},
      {DELIM ";q=-1, text/plain;q=0", Format::Text, Escaping::Underscores, kText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    const Negotiated n = NegotiateFormat(c.accept);
    EXPECT_EQ(n.format, c.format);
    EXPECT_EQ(n.escaping, c.escaping);
    EXPECT_EQ(n.contentType, WithEscaping(c.contentType, c.escaping));
  }
}

TEST(NegotiateFormat, DefaultContentTypeIsExact) {
  EXPECT_EQ(NegotiateFormat("").contentType, "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(NegotiateFormat(DELIM).contentType,
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; "
            "escaping=underscores");
}

TEST(NegotiateFormat, MalformedHeadersFallBackToText) {
  const char* cases[] = {
      "garbage",
      ";;;,,,",
      ",",
      "/",
      "a/b/c",
      "text/plain/extra",
      "text/",
      "/plain",
      "text/plain; version",
      "text/plain;=;==",
      ";q=0.5",
      "text/plain;q=",
      "text/plain;q",
      "\"text/plain\"",
      "text/plain;version=\"0.0.4",
      "\t",
      "*/*;q=0.5;q=x",
      "text/plain;version=0.0.4;escaping=;q=;encoding=",
  };
  for (const char* accept : cases) {
    SCOPED_TRACE(accept);
    const Negotiated n = NegotiateFormat(accept);
    EXPECT_EQ(n.format, Format::Text);
    EXPECT_EQ(n.escaping, Escaping::Underscores);
  }
}

TEST(NegotiateFormat, SurvivesHostileInput) {
  // Long and binary headers must neither crash nor pick a protocol-buffer
  // form by accident.
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "x/y;q=0." + std::to_string(i % 10) + ";escaping=dots,";
  big += "text/plain;q=0.05";
  const Negotiated n = NegotiateFormat(big);
  EXPECT_EQ(n.format, Format::Text);
  EXPECT_EQ(n.escaping, Escaping::Dots);

  std::string bin;
  for (int c = 0; c < 256; ++c) bin.push_back(static_cast<char>(c));
  EXPECT_EQ(NegotiateFormat(bin).format, Format::Text);
  EXPECT_EQ(NegotiateFormat(std::string(100000, ',')).format, Format::Text);
  EXPECT_EQ(NegotiateFormat(std::string(100000, ';')).format, Format::Text);
}

TEST(NegotiateGzip, Table) {
  const struct {
    const char* acceptEncoding;
    bool gzip;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"deflate, gzip", true},
      {" gzip", true},
      {"gzip ;q=0.5", true},
      // A bare "*" matches "identity" first, and "gzip" never beats it.
      {"*", false},
      {"*;q=0.5, gzip;q=0.4", false},
      {"*;q=0.1, gzip;q=0.8", true},
      {"br;q=1.0, gzip;q=0.8, *;q=0.1", true},
      // Quality 0 means no compression.
      {"gzip;q=0", false},
      {"gzip;q=0.0", false},
      {"*;q=0", false},
      {"identity;q=0.5, gzip;q=0.8", true},
      {"gzip;q=0.8, identity;q=0.5", true},
      {"gzip;q=0.5, identity;q=0.8", false},
      // Only a strictly higher quality replaces the best.
      {"identity;q=0.5, gzip;q=0.5", false},
      {"identity, gzip", false},
      {"gzip;q=1, identity;q=0.999", true},
      {"garbage", false},
      {"deflate", false},
      {"identity", false},
      // Parsing ends at the first malformed entry.
      {"gzip;level=9", false},
      {"deflate;foo=1, gzip", false},
      {"gzip;q=2", false},
      {"gzip;q=x", false},
      {"gzip;q=0.8, ;, gzip", true},
      {",gzip", false},
      {"gzip;q=0.00000000000000000000000000001", false},
      {"gzip;q=1.99999999999999999999999999999", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acceptEncoding);
    EXPECT_EQ(NegotiateGzip(c.acceptEncoding), c.gzip);
  }
}

TEST(NegotiateGzip, SurvivesHostileInput) {
  std::string bin;
  for (int c = 0; c < 256; ++c) bin.push_back(static_cast<char>(c));
  EXPECT_FALSE(NegotiateGzip(bin));
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "br;q=0.1, ";
  many += "gzip";
  EXPECT_TRUE(NegotiateGzip(many));
}

}  // namespace
}  // namespace quill::expo
