// SPDX-License-Identifier: MIT
// SHA-256 on POSIX, from OpenSSL's libcrypto.
#include <openssl/evp.h>

#include <new>

#include "platform/sha256.hpp"

namespace kestrix {

// Computes a SHA-256 digest through an OpenSSL context that lives as long as the object: Update
// any number of times, then Finish once.
struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    // The destructor doesn't run when the constructor throws, so the context is freed here;
    // freeing null does nothing.
    EVP_MD_CTX_free(state_->context);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

void Sha256::Update(const void* data, size_t size) {
  if (size > 0) EVP_DigestUpdate(state_->context, data, size);
}

Sha256Digest Sha256::Finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  return digest;
}

}  // namespace kestrix
