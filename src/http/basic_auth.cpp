/*
 * Turns a Basic Authorization value into a yes or no by parsing it, looking up an HMAC-SHA256
 * digest of the pair in a small ring, and running bcrypt on a miss. KnownGood stops after the ring
 * lookup, while Allowed goes on to bcrypt and stores the digest of a pair that passes. The user
 * list, key and cache size are set in the constructor and then only read, so they need no lock;
 * the ring and its write position are guarded by the mutex.
 */
#include "http/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <cstring>

#include "base/format.h"
#include "base/mutex.h"

namespace quill::http {
namespace {

using Digest = std::array<unsigned char, 32>;

// Checked before decoding because EVP_DecodeBlock by itself tolerates surrounding white space. At
// most two trailing '=' count as padding, so a third lands in the loop and is refused.
bool isBase64(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && s[s.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i < s.size() - pad; ++i) {
    char c = s[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Wipes a text that held a password.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

bool ParseBasicAuth(std::string_view v, std::string& user, std::string& password) {
  constexpr std::string_view kScheme = "basic ";
  if (v.size() <= kScheme.size() || !EqualFold(v.substr(0, kScheme.size()), kScheme)) return false;
  v.remove_prefix(kScheme.size());
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  if (!isBase64(v)) return false;
  std::string decoded(v.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()));
  if (n < 0) return false;
  // Four characters always decode to three bytes: "dTo=" gives n = 3, and its one '=' brings len
  // down to 2, leaving "u:", which is user "u" with an empty password.
  size_t len = static_cast<size_t>(n);
  // The block decoder counts padding as zero bytes.
  for (size_t i = v.size(); i > 0 && v[i - 1] == '='; --i) --len;
  decoded.resize(len);
  // The first colon splits the pair, so a password may contain colons but a user name cannot.
  size_t colon = decoded.find(':');
  bool ok = colon != std::string::npos && decoded.find('\0') == std::string::npos;
  if (ok) {
    user.assign(decoded, 0, colon);
    password.assign(decoded, colon + 1);
  }
  wipe(decoded);
  return ok;
}

struct BasicAuth::State {
  std::vector<std::pair<std::string, std::string>> users;
  std::array<unsigned char, 32> key{};  // for the cache's keyed hash, made at start
  mutable Mutex mu;
  std::vector<Digest> cache GUARDED_BY(mu);  // a ring
  size_t next GUARDED_BY(mu) = 0;
  size_t cacheSize = 0;
  std::atomic<size_t> runs{0};

  Digest keyed(std::string_view user, std::string_view password) const {
    std::string data;
    // Reserving the full size keeps the appends from reallocating, which would leave a copy of the
    // password in freed memory where wipe cannot reach it.
    data.reserve(user.size() + 1 + password.size());
    data.append(user);
    // The NUL keeps pairs apart: without it "ab" with "c" and "a" with "bc" would give the same
    // digest. ParseBasicAuth refuses NUL bytes, so neither part can contain one.
    data.push_back('\0');
    data.append(password);
    Digest d{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), d.data(), &len);
    wipe(data);
    return d;
  }

  bool cached(const Digest& d) const {
    MutexLock lock(mu);
    bool hit = false;
    for (const Digest& e : cache) hit |= CRYPTO_memcmp(e.data(), d.data(), d.size()) == 0;
    return hit;
  }

  void remember(const Digest& d) {
    if (cacheSize == 0) return;
    MutexLock lock(mu);
    // Two threads can both miss and then pass the same pair; the second finds the digest here and
    // takes no extra slot.
    for (const Digest& e : cache) {
      if (CRYPTO_memcmp(e.data(), d.data(), d.size()) == 0) return;
    }
    if (cache.size() < cacheSize) {
      cache.push_back(d);
    } else {
      // Once the ring is full, next is the oldest entry: with 64 slots the 65th digest replaces
      // slot 0 and next becomes 1. A hit does not renew an entry's place.
      cache[next] = d;
      next = (next + 1) % cacheSize;
    }
  }

  // bcrypt of password with the hash's salt and cost, compared with the hash.
  bool matches(const std::string& password, const std::string& hash) {
    runs.fetch_add(1, std::memory_order_relaxed);
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_r(password.c_str(), hash.c_str(), data.get());
    // The result lies inside data, so it is compared before the cleanse. Equal lengths are
    // required first, which keeps the comparison within a shorter result.
    bool ok = out != nullptr && std::strlen(out) == hash.size() && CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return ok;
  }
};

BasicAuth::BasicAuth(std::vector<std::pair<std::string, std::string>> users, size_t cacheSize)
    : s_(std::make_unique<State>()) {
  s_->users = std::move(users);
  s_->cacheSize = cacheSize;
  s_->cache.reserve(cacheSize);
  if (RAND_bytes(s_->key.data(), static_cast<int>(s_->key.size())) != 1) {
    // Without random bytes the cache stays off: every check runs bcrypt.
    s_->cacheSize = 0;
  }
}

BasicAuth::~BasicAuth() = default;

bool BasicAuth::KnownGood(std::string_view authorization) const {
  std::string user, password;
  if (!ParseBasicAuth(authorization, user, password)) return false;
  Digest d = s_->keyed(user, password);
  wipe(password);
  return s_->cacheSize > 0 && s_->cached(d);
}

bool BasicAuth::Allowed(std::string_view authorization) {
  std::string user, password;
  if (!ParseBasicAuth(authorization, user, password)) return false;
  Digest d = s_->keyed(user, password);
  if (s_->cacheSize > 0 && s_->cached(d)) {
    wipe(password);
    return true;
  }
  const std::string* hash = nullptr;
  for (const auto& [name, h] : s_->users) {
    // The loop runs on after a match, so the last of duplicate names wins.
    if (name == user) hash = &h;
  }
  bool ok = false;
  if (hash != nullptr) {
    ok = s_->matches(password, *hash);
  } else if (!s_->users.empty()) {
    // An unknown user takes as long as a known one with a wrong password.
    (void)s_->matches(password, s_->users.front().second);
  }
  wipe(password);
  if (ok) s_->remember(d);
  return ok;
}

void BasicAuth::Refuse(ResponseWriter& w) {
  w.Header().Set("WWW-Authenticate", "Basic");
  WriteError(w, StatusText(401), 401);
}

size_t BasicAuth::HashRuns() const { return s_->runs.load(std::memory_order_relaxed); }

}  // namespace quill::http
