#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace ipu::platform {

using Digest = std::array<std::uint8_t, 32>;

// Streaming SHA-256 over OpenSSL's EVP interface.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // Finishes the digest; the object may not be updated afterwards.
  Digest finish();

 private:
  void* context_;
};

Digest sha256(std::span<const std::uint8_t> bytes);

// Lower-case hexadecimal, two characters a byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace ipu::platform
