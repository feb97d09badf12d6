// SPDX-License-Identifier: MIT
#pragma once

// SHA-256 digests from the system's own cryptographic library: OpenSSL's
// libcrypto on POSIX, the Cryptography API (bcrypt) on Windows. A re-pack
// trusts nothing weaker to say that bytes are the ones written before.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kestrix {

using Sha256Digest = std::array<uint8_t, 32>;

// One digest, fed in pieces. Not shared between threads.
class Sha256 {
 public:
  // Throws std::bad_alloc when the library cannot make a context.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t size);
  // The digest of everything fed so far; the object is then spent.
  Sha256Digest Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// 64 lower-case hexadecimal digits.
std::string HexDigest(const Sha256Digest& digest);

}  // namespace kestrix
