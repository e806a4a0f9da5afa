// The web configuration file named by `extensions: {web_config_file: PATH}`:
// TLS on the listener and basic authentication, in the format operators
// already keep for their Prometheus exporters.
//
//   tls_server_config:
//     cert_file: server.crt          # relative paths: from this file's folder
//     key_file: server.key
//     client_auth_type: RequireAndVerifyClientCert
//     client_ca_file: ca.crt
//     min_version: TLS12             # TLS10, TLS11, TLS12 (default), TLS13
//     max_version: TLS13             # optional
//     cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]   # optional
//   basic_auth_users:
//     alice: $2y$10$...              # bcrypt hashes only
//
// The reader is strict: an unknown key, a value of the wrong type, a
// client_auth_type or version it does not know, a hash that is not bcrypt,
// or a file that asks for nothing is an error naming the line. The operator
// asked for protection, so the caller ends the start rather than serve
// without it. `cipher_suites` names suites of TLS 1.2 and below by their
// standard (IANA) names; whether the TLS library knows them is for the TLS
// set-up to say. TLS 1.3 suites are the library's choice.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quill::config {

// Whether and how a client's certificate is asked for and verified.
enum class ClientAuth {
  NoClientCert,                // not asked for
  RequestClientCert,           // asked for, not required, not verified
  RequireAnyClientCert,        // required, not verified
  VerifyClientCertIfGiven,     // asked for, verified against client_ca_file when sent
  RequireAndVerifyClientCert,  // required and verified against client_ca_file
};

// Protocol versions as they travel on the wire (TLS 1.2 is 0x0303).
inline constexpr int kTls10 = 0x0301;
inline constexpr int kTls11 = 0x0302;
inline constexpr int kTls12 = 0x0303;
inline constexpr int kTls13 = 0x0304;

struct TlsServerConfig {
  // Paths made absolute (relative ones from the web configuration file's
  // folder).
  std::string CertFile;
  std::string KeyFile;
  ClientAuth ClientAuthType = ClientAuth::NoClientCert;
  std::string ClientCaFile;  // empty: none
  int MinVersion = kTls12;
  int MaxVersion = 0;  // 0: the newest the TLS library offers
  // Suites allowed up to TLS 1.2, in order of preference; empty: the
  // library's defaults.
  std::vector<std::string> CipherSuites;

  friend bool operator==(const TlsServerConfig&, const TlsServerConfig&) = default;
};

struct WebConfig {
  std::optional<TlsServerConfig> Tls;
  // User name and bcrypt hash, in the order written (a name given twice
  // keeps its last hash).
  std::vector<std::pair<std::string, std::string>> BasicAuthUsers;

  friend bool operator==(const WebConfig&, const WebConfig&) = default;
};

// Whether hash has the form of a bcrypt hash: "$2a$", "$2b$" or "$2y$", a
// two-digit cost from 04 to 31, "$", then 53 characters of bcrypt's base64.
bool IsBcryptHash(std::string_view hash);

// Decodes a web configuration text; relative paths resolve against dir.
// Errors read "line 3: unknown key tls_server_config.colour"; only the
// first problem is given. Reads no other file.
[[nodiscard]] Result<WebConfig> DecodeWebConfig(const std::string& yaml, std::string_view dir);

// Reads and decodes the file, then checks that the certificate, key and CA
// files it names can be read. Errors read "line 3: ..." or "open
// /etc/server.crt: no such file or directory"; WebConfigError names the
// file in them. Whether the files' contents are sound is for the TLS set-up
// to say.
[[nodiscard]] Result<WebConfig> LoadWebConfig(const std::string& path);

// The error that ends a start: "web config file /etc/web.yml: " and inner.
[[nodiscard]] Error WebConfigError(const std::string& path, const Error& inner);

}  // namespace quill::config
