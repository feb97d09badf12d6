// SPDX-License-Identifier: MIT
// SHA-256 on Windows, from the Cryptography API (bcrypt).
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <new>

#include "platform/sha256.hpp"

namespace kestrix {

// Computes a SHA-256 digest incrementally: the constructor opens a provider and a hash object,
// Update feeds that object any number of times, and Finish closes the sum, after which the object
// takes no more data.
struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
      BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0) != 0) {
    // A throwing constructor never reaches the destructor, so the provider is closed here.
    if (state_->algorithm != nullptr) BCryptCloseAlgorithmProvider(state_->algorithm, 0);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() {
  // The hash goes before the provider it was created from.
  BCryptDestroyHash(state_->hash);
  BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

void Sha256::Update(const void* data, size_t size) {
  // The call takes at most 4 GiB at once.
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // 2.5 GiB goes in as parts of 1, 1 and 0.5 GiB; each fits the 32-bit ULONG.
    const ULONG part = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
    BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes), part, 0);
    bytes += part;
    size -= part;
  }
}

Sha256Digest Sha256::Finish() {
  Sha256Digest digest{};
  BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  return digest;
}

}  // namespace kestrix
