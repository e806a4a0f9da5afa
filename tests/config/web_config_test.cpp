// The web configuration file: TLS settings and basic-auth users.
#include "config/web_config.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace quill::config {
namespace {

using testing::TempDir;

// A well-formed bcrypt hash (of "secret", cost 4); the reader looks only at
// its form.
const std::string kHash = "$2y$04$abcdefghijklmnopqrstuOFh9gAKTT3r5ePrlLQ6hJQ0m3qrmTwaC";

// The rows vary one part of the form at a time: version letter, two-digit cost, length, then
// alphabet. The cost bounds are inclusive, 4 to 31: 04 and 31 pass while 03 and 32 fail.
TEST(IsBcryptHash, Forms) {
  struct Case {
    std::string hash;
    bool want;
  };
  // Cuts off the seven characters "$2y$04$" and leaves the 53 of salt and checksum, so each row
  // can put its own version and cost in front. 7 + 53 gives the 60 characters a bcrypt hash must
  // have; the rows with tail.substr(1) or an added "x" have 59 and 61.
  const std::string tail = kHash.substr(7);
  const Case cases[] = {
      {kHash, true},
      {"$2a$10$" + tail, true},
      {"$2b$31$" + tail, true},
      {"$2x$10$" + tail, false},  // the old flawed variant
      {"$2$10$" + tail, false},
      {"$2y$03$" + tail, false},  // cost below 4
      {"$2y$32$" + tail, false},  // cost above 31
      {"$2y$1a$" + tail, false},
      {"$2y$10$" + tail.substr(1), false},  // one character short
      {"$2y$10$" + tail + "x", false},
      {"$2y$10$" + tail.substr(1) + "!", false},
      {"$6$salt$hash", false},  // SHA-512 crypt
      {"$apr1$abc$def", false},
      {"secret", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    EXPECT_EQ(IsBcryptHash(c.hash), c.want);
  }
}

// Each row compares the whole decoded WebConfig with the expected one, so a row also fails when a
// setting it does not mention moves away from its default.
TEST(DecodeWebConfig, Accepts) {
  struct Case {
    const char* name;
    std::string yaml;
    WebConfig want;
  };
  // Builds the expected TLS section: a default TlsServerConfig, then the two paths that `pair`
  // resolves to under /etc/q, then the row's own change. The parameter is a plain function
  // pointer, so the lambdas in the rows must not capture anything.
  auto tls = [](void (*change)(TlsServerConfig&)) {
    TlsServerConfig t;
    t.CertFile = "/etc/q/server.crt";
    t.KeyFile = "/etc/q/server.key";
    change(t);
    return t;
  };
  // Ends in a newline so that a row can append either another key of this section, indented by two
  // spaces, or a new top-level key such as basic_auth_users.
  const std::string pair = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
  const Case cases[] = {
      {"relative paths from the file's folder", pair, {tls([](TlsServerConfig&) {}), {}}},
      {"absolute and dotted paths",
       "tls_server_config:\n  cert_file: /srv/../srv/a.crt\n  key_file: ./keys/a.key\n",
       {tls([](TlsServerConfig& t) {
          // An absolute path does not get the folder in front but is still normalised:
          // /srv/../srv/a.crt becomes /srv/a.crt. The relative ./keys/a.key is joined to /etc/q
          // and loses its dot.
          t.CertFile = "/srv/a.crt";
          t.KeyFile = "/etc/q/keys/a.key";
        }),
        {}}},
      {"every TLS key",
       pair + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
              "  min_version: TLS11\n  max_version: TLS13\n"
              "  cipher_suites:\n    - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\n    - x\n",
       {tls([](TlsServerConfig& t) {
          t.ClientAuthType = ClientAuth::RequireAndVerifyClientCert;
          // The CA path is resolved against the folder just like the certificate and key paths.
          t.ClientCaFile = "/etc/q/ca.crt";
          // The minimum is lowered explicitly here. Left at its default it lies above TLS11, which
          // is why a lone max_version of TLS11 is refused in the Refuses table.
          t.MinVersion = kTls11;
          t.MaxVersion = kTls13;
          // Suite names are kept as written and in file order. The made-up "x" passes, so decoding
          // does not compare names with a list of known suites.
          t.CipherSuites = {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "x"};
        }),
        {}}},
      {"request without verifying needs no CA",
       pair + "  client_auth_type: RequireAnyClientCert\n",
       {tls([](TlsServerConfig& t) { t.ClientAuthType = ClientAuth::RequireAnyClientCert; }), {}}},
      {"null values keep the defaults",
       pair + "  client_auth_type:\n  min_version: ~\n  max_version:\n",
       {tls([](TlsServerConfig&) {}), {}}},
      {"users only",
       "basic_auth_users:\n  alice: " + kHash + "\n  bob: '" + kHash + "'\n",
       {std::nullopt, {{"alice", kHash}, {"bob", kHash}}}},
      {"a user given twice keeps the last hash",
       "basic_auth_users:\n  alice: " + kHash + "\n  alice: $2b$" + kHash.substr(4) + "\n",
       {std::nullopt, {{"alice", "$2b$" + kHash.substr(4)}}}},
      {"both",
       pair + "basic_auth_users: {alice: '" + kHash + "'}\n",
       {tls([](TlsServerConfig&) {}), {{"alice", kHash}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the folder that relative paths are joined to. The test creates
    // nothing there: decoding works on the text alone, and LoadWebConfig is the one tested for
    // opening the named files.
    auto got = DecodeWebConfig(c.yaml, "/etc/q");
    // Must be ASSERT, not EXPECT, because the next line dereferences the result. A failure
    // therefore also ends the loop, and later rows do not run.
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DecodeWebConfig, Refuses) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  const std::string pair = "tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n";
  const Case cases[] = {
      {"", "the file sets neither tls_server_config nor basic_auth_users"},
      {"# nothing\n", "the file sets neither tls_server_config nor basic_auth_users"},
      {"tls_server_config:\nbasic_auth_users: {}\n", "the file sets neither tls_server_config nor basic_auth_users"},
      {"tls_server_config: [\n", "yaml: line 2: did not find expected node content"},
      {"- a\n", "line 1: cannot unmarshal !!seq into web configuration"},
      {"colour: red\n", "line 1: unknown key colour"},
      {"http_server_config: {http2: true}\n", "line 1: unknown key http_server_config"},
      {"tls_server_config: yes\n",
       "line 1: cannot unmarshal !!bool `yes` into tls_server_config section (key "
       "tls_server_config)"},
      {pair + "  colour: red\n", "line 4: unknown key tls_server_config.colour"},
      {"tls_server_config:\n  key_file: a.key\n", "line 2: tls_server_config.cert_file is required"},
      {"tls_server_config:\n  cert_file: a.crt\n  key_file:\n", "line 2: tls_server_config.key_file is required"},
      {pair + "  client_auth_type: RequireClientCert\n",
       "line 4: tls_server_config.client_auth_type: unknown value \"RequireClientCert\" (one of NoClientCert, "
       "RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven, RequireAndVerifyClientCert)"},
      {pair + "  client_auth_type: VerifyClientCertIfGiven\n",
       "line 4: tls_server_config.client_auth_type VerifyClientCertIfGiven needs client_ca_file"},
      {pair + "  client_ca_file: ca.crt\n",
       "line 4: tls_server_config.client_ca_file is set, but client_auth_type NoClientCert does not verify client "
       "certificates (use VerifyClientCertIfGiven or RequireAndVerifyClientCert)"},
      {pair + "  min_version: TLS1.2\n",
       "line 4: tls_server_config.min_version: unknown value \"TLS1.2\" (one of TLS10, TLS11, TLS12, TLS13)"},
      {pair + "  max_version: TLS11\n", "line 4: tls_server_config.max_version is below min_version"},
      {pair + "  cipher_suites: TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\n",
       "line 4: cannot unmarshal !!str `TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256` into list of cipher suite names (key "
       "tls_server_config.cipher_suites)"},
      {pair + "  cipher_suites: [[a]]\n",
       "line 4: cannot unmarshal !!seq into string (key tls_server_config.cipher_suites)"},
      {pair + "  cert_file: [a]\n", "line 4: cannot unmarshal !!seq into string (key tls_server_config.cert_file)"},
      {"basic_auth_users: [alice]\n",
       "line 1: cannot unmarshal !!seq into basic_auth_users section (key basic_auth_users)"},
      {"basic_auth_users:\n  alice: secret\n",
       "line 2: basic_auth_users.alice: not a bcrypt hash (one that begins with $2y$, $2b$ or $2a$)"},
      {"basic_auth_users:\n  alice: $6$saltsalt$hash\n",
       "line 2: basic_auth_users.alice: not a bcrypt hash (one that begins with $2y$, $2b$ or $2a$)"},
      {"basic_auth_users:\n  alice: {a: b}\n",
       "line 2: cannot unmarshal !!map into string (key basic_auth_users.alice)"},
      {"basic_auth_users:\n  'a:b': " + kHash + "\n", "line 2: basic_auth_users.a:b: a user name cannot hold a colon"},
      {"basic_auth_users:\n  '': " + kHash + "\n", "line 2: basic_auth_users: a user name cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = DecodeWebConfig(c.yaml, "/etc/q");
    // The error may be read only when decoding failed, so an unexpected success has to stop the
    // test here.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), c.error);
  }
}

// The certificate and key hold the plain words "cert" and "key" and loading still succeeds, so
// LoadWebConfig makes sure that the named files can be opened but does not parse them.
TEST(LoadWebConfig, ChecksTheNamedFiles) {
  TempDir dir;
  dir.Write("server.crt", "cert");
  dir.Write("server.key", "key");
  std::string pair = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
  // Write returns the path of the file it wrote, which is passed straight to the loader.
  std::string good = dir.Write("good.yml", pair);
  auto got = LoadWebConfig(good);
  ASSERT_TRUE(got) << got.error().What();
  // The configuration names just server.crt, so the folder for relative paths must have come from
  // the location of good.yml, not from the working directory.
  EXPECT_EQ(got->Tls->CertFile, dir.path() + "/server.crt");

  // Certificate and key exist, which leaves ca.crt as the one missing file. The client_auth_type
  // line is needed too: without a verifying type, client_ca_file is refused during decoding and
  // the file check is not reached.
  std::string noCa =
      dir.Write("noca.yml", pair + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca.crt\n");
  got = LoadWebConfig(noCa);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "open " + dir.path() + "/ca.crt: no such file or directory");
  // The loader's error names the file that failed to open but not the configuration that asked for
  // it. WebConfigError puts that in front, so callers who want both paths have to wrap the error.
  EXPECT_EQ(WebConfigError(noCa, got.error()).What(),
            "web config file " + noCa + ": open " + dir.path() + "/ca.crt: no such file or directory");

  // A missing configuration file gives the same "open ...: no such file or directory" form as a
  // missing file named inside it.
  got = LoadWebConfig(dir.path() + "/missing.yml");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "open " + dir.path() + "/missing.yml: no such file or directory");
}

}  // namespace
}  // namespace quill::config
