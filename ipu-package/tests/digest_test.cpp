/*
 * Checks that Application::build_digest is the SHA-256 of one fixed byte sequence, which Sequence
 * rebuilds here without the library. In that sequence numbers are little-endian at a fixed width,
 * each text is an 8-byte byte length followed by its bytes, and each list is an 8-byte count
 * followed by its elements in order. Two tests pin the exact sequence for the default application
 * and the small fixture, and a further two show which edits move the digest. WireLayout pins the
 * Cap'n Proto schema's word counts, ordinals and field places.
 */
#include <string>
#include <string_view>
#include <vector>

#include <capnp/schema.h>
#include <gtest/gtest.h>

#include "application.capnp.h"
#include "ipu-package/application.hpp"
#include "testing/package_fixtures.hpp"

namespace {

using namespace ipu::package;
using Bytes = std::vector<std::uint8_t>;

// The digested sequence, assembled field by field without the library's serialiser.
class Sequence {
 public:
  // Each number takes its full width whatever its value, so a 4-byte zero still adds four bytes.
  Sequence& u32(std::uint32_t v) { return le(v, 4); }
  Sequence& u64(std::uint64_t v) { return le(v, 8); }
  Sequence& raw(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  // The prefix counts bytes, not characters. The output name in SmallApplicationSequence is
  // spelled out by hand to show this.
  Sequence& text(std::string_view s) { return u64(s.size()).raw(s); }
  Bytes bytes;

 private:
  // Shifting by 8*i and narrowing to a byte takes byte i, least significant first: for v = 0x4c000
  // at width 4 this gives 00 c0 04 00.
  Sequence& le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
};

// Every expected sequence below starts with four numbers and two texts, with the compiler version
// text last.
Sequence header(std::string_view compiler) {
  Sequence s;
  s.u32(2).text("ipu21").u32(0x4c000).u32(0x9c000).text(compiler);
  return s;
}

TEST(BuildDigest, DefaultApplicationSequence) {
  Sequence s = header("0.1.0");
  // In an empty application each list adds only its 8-byte zero count.
  for (int i = 0; i < 5; ++i) s.u64(0);   // blobs, tiles, inputs, outputs, weights
  s.u32(0).u32(0).u64(0);                 // startup mark, command page, command offset
  for (int i = 0; i < 3; ++i) s.u64(0);   // pages, attach order, calls
  s.u64(0).u64(0);                        // entry points, configuration writes
  // 134 = a 38-byte header (4, 8+5 for "ipu21", 4, 4, 8+5 for "0.1.0"), plus 40 for five counts,
  // 16 for the two marks and the offset, 24 for three counts and 16 for the last two counts.
  ASSERT_EQ(s.bytes.size(), 134u);
  // The first 25 bytes written out: the value 2, the 8-byte length 5, the text, then 0x4c000 and
  // 0x9c000 little-endian. This checks Sequence itself before it is compared with the library.
  const Bytes start = {0x02, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 'i', 'p', 'u', '2', '1', 0x00, 0xc0, 0x04, 0x00,
                       0x00, 0xc0, 0x09, 0x00};
  EXPECT_TRUE(std::equal(start.begin(), start.end(), s.bytes.begin()));
  // This matches only if a default-constructed Application has compiler version "0.1.0" and every
  // list empty.
  EXPECT_EQ(Application{}.build_digest(), ipu::platform::sha256(s.bytes));
}

TEST(BuildDigest, SmallApplicationSequence) {
  Application app = testing_support::small_application();
  Sequence s = header(app.compiler_version);
  s.u64(3);
  // Each blob enters only through its 32-byte digest, with no length prefix.
  for (const Blob& blob : app.blobs) s.raw(std::string_view(reinterpret_cast<const char*>(blob.digest.data()), 32));
  // Two tiles follow, in stored order.
  s.u64(2);
  // Tile 5: four numbers, then three segments; the blob index is 8 bytes wide.
  s.u32(5).u32(0x4c010).u32(0x4d000).u32(0x4d004).u64(3);
  // A segment's fields in order: address, memory size, 8-byte blob index, 8-byte blob offset, file
  // size, flags. This one takes 0x800 bytes of blob 0 into a 0x1000-byte region.
  s.u32(0x4c010).u32(0x1000).u64(0).u64(0).u32(0x800).u32(7);
  s.u32(0x4e000).u32(0x200).u64(1).u64(44).u32(256).u32(5);
  s.u32(0x4f000).u32(0).u64(2).u64(0).u32(0).u32(7);
  // Tile 1000 has entry point 0x4c010, zero command and diagnostic addresses, and one segment
  // whose bytes start at offset 0x800 of blob 0.
  s.u32(1000).u32(0x4c010).u32(0).u32(0).u64(1);
  s.u32(0x4c010).u32(0x1000).u64(0).u64(0x800).u32(0x800).u32(7);
  // Inputs, outputs, weights; the output's name has a two-byte character.
  s.u64(1).text("input").text("f32").u64(2).u32(2).u32(3).u64(1).u32(5).u32(0x50000).u64(0).u64(24);
  // The name's length is written by hand: 7 ASCII bytes plus 2 for the character give 9. The shape
  // has one dimension, 6, and there are two slices.
  s.u64(1).u64(9).raw("output \xce\xbb").text("f32").u64(1).u32(6).u64(2);
  // Each region slice is tile, tile address, 8-byte file offset and 8-byte size: file bytes 0 to
  // 11 go to tile 1000 and bytes 12 to 23 to tile 5.
  s.u32(1000).u32(0x50000).u64(0).u64(12).u32(5).u32(0x50100).u64(12).u64(12);
  // The weight has an empty shape and no slices, so both of its lists are bare zero counts.
  s.u64(1).text("weight").text("f16").u64(0).u64(0);
  // Host exchange.
  s.u32(3).u32(1).u64(0xffc);
  // Two host pages, each a 4-byte index then an 8-byte size.
  s.u64(2).u32(1).u64(0x1000).u32(7).u64(0x10000);
  // The attach order holds three page indices and keeps the repeat of page 7.
  s.u64(3).u32(7).u32(1).u32(7);
  // The first of two calls: name, command, phases, then its input and output slice lists.
  s.u64(2).text("matmul").u32(0x11).u32(2);
  // A host slice is a 4-byte page followed by three 8-byte numbers: page offset, file offset and
  // size.
  s.u64(1).u32(7).u64(0).u64(0).u64(64);
  s.u64(2).u32(7).u64(0x100).u64(0).u64(32).u32(1).u64(0).u64(32).u64(16);
  // The second call has no slices, so its two lists are only zero counts.
  s.text("noop").u32(0x12).u32(1).u64(0).u64(0);
  // Entry points: the marker and count appear only for non-zero external syncs.
  s.u64(2).text("main").u32(1).text("step").u32(2).raw("external-syncs").u32(7);
  // Two configuration writes, each offset then value, in stored order.
  s.u64(2).u32(0x2000).u32(1).u32(0x10).u32(0xdeadbeef);
  EXPECT_EQ(app.build_digest(), ipu::platform::sha256(s.bytes));
}

TEST(BuildDigest, ExternalSyncsMarkerComesAndGoes) {
  Application app = testing_support::small_application();
  Digest before = app.build_digest();
  // Going from zero to one moves the digest, and going back to zero restores it exactly. A zero
  // count leaves no trace in the sequence.
  app.entry_points[0].external_syncs = 1;
  EXPECT_NE(app.build_digest(), before);
  app.entry_points[0].external_syncs = 0;
  EXPECT_EQ(app.build_digest(), before);
}

TEST(BuildDigest, EveryOrderAndPlaceCounts) {
  const Application base = testing_support::small_application();
  const Digest digest = base.build_digest();
  // Copies base, applies one edit, and reports whether the digest moved.
  auto differs = [&](auto edit) {
    Application app = base;
    edit(app);
    return app.build_digest() != digest;
  };
  EXPECT_TRUE(differs([](Application& a) { a.tiles[0].segments[1].flags = 7; }));
  EXPECT_TRUE(differs([](Application& a) { std::swap(a.tiles[0], a.tiles[1]); }));
  // Moving the only input into outputs keeps the binding's bytes but changes which list counts it.
  EXPECT_TRUE(differs([](Application& a) { a.outputs.push_back(a.inputs[0]), a.inputs.clear(); }));
  // Two bindings of one list swapped.
  Application two = base;
  // Moving the weight into inputs makes a list of two whose order can then be swapped.
  two.inputs.push_back(two.weights[0]);
  two.weights.clear();
  Application swapped = two;
  std::swap(swapped.inputs[0], swapped.inputs[1]);
  EXPECT_NE(swapped.build_digest(), two.build_digest());
  EXPECT_TRUE(differs([](Application& a) { std::swap(a.device_config_writes[0], a.device_config_writes[1]); }));
  EXPECT_TRUE(differs([](Application& a) { a.compiler_version = "0.1.1"; }));
  // Flipping one bit of a stored blob digest is enough to change the build digest.
  EXPECT_TRUE(differs([](Application& a) { a.blobs[0].digest[31] ^= 1; }));
  // Blob bytes themselves only enter through their digest.
  EXPECT_FALSE(differs([](Application& a) { a.blobs[0].bytes.push_back(1); }));
}

// The stored layout: data words, pointers and each field's ordinal and place, as the format
// fixes them. A data place is a byte offset, a pointer place its index.
struct FieldPlace {
  std::string_view name;
  unsigned ordinal;
  bool pointer;
  // Byte offset within the data section for a data field, or index among the pointers for a
  // pointer field.
  unsigned place;
};
struct StructLayout {
  capnp::StructSchema schema;
  // Size of the data section in 8-byte words.
  unsigned data_words;
  unsigned pointers;
  std::vector<FieldPlace> fields;
};

// Byte widths of the data types these structs use. Any other type gives 0, which WireLayout takes
// to mean a pointer field.
unsigned field_bytes(capnp::schema::Type::Which type) {
  switch (type) {
    case capnp::schema::Type::UINT32: return 4;
    case capnp::schema::Type::UINT64: return 8;
    case capnp::schema::Type::ENUM: return 2;
    default: return 0;
  }
}

TEST(Schema, WireLayout) {
  namespace w = ipu::package::wire;
  const std::vector<StructLayout> layouts = {
      {capnp::Schema::from<w::Application>(), 2, 11,
       {{"schemaVersion", 0, false, 0}, {"compilerVersion", 1, true, 0}, {"target", 2, true, 1},
        {"tileMemoryBase", 3, false, 4}, {"tileMemorySize", 4, false, 8}, {"blobs", 5, true, 2},
        {"tiles", 6, true, 3}, {"inputs", 7, true, 4}, {"outputs", 8, true, 5}, {"weights", 9, true, 6},
        {"hostExchange", 10, true, 7}, {"entryPoints", 11, true, 8}, {"buildDigest", 12, true, 9},
        {"deviceConfigWrites", 13, true, 10}}},
      {capnp::Schema::from<w::Blob>(), 2, 2,
       {{"sha256", 0, true, 0}, {"uncompressedSize", 1, false, 0}, {"codec", 2, false, 8}, {"data", 3, true, 1}}},
      {capnp::Schema::from<w::Segment>(), 4, 0,
       {{"address", 0, false, 0}, {"memorySize", 1, false, 4}, {"blobIndex", 2, false, 8},
        {"blobOffset", 3, false, 16}, {"fileSize", 4, false, 12}, {"flags", 5, false, 24}}},
      {capnp::Schema::from<w::TileImage>(), 2, 1,
       {{"physicalTile", 0, false, 0}, {"entryPoint", 1, false, 4}, {"segments", 2, true, 0},
        {"commandAddress", 3, false, 8}, {"diagnosticAddress", 4, false, 12}}},
      {capnp::Schema::from<w::RegionSlice>(), 3, 0,
       {{"tile", 0, false, 0}, {"tileAddress", 1, false, 4}, {"fileOffset", 2, false, 8}, {"size", 3, false, 16}}},
      {capnp::Schema::from<w::Binding>(), 0, 4,
       {{"name", 0, true, 0}, {"dtype", 1, true, 1}, {"shape", 2, true, 2}, {"slices", 3, true, 3}}},
      {capnp::Schema::from<w::HostPage>(), 2, 0, {{"index", 0, false, 0}, {"size", 1, false, 8}}},
      {capnp::Schema::from<w::HostSlice>(), 4, 0,
       {{"page", 0, false, 0}, {"pageOffset", 1, false, 8}, {"fileOffset", 2, false, 16}, {"size", 3, false, 24}}},
      {capnp::Schema::from<w::HostCall>(), 1, 3,
       {{"name", 0, true, 0}, {"command", 1, false, 0}, {"phases", 2, false, 4}, {"inputs", 3, true, 1},
        {"outputs", 4, true, 2}}},
      {capnp::Schema::from<w::HostExchange>(), 2, 3,
       {{"startupMark", 0, false, 0}, {"commandPage", 1, false, 4}, {"commandOffset", 2, false, 8},
        {"pages", 3, true, 0}, {"attachOrder", 4, true, 1}, {"calls", 5, true, 2}}},
      {capnp::Schema::from<w::EntryPoint>(), 1, 1,
       {{"name", 0, true, 0}, {"command", 1, false, 0}, {"externalSyncs", 2, false, 4}}},
      {capnp::Schema::from<w::DeviceConfigWrite>(), 1, 0, {{"offset", 0, false, 0}, {"value", 1, false, 4}}},
  };
  for (const StructLayout& layout : layouts) {
    auto proto = layout.schema.getProto();
    // Names the struct in any failure reported inside this iteration.
    SCOPED_TRACE(proto.getDisplayName().cStr());
    // For Application, two data words hold schema version at byte 0 and the two tile-memory
    // numbers at bytes 4 and 8.
    EXPECT_EQ(proto.getStruct().getDataWordCount(), layout.data_words);
    EXPECT_EQ(proto.getStruct().getPointerCount(), layout.pointers);
    auto fields = layout.schema.getFields();
    // Checking the count first keeps the indexed loop inside both lists.
    ASSERT_EQ(fields.size(), layout.fields.size());
    for (unsigned i = 0; i < fields.size(); ++i) {
      const FieldPlace& want = layout.fields[i];
      auto field = fields[i].getProto();
      EXPECT_EQ(std::string_view(field.getName().cStr()), want.name);
      // Compares the field's explicit ordinal with the table's.
      EXPECT_EQ(field.getOrdinal().getExplicit(), want.ordinal) << want.name;
      auto slot = field.getSlot();
      auto type = slot.getType().which();
      bool pointer = field_bytes(type) == 0;
      EXPECT_EQ(pointer, want.pointer) << want.name;
      // Cap'n Proto gives a data field's offset in units of its own size, so it is scaled to
      // bytes. Segment's fileSize, a UINT32 at offset 3, sits at byte 12, in the gap before
      // blobOffset at byte 16.
      unsigned place = pointer ? slot.getOffset() : slot.getOffset() * field_bytes(type);
      EXPECT_EQ(place, want.place) << want.name;
      // A declared default would be XORed into stored values, so every field must use the plain
      // zero default.
      EXPECT_FALSE(slot.getHadExplicitDefault()) << want.name;
    }
  }
  // The codec enum must keep exactly two values, numbered 0 and 1.
  auto codec = capnp::Schema::from<w::BlobCodec>().getEnumerants();
  ASSERT_EQ(codec.size(), 2u);
  EXPECT_EQ(codec[0].getOrdinal(), 0u);
  EXPECT_EQ(codec[1].getOrdinal(), 1u);
}

}  // namespace
