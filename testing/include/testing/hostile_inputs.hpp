#pragma once

// Inputs built to take a reader's memory or time: each must be refused cheaply. Tests, the
// fuzz harnesses' regression corpora and the measurements of the built programs share them.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <capnp/message.h>

#include "ipu-package/application.hpp"

namespace testing_support {

// Decodes a stored package message, lets `edit` change it through a builder whose first segment
// holds `first_segment_words`, and encodes it again: below the writer, so nothing is checked.
std::vector<std::uint8_t> edit_package_message(const std::vector<std::uint8_t>& bytes,
                                               const std::function<void(capnp::MessageBuilder&)>& edit,
                                               unsigned first_segment_words = capnp::SUGGESTED_FIRST_SEGMENT_WORDS);

// Faults below the writer, each in one record of a written package.
enum class PackageFault : std::uint8_t {
  BlobDigest,          // the stored digest of blob `index` differs from its bytes
  BlobCodec,           // blob `index` has codec 2
  SegmentOutsideBlob,  // the first segment of tile record `index` starts beyond its blob
  SegmentFlags,        // the first segment of tile record `index` has other flags: the build digest differs
};

// The package `bytes` with `fault` made in record `index`.
std::vector<std::uint8_t> with_fault(const std::vector<std::uint8_t>& bytes, PackageFault fault, std::uint32_t index);

// A zstd frame of `blocks` run-length blocks of 128 KiB zeros, 4 bytes a block, with a 128 KiB
// window. With `declare` its header states the content size.
std::vector<std::uint8_t> zeros_frame(std::uint64_t blocks, bool declare);

// The SHA-256 of 4 GiB of zeros.
std::vector<std::uint8_t> zeros_4gib_digest();

// A package of `tiles` tile records that take no room (so no tile has a segment) and one zstd
// blob declaring 4 GiB of zeros with their right digest, about 135 KB in all.
std::vector<std::uint8_t> empty_tiles_zeros_bomb(std::uint32_t tiles);

// The package of a one-tile application whose root list `list` ("blobs", "tiles", "inputs",
// "entryPoints", ...) is replaced by `count` records that take no room.
std::vector<std::uint8_t> zero_size_records(std::string_view list, std::uint32_t count);

// A loadable application of one 64-tile batch with a host exchange: a command page of 4 KiB and
// a page of `page_size` bytes, and a call "big" whose input of 16 bytes ends at `input_end`.
ipu::package::Application host_exchange_application(std::uint64_t page_size, std::uint64_t input_end = 16);

// host_exchange_application with `pages` host pages of 0xffffffff bytes after the command page:
// each within what one attach can name, together beyond the memory a machine has free (five
// make 21.5 GB in a package of 5 KB).
ipu::package::Application host_arena_application(std::uint32_t pages);

// host_exchange_application with a page of `page_size` bytes whose call "big" has `slices` input
// slices, each the whole page from input bytes 0: a few bytes of package each, while every one
// copies the page again. Its input is `page_size` bytes.
ipu::package::Application overlapping_slices_application(std::uint32_t slices, std::uint64_t page_size);
// A package whose `tiles` tile records take no room, paid for by a compiler version of as many
// words, so that the message's words allow every record: the reader expands them all before the
// rules refuse the repeated physical tile 0. 8 bytes and a little a tile.
std::vector<std::uint8_t> padded_empty_tiles(std::uint32_t tiles);

// An IPUIMG image of `tiles` tiles over a template of the tile memory's size, each tile patched
// with its number at its own place: as many distinct images, with every checksum right. 5,000
// tiles make 779 KB.
std::vector<std::uint8_t> ipuimg_distinct_lists(std::uint32_t tiles);

// An IPUIMG image of `tiles` tiles over a 64-byte template whose patch lists nest: tile i's list
// is the first i + 1 entries of one shared run, every checksum right. 28 bytes a tile.
std::vector<std::uint8_t> ipuimg_nested_lists(std::uint32_t tiles);

// host_exchange_application with `calls` calls instead of "big", named "call-0" onwards, each
// without phases or slices: a run may name every one, and each returns at once.
ipu::package::Application many_calls_application(std::uint32_t calls);

// A package of `tiles` tiles (at most 1472) that the rules accept, each one segment of its own
// 0x9bff0 bytes at 0x4c010: zeros but for the tile's number in the first four, so that each blob
// compresses to a few hundred bytes while the package decodes to 640 KB a tile. Built a blob at a
// time: its builder never holds two.
std::vector<std::uint8_t> full_tiles_package(std::uint32_t tiles);

// A host manifest of `calls` calls of distinct names, each with one input and one output slice.
// About 60 bytes a call.
std::string many_calls_manifest(std::uint32_t calls);

}  // namespace testing_support
