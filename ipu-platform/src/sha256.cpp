/*
 * Computes SHA-256 digests through OpenSSL's EVP interface. Sha256 owns one digest context, which
 * its constructor initialises, update feeds and finish reads out; sha256 runs that sequence over a
 * single buffer. Every context shares one algorithm object fetched on first use, and to_hex
 * renders any bytes as lowercase hex.
 */
#include "ipu-platform/sha256.hpp"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace ipu::platform {

namespace {

// Fetched once: an explicit fetch avoids OpenSSL's per-init implementation lookup.
const EVP_MD* algorithm() {
  // A function-local static is set once, so a failed fetch stays null and every later call throws
  // again.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw std::runtime_error("SHA-256 is not available from libcrypto");
  return md;
}

EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) throw std::bad_alloc();
  // On failure the context is freed here, because a throwing constructor never reaches the
  // destructor.
  if (EVP_DigestInit_ex2(ctx(context_), algorithm(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx(context_));
    throw std::runtime_error("SHA-256 initialisation failed");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx(context_)); }

// The moved-from object holds null, which EVP_MD_CTX_free accepts as a no-op.
Sha256::Sha256(Sha256&& other) noexcept : context_(other.context_) { other.context_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx(context_));
    context_ = other.context_;
    other.context_ = nullptr;
  }
  return *this;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(ctx(context_), bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("SHA-256 update failed");
}

Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  // A reported length other than the Digest size is treated as failure too.
  if (EVP_DigestFinal_ex(ctx(context_), digest.data(), &length) != 1 || length != digest.size())
    throw std::runtime_error("SHA-256 finalisation failed");
  return digest;
}

Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: byte 0xa5 becomes "a5".
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace ipu::platform
