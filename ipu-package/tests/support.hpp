#pragma once

// Helpers for the package tests: packages as bytes in memory files, and edits of the stored
// message that bypass the writer.

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include "application.capnp.h"
#include "ipu-package/application.hpp"
#include "testing/expect_error.hpp"
#include "testing/hostile_inputs.hpp"

namespace package_test {

using Bytes = std::vector<std::uint8_t>;
namespace wire = ipu::package::wire;

// An anonymous in-memory file holding `bytes`, positioned at its start.
inline ipu::package::File memory_file(const Bytes& bytes = {}) {
  int fd = memfd_create("package", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("write failed");
    done += static_cast<std::size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return ipu::package::File(fd);
}

inline Bytes file_bytes(int fd) {
  Bytes bytes;
  lseek(fd, 0, SEEK_SET);
  std::uint8_t buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

// Writes `app` through Application::write and returns the file's bytes.
inline Bytes write_package(const ipu::package::Application& app) {
  ipu::package::File file = memory_file();
  int copy = dup(file.fd());
  app.write(std::move(file));
  Bytes bytes = file_bytes(copy);
  close(copy);
  return bytes;
}

inline ipu::package::Application read_package(const Bytes& bytes) {
  return ipu::package::Application::read(memory_file(bytes));
}

// Decodes a stored message, lets `edit` change it through a builder and encodes it again.
inline Bytes edit_package(const Bytes& bytes, const std::function<void(wire::Application::Builder)>& edit,
                          unsigned first_segment_words = capnp::SUGGESTED_FIRST_SEGMENT_WORDS) {
  return testing_support::edit_package_message(
      bytes, [&](capnp::MessageBuilder& builder) { edit(builder.getRoot<wire::Application>()); }, first_segment_words);
}

// `content` as one zstd frame at the writer's level.
inline Bytes zstd_frame(const Bytes& content) {
  Bytes frame(ZSTD_compressBound(content.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3));
  return frame;
}

// Runs `body`, expecting a PackageError; returns it.
template <class F>
ipu::package::PackageError expect_package_error(F&& body) {
  return testing_support::error_of<ipu::package::PackageError>(std::forward<F>(body));
}

// The text of the PackageError that `body` throws, or "no error".
template <class F>
std::string outcome_of(F&& body) {
  try {
    std::forward<F>(body)();
  } catch (const ipu::package::PackageError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace package_test
