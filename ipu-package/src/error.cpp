/*
 * Builds PackageError values: each factory prefixes its detail with the kind's label to form the
 * message, and every kind but Invalid also wraps the bare detail as a platform Error cause.
 * debug() renders the kind with its detail quoted, or with the raw enum value for SchemaEnum.
 */
#include <fmt/format.h>

#include "ipu-package/application.hpp"

namespace ipu::package {

using ipu::platform::Error;

PackageError::PackageError(Kind kind, std::string message, std::string detail)
    : Error(std::move(message)), kind_(kind), detail_(std::move(detail)) {}

PackageError::PackageError(Kind kind, std::string message, std::string detail, Error cause)
    : Error(std::move(message), std::move(cause)), kind_(kind), detail_(std::move(detail)) {}

PackageError PackageError::capnp(std::string detail) {
  return PackageError(Kind::Capnp, "Cap'n Proto error: " + detail, detail, Error(detail));
}

PackageError PackageError::io(std::string detail) {
  return PackageError(Kind::Io, "I/O error: " + detail, detail, Error(detail));
}

// Goes through io(), so the OS text becomes both the detail and the cause; e.g. errno 2 gives the
// message quoted in the header.
PackageError PackageError::io_errno(int error_number) {
  return io(ipu::platform::os_error_text(error_number));
}

PackageError PackageError::utf8(std::string detail) {
  return PackageError(Kind::Utf8, "invalid UTF-8 text: " + detail, detail, Error(detail));
}

PackageError PackageError::schema_enum(std::uint16_t value) {
  std::string detail =
      fmt::format("Enum value or union discriminant {} was not present in the schema.", value);
  PackageError error(Kind::SchemaEnum, "unknown schema enum value: " + detail, detail, Error(detail));
  // Set after construction because the constructors take no enum value; debug() prints this
  // number, not the detail text.
  error.enum_value_ = value;
  return error;
}

PackageError PackageError::invalid(std::string rule) {
  return PackageError(Kind::Invalid, "invalid package: " + rule, rule);
}

std::string PackageError::debug() const {
  switch (kind_) {
    case Kind::Capnp:
      return fmt::format("Capnp({:?})", detail_);
    case Kind::Io:
      return fmt::format("Io({:?})", detail_);
    case Kind::Utf8:
      return fmt::format("Utf8({:?})", detail_);
    case Kind::SchemaEnum:
      return fmt::format("SchemaEnum({})", enum_value_);
    case Kind::Invalid:
      return fmt::format("Invalid({:?})", detail_);
  }
  // Reached only for a Kind value outside the enumerators; yields an empty string.
  return {};
}

std::string hex_digest(const Digest& digest) { return ipu::platform::to_hex(digest); }

}  // namespace ipu::package
