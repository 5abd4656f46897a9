/*
 * Hashes and checks account passwords with PBKDF2-HMAC-SHA256 from nettle. HashAccountPassword
 * draws a 16-byte salt from getrandom, derives a 32-byte key and joins the prefix, the iteration
 * count and the base64 salt and key with '$'. VerifyAccountPassword takes a value carrying the
 * prefix apart with Parse, derives again with its salt and count, and compares the keys with
 * memeql_sec, whose time does not depend on where they differ. A value without the prefix goes to
 * the caller's legacy rule instead.
 */
#include "server/AccountPassword.h"

#include <nettle/base64.h>
#include <nettle/memops.h>
#include <nettle/pbkdf2.h>
#include <nettle/sha2.h>
#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

namespace kelvara {

namespace {

constexpr std::string_view kPrefix = "pbkdf2-sha256$";
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = SHA256_DIGEST_SIZE;

std::string Base64Encode(const uint8_t* data, size_t size) {
  // The raw encoder writes padded base64 of exactly this length: the 16-byte salt gives 24
  // characters and the 32-byte key 44.
  std::string out(BASE64_ENCODE_RAW_LENGTH(size), '\0');
  base64_encode_raw(out.data(), size, data);
  return out;
}

bool Base64Decode(std::string_view text, std::vector<uint8_t>& out) {
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  // BASE64_DECODE_LENGTH is only an upper bound; the count actually decoded comes back in `length`
  // and trims the vector below.
  out.resize(BASE64_DECODE_LENGTH(text.size()));
  size_t length = out.size();
  // Update fails on a character outside the alphabet, and final fails on input that stops partway
  // through a group.
  if (!base64_decode_update(&ctx, &length, out.data(), text.size(), text.data())) return false;
  if (!base64_decode_final(&ctx)) return false;
  out.resize(length);
  return true;
}

void RandomBytes(uint8_t* buf, size_t size) {
  size_t done = 0;
  // getrandom may return fewer bytes than asked, or be cut off by a signal, so it is called until
  // the salt is full; any other error throws rather than leave part of the salt unfilled.
  while (done < size) {
    const ssize_t n = getrandom(buf + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    done += static_cast<size_t>(n);
  }
}

void Derive(std::string_view password, uint32_t iterations, const uint8_t* salt, size_t saltSize,
            uint8_t* out, size_t outSize) {
  pbkdf2_hmac_sha256(password.size(), reinterpret_cast<const uint8_t*>(password.data()),
                     iterations, saltSize, salt, outSize, out);
}

struct ParsedHash {
  uint32_t iterations = 0;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> hash;
};

bool Parse(std::string_view stored, ParsedHash& p) {
  if (stored.substr(0, kPrefix.size()) != kPrefix) return false;
  stored.remove_prefix(kPrefix.size());
  const size_t d1 = stored.find('$');
  if (d1 == std::string_view::npos) return false;
  const size_t d2 = stored.find('$', d1 + 1);
  if (d2 == std::string_view::npos) return false;
  const std::string_view iter = stored.substr(0, d1);
  // For "pbkdf2-sha256$100000$salt$key", d1 is 6 and iter is "100000". from_chars must use the
  // whole field and fit a uint32, so "", "1e5" and "99999999999" are all refused.
  auto res = std::from_chars(iter.data(), iter.data() + iter.size(), p.iterations);
  if (iter.empty() || res.ec != std::errc() || res.ptr != iter.data() + iter.size()) return false;
  // Zero and counts above the limit are refused here, before Derive would spend time on them.
  if (p.iterations == 0 || p.iterations > kAccountPasswordMaxIterations) return false;
  if (!Base64Decode(stored.substr(d1 + 1, d2 - d1 - 1), p.salt)) return false;
  if (!Base64Decode(stored.substr(d2 + 1), p.hash)) return false;
  // The key must be exactly 32 bytes, because the comparison reads kHashBytes from it.
  return !p.salt.empty() && p.hash.size() == kHashBytes;
}

}  // namespace

std::string HashAccountPassword(std::string_view password, uint32_t iterations) {
  uint8_t salt[kSaltBytes];
  RandomBytes(salt, sizeof salt);
  uint8_t hash[kHashBytes];
  Derive(password, iterations, salt, sizeof salt, hash, sizeof hash);
  return std::string(kPrefix) + std::to_string(iterations) + "$" +
         Base64Encode(salt, sizeof salt) + "$" + Base64Encode(hash, sizeof hash);
}

bool IsAccountPasswordHash(std::string_view stored) {
  return stored.substr(0, kPrefix.size()) == kPrefix;
}

TPasswordCheck VerifyAccountPassword(std::string_view stored, std::string_view password,
                                     const LegacyPasswordForm& legacy) {
  if (IsAccountPasswordHash(stored)) {
    ParsedHash p;
    // A value that carries the prefix but does not parse is refused and never handed to the legacy
    // rule.
    if (!Parse(stored, p)) return TPasswordCheck::Refused;
    uint8_t hash[kHashBytes];
    Derive(password, p.iterations, p.salt.data(), p.salt.size(), hash, sizeof hash);
    return memeql_sec(hash, p.hash.data(), kHashBytes) ? TPasswordCheck::Accepted
                                                       : TPasswordCheck::Refused;
  }
  // Without a rule, or with an empty stored value, nothing can match.
  if (!legacy || stored.empty()) return TPasswordCheck::Refused;
  const std::string old = legacy(password);
  // memeql_sec compares only the given length, so the sizes must be checked as equal first.
  if (old.size() == stored.size() && memeql_sec(old.data(), stored.data(), old.size()))
    return TPasswordCheck::AcceptedLegacy;
  return TPasswordCheck::Refused;
}

}  // namespace kelvara
