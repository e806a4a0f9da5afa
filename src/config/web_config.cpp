/*
 * Turns the YAML text of a web configuration into a WebConfig, or into the first error found.
 * LoadWebConfig reads the file, passes its text and folder to DecodeWebConfig, and then tries to
 * read the files the result names. DecodeWebConfig walks the top level and hands the two sections
 * to decodeTls and decodeUsers. Those report problems to a shared Decoder instead of returning a
 * status, and DecodeWebConfig looks at its first error once the walk is over, so a half-filled
 * result does not reach the caller.
 */
#include "config/web_config.h"

#include <algorithm>
#include <exception>

#include "base/format.h"
#include "base/path.h"
#include "config/file_read.h"
#include "config/yaml_decoder.h"

namespace quill::config {
namespace {

using detail::Decoder;
using detail::Node;

struct NamedAuth {
  std::string_view name;
  ClientAuth value;
};
// The order must follow the enumerators of ClientAuth: decodeTls also uses a value as an index
// into this table to name it in a message, so RequestClientCert, value 1, has to be entry 1.
constexpr NamedAuth kClientAuth[] = {
    {"NoClientCert", ClientAuth::NoClientCert},
    {"RequestClientCert", ClientAuth::RequestClientCert},
    {"RequireAnyClientCert", ClientAuth::RequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::VerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::RequireAndVerifyClientCert},
};

struct NamedVersion {
  std::string_view name;
  int value;
};
constexpr NamedVersion kVersions[] = {{"TLS10", kTls10}, {"TLS11", kTls11}, {"TLS12", kTls12}, {"TLS13", kTls13}};

// The two types that need a CA file. decodeTls demands client_ca_file for them and refuses it for
// the others, so a CA that would go unused is an error.
bool verifies(ClientAuth a) {
  return a == ClientAuth::VerifyClientCertIfGiven || a == ClientAuth::RequireAndVerifyClientCert;
}

std::string resolve(std::string_view dir, const std::string& p) {
  // A relative path is put under dir: ca.crt with dir /etc/quill gives /etc/quill/ca.crt. Absolute
  // and empty paths are not joined.
  if (p.empty() || p[0] == '/') return CleanLexically(p);
  std::string joined(dir);
  joined += '/';
  joined += p;
  return CleanLexically(joined);
}

// A scalar that must be one of the names in table; false after recording
// the problem.
template <class Table, class T>
bool oneOf(Decoder& d, const Node& n, const std::string& key, const Table& table, T& out) {
  std::string text;
  d.Text(n, key, text);
  // A map or list stops here, which keeps the unknown value message below for scalars. On every
  // false return out keeps its value.
  if (!n.IsScalar()) return false;
  for (const auto& e : table) {
    if (e.name == text) {
      out = e.value;
      return true;
    }
  }
  std::string names;
  for (const auto& e : table) {
    if (!names.empty()) names += ", ";
    names += e.name;
  }
  d.Problem(n, Sprintf("%s: unknown value %q (one of %s)", key, text, names));
  return false;
}

// Works in two stages: the walk stores values in whatever order the keys come, and the rules that
// join several keys are checked after it. An absent key leaves its field alone, so out must hold
// the defaults on entry.
void decodeTls(Decoder& d, const Node& n, std::string_view dir, TlsServerConfig& out) {
  const std::string section = "tls_server_config";
  // Set from the text and not from the key's presence, so an empty cert_file counts as missing.
  bool haveCert = false, haveKey = false;
  // Kept so that a problem found after the walk can point at the value behind it; the section node
  // n stands in when the key was absent.
  const Node* caNode = nullptr;
  const Node* authNode = nullptr;
  const Node* maxNode = nullptr;
  d.ForEachPair(n, section, [&](const Node& key, const Node& value) {
    auto k = Decoder::KeyText(key);
    if (!k) {
      d.TypeError(key, section, "key of tls_server_config");
      return;
    }
    std::string path = section + "." + *k;
    if (*k == "cert_file") {
      d.Text(value, path, out.CertFile);
      haveCert = !out.CertFile.empty();
    } else if (*k == "key_file") {
      d.Text(value, path, out.KeyFile);
      haveKey = !out.KeyFile.empty();
    } else if (*k == "client_ca_file") {
      d.Text(value, path, out.ClientCaFile);
      caNode = &value;
    } else if (*k == "client_auth_type") {
      // Null is taken before the name lookup and means the default, here and for both versions
      // below.
      if (Decoder::IsNull(value)) {
        out.ClientAuthType = ClientAuth::NoClientCert;
      } else {
        oneOf(d, value, path, kClientAuth, out.ClientAuthType);
      }
      authNode = &value;
    } else if (*k == "min_version") {
      if (Decoder::IsNull(value)) {
        out.MinVersion = kTls12;
      } else {
        oneOf(d, value, path, kVersions, out.MinVersion);
      }
    } else if (*k == "max_version") {
      if (Decoder::IsNull(value)) {
        out.MaxVersion = 0;
      } else {
        oneOf(d, value, path, kVersions, out.MaxVersion);
      }
      maxNode = &value;
    } else if (*k == "cipher_suites") {
      // Cleared before the value is examined, so null leaves an empty list and a new list replaces
      // the old one.
      out.CipherSuites.clear();
      if (Decoder::IsNull(value)) return;
      if (!value.IsSequence()) {
        d.TypeError(value, path, "list of cipher suite names");
        return;
      }
      for (const Node* item : value.Children()) {
        std::string name;
        d.Text(*item, path, name);
        if (item->IsScalar() && !name.empty()) out.CipherSuites.push_back(std::move(name));
      }
    } else {
      d.Problem(key, Sprint("unknown key ", path));
    }
  });
  // The rules below need every value to have been understood; after an error they could blame a
  // field that merely kept its default.
  if (d.FirstError()) return;
  if (!haveCert) d.Problem(n, "tls_server_config.cert_file is required");
  if (!haveKey) d.Problem(n, "tls_server_config.key_file is required");
  const Node& authAt = authNode ? *authNode : n;
  if (verifies(out.ClientAuthType) && out.ClientCaFile.empty()) {
    d.Problem(authAt, "tls_server_config.client_auth_type " +
                          std::string(kClientAuth[static_cast<int>(out.ClientAuthType)].name) +
                          " needs client_ca_file");
  }
  if (!verifies(out.ClientAuthType) && !out.ClientCaFile.empty()) {
    d.Problem(caNode ? *caNode : n,
              "tls_server_config.client_ca_file is set, but client_auth_type " +
                  std::string(kClientAuth[static_cast<int>(out.ClientAuthType)].name) +
                  " does not verify client certificates (use VerifyClientCertIfGiven or RequireAndVerifyClientCert)");
  }
  // Versions compare by wire number, and 0 means no upper limit. A lone max_version of TLS11
  // fails, since 0x0302 is below the default minimum 0x0303.
  if (out.MaxVersion != 0 && out.MaxVersion < out.MinVersion) {
    d.Problem(maxNode ? *maxNode : n, "tls_server_config.max_version is below min_version");
  }
  out.CertFile = resolve(dir, out.CertFile);
  out.KeyFile = resolve(dir, out.KeyFile);
  // An empty CA path means none and has to stay empty, because LoadWebConfig skips the file on
  // that test.
  if (!out.ClientCaFile.empty()) out.ClientCaFile = resolve(dir, out.ClientCaFile);
}

void decodeUsers(Decoder& d, const Node& n, WebConfig& out) {
  const std::string section = "basic_auth_users";
  d.ForEachPair(n, section, [&](const Node& key, const Node& value) {
    auto k = Decoder::KeyText(key);
    if (!k || !key.IsScalar()) {
      d.TypeError(key, section, "user name");
      return;
    }
    std::string path = section + "." + *k;
    if (k->empty()) {
      d.Problem(key, "basic_auth_users: a user name cannot be empty");
      return;
    }
    // Basic authentication sends the name and password joined by a colon and splits at the first
    // one, so such a name could never match.
    if (k->find(':') != std::string::npos) {
      d.Problem(key, Sprint(path, ": a user name cannot hold a colon"));
      return;
    }
    std::string hash;
    d.Text(value, path, hash);
    if (!value.IsScalar()) return;
    // The hash itself is never repeated in a message.
    if (!IsBcryptHash(hash)) {
      d.Problem(value, Sprint(path, ": not a bcrypt hash (one that begins with $2y$, $2b$ or $2a$)"));
      return;
    }
    // A repeated name takes the new hash but keeps its first position in the list.
    auto same = std::find_if(out.BasicAuthUsers.begin(), out.BasicAuthUsers.end(),
                             [&](const auto& u) { return u.first == *k; });
    if (same != out.BasicAuthUsers.end()) {
      same->second = std::move(hash);
    } else {
      out.BasicAuthUsers.emplace_back(*k, std::move(hash));
    }
  });
}

}  // namespace

bool IsBcryptHash(std::string_view h) {
  // The length test comes first because it guards the fixed indexes after it. The 60 characters
  // are a 7-character prefix such as $2b$12$ and the 53 that follow.
  if (h.size() != 60 || h.substr(0, 2) != "$2" || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return false;
  int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (char c : h.substr(7)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

Result<WebConfig> DecodeWebConfig(const std::string& yaml, std::string_view dir) {
  WebConfig out;
  try {
    auto doc = detail::LoadFirstDocument(yaml);
    if (!doc) return Unexpected(doc.error());
    // present is tested before root is used. A null document is treated like a missing one.
    if (!doc->present || Decoder::IsNull(*doc->root)) {
      return Unexpected("the file sets neither tls_server_config nor basic_auth_users");
    }
    const Node& root = *doc->root;
    Decoder d(yaml.size());
    if (!root.IsMap()) {
      d.TypeError(root, "", "web configuration");
      return Unexpected(*d.FirstError());
    }
    d.ForEachPair(root, "", [&](const Node& key, const Node& value) {
      auto k = Decoder::KeyText(key);
      if (!k) {
        d.TypeError(key, "", "key of the web configuration");
        return;
      }
      if (*k == "tls_server_config") {
        if (Decoder::IsNull(value)) {
          out.Tls.reset();
        } else if (!value.IsMap()) {
          d.TypeError(value, *k, "tls_server_config section");
        } else {
          // Each section starts from the defaults, so nothing of an earlier value remains.
          out.Tls.emplace();
          decodeTls(d, value, dir, *out.Tls);
        }
      } else if (*k == "basic_auth_users") {
        out.BasicAuthUsers.clear();
        if (Decoder::IsNull(value)) return;
        if (!value.IsMap()) {
          d.TypeError(value, *k, "basic_auth_users section");
        } else {
          decodeUsers(d, value, out);
        }
      } else {
        d.Problem(key, Sprint("unknown key ", *k));
      }
    });
    if (auto e = d.FirstError()) return Unexpected(std::move(*e));
    // Reached by an empty top-level map or by null sections. An empty tls_server_config map has
    // already failed on its missing cert_file.
    if (!out.Tls && out.BasicAuthUsers.empty()) {
      return Unexpected("the file sets neither tls_server_config nor basic_auth_users");
    }
    return out;
  } catch (const std::exception& e) {
    // Exceptions thrown while decoding become ordinary errors, so callers have one failure path.
    return Unexpected(Sprint("yaml: ", e.what()));
  }
}

Error WebConfigError(const std::string& path, const Error& inner) {
  return inner.Wrap(Sprint("web config file ", path));
}

Result<WebConfig> LoadWebConfig(const std::string& path) {
  auto text = detail::ReadWholeFile(path);
  if (!text) return Unexpected(text.error());
  // Made absolute before the folder is taken, so the certificate paths built from it do not depend
  // on the working directory.
  auto abs = detail::AbsPath(path);
  if (!abs) return Unexpected(abs.error());
  auto cfg = DecodeWebConfig(*text, DirOf(*abs));
  if (!cfg) return Unexpected(cfg.error());
  if (cfg->Tls) {
    for (const std::string* f : {&cfg->Tls->CertFile, &cfg->Tls->KeyFile, &cfg->Tls->ClientCaFile}) {
      if (f->empty()) continue;
      // The content is read and dropped; this only brings a missing or unreadable file to light at
      // load time.
      if (auto content = detail::ReadWholeFile(*f); !content) return Unexpected(content.error());
    }
  }
  return cfg;
}

}  // namespace quill::config
