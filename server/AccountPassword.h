// The form in which account passwords rest in the users table: a salted PBKDF2-HMAC-SHA256
// hash written as "pbkdf2-sha256$<iterations>$<salt base64>$<hash base64>". Verification also
// accepts a row that still holds an older stored form, through a rule the caller supplies,
// and says so, so that the caller can rewrite the row as a hash.
// Pure functions apart from the random salt; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kelvara {

constexpr uint32_t kAccountPasswordIterations = 100000;
// Rows with more iterations than this are refused rather than computed (a planted row must
// not make a login spin for minutes).
constexpr uint32_t kAccountPasswordMaxIterations = 10000000;

// A new salted hash of `password`.
std::string HashAccountPassword(std::string_view password,
                                uint32_t iterations = kAccountPasswordIterations);

// True when `stored` is in the hash form above.
bool IsAccountPasswordHash(std::string_view stored);

// Maps a password to an older stored form (the reversible scrambled form); empty: none known.
using LegacyPasswordForm = std::function<std::string(std::string_view password)>;

enum class TPasswordCheck {
  Refused,
  Accepted,
  AcceptedLegacy,  // matched an older stored form: the caller should store a fresh hash
};

TPasswordCheck VerifyAccountPassword(std::string_view stored, std::string_view password,
                                     const LegacyPasswordForm& legacy = nullptr);

}  // namespace kelvara
