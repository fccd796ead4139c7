/*
 * Runs the tarvex binary on the kernel-compile, object-inspect and object-link commands and checks
 * its standard output, standard error and exit status byte for byte. ElfBuilder makes the objects:
 * kernel_object has two sections, local and global symbols and one relocation of each kind, and
 * hostile_names_object has symbol names holding control bytes. The KernelCompile fixture has the
 * sdk hand back one of these objects from its ipu-cc run, so the tests can predict every result
 * line printed about it. Most runs pass kQuiet, so only result lines or the JSON reach standard
 * output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ipu-platform/sha256.hpp"
#include "testing/elf_builder.hpp"
#include "testing/process.hpp"
#include "testing/stand_in_sdk.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
namespace elf = ipu::platform::elf;
using Bytes = std::vector<std::uint8_t>;

// An empty TARVEX_LOG keeps log records off standard output, so r.out holds only the result lines
// or the JSON; tests that compare records leave it out.
const std::map<std::string, std::string> kQuiet{{"TARVEX_LOG", ""}};

// main (global, .text) calls ext_fn and refers to table (global, .data); a local helper.
Bytes kernel_object() {
  ElfBuilder b;
  // Eight zero bytes: main sits at offset 0 and helper at offset 4, and these 8 bytes plus the 4
  // data bytes make the 12-byte image that object-link writes.
  const auto text = b.add_text(".text", {0, 0, 0, 0, 0, 0, 0, 0});
  const auto data = b.add_data(".data", {1, 2, 3, 4}, 4);
  b.add_function("main", text);
  // helper is bound local, yet it still appears in the defined lists that kernel-compile and
  // object-inspect print.
  b.add_function("helper", text, 4, elf::kBindLocal);
  const auto table = b.add_object("table", data);
  const auto ext = b.add_undefined("ext_fn");
  // Both relocations use type 4, one in .rela.text, which carries an explicit addend, and one in
  // .rel.text, which does not; the summary lists the type once, as relocations=[4].
  b.add_rela(text, {.offset = 0, .type = 4, .symbol = table});
  // ext_fn stays undefined, so object-link fails unless --symbol gives it an address.
  b.add_rel(text, {.offset = 4, .type = 4, .symbol = ext});
  return b.build().bytes;
}

// One char per byte, so byte vectors can be passed to write_file and compared as strings.
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Symbol names chosen to break a line, set the terminal title or clear the screen (with ESC [ and
// with the C1 control U+009B); main refers to an undefined one.
Bytes hostile_names_object() {
  ElfBuilder b;
  const auto text = b.add_text(".text", {0, 0, 0, 0});
  b.add_function("main", text);
  b.add_function("t\x1b]0;x\x07", text);
  b.add_function("a\nb", text);
  // \x7f is DEL and \xc2\x9b is U+009B in UTF-8. The literal is split before 2J because a hex
  // escape takes every hex digit after it, so \x9b2 would otherwise be read as one escape.
  b.add_function("d\x7f\xc2\x9b" "2J", text);
  const auto ext = b.add_undefined("u\x1b[2J\r\ny");
  // main refers to the undefined name, so linking this object fails on that name, and the report
  // has to quote it.
  b.add_rela(text, {.offset = 0, .type = 4, .symbol = ext});
  return b.build().bytes;
}

class KernelCompile : public ::testing::Test {
 protected:
  // Runs before each test: every compile gets kernel_object back from the sdk, and the source file
  // only has to exist. A test can call set_object again to swap the object.
  void SetUp() override {
    sdk.set_object(kernel_object());
    write_file(work / "conv.src", "kernel");
  }
  StandInSdk sdk;
  TempDir work;
};

TEST_F(KernelCompile, ResultLinesAndLogRecords) {
  const auto out = work / "out";
  const auto r = run_tarvex({"kernel-compile", "--sdk", sdk.path().string(), (work / "conv.src").string(),
                             out.string()});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const std::string span = "TIMESTAMP  INFO command{command=\"kernel-compile\"}: ";
  const std::string object = (out / "conv.o").string();
  const std::string metadata = (out / "conv.json").string();
  // Log records and result lines share standard output: three records, then object=, metadata=,
  // sha256=, defined= and relocations=, then the closing record. The hash is that of kernel_object
  // itself, so the object in out holds the bytes the sdk gave. The defined names are sorted and
  // include the local helper.
  EXPECT_EQ(strip_timestamps(r.out),
            span + "starting command\n" + span + "compiling kernel source=" + (work / "conv.src").string() +
                " name=\"conv\" target=ipu21\n" + span + "kernel artifact created object=" + object +
                " metadata=" + metadata + "\n" + "object=" + object + "\nmetadata=" + metadata + "\nsha256=" +
                ipu::platform::to_hex(ipu::platform::sha256(kernel_object())) +
                "\ndefined=helper,main,table\nrelocations=[4]\n" + span + "command completed\n");
}

TEST_F(KernelCompile, NameFlagsAndSdkFromTheEnvironment) {
  const auto out = work / "out";
  // --name main replaces the source's stem in every output name, and the words after -- reach
  // ipu-cc after its own -O2. IPU_SDK_ENABLED supplies the SDK when --sdk is absent.
  auto r = run_tarvex({"kernel-compile", (work / "conv.src").string(), out.string(), "--name", "main", "--", "-O3", "-g"},
                      {{"TARVEX_LOG", ""}, {"IPU_SDK_ENABLED", sdk.path().string()}});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("object=" + (out / "main.o").string() + "\n")) << r.out;
  // The sdk records each ipu-cc invocation, so a single recorded call shows the compile ran once,
  // writing main.gp into out.
  ASSERT_EQ(sdk.calls("ipu-cc").size(), 1u);
  EXPECT_EQ(sdk.calls("ipu-cc")[0], (std::vector<std::string>{"--target", "ipu21", "-O2", "-O3", "-g",
                                                            (work / "conv.src").string(), "-o",
                                                            (out / "main.gp").string()}));

  // --sdk wins over the environment.
  r = run_tarvex({"kernel-compile", "--sdk", sdk.path().string(), (work / "conv.src").string(), out.string()},
                 {{"TARVEX_LOG", ""}, {"IPU_SDK_ENABLED", (work / "nowhere").string()}});
  // The environment names a directory that does not exist, so success here shows the command used
  // the --sdk value.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(out / "conv.o"));
}

TEST_F(KernelCompile, NameIsTheStemOfTheSource) {
  fs::create_directories(work / "kernels");
  write_file(work / "kernels" / "a.tar.gz", "kernel");
  // Only the last extension is dropped: a.tar.gz gives the stem a.tar, so the outputs are
  // a.tar.gp, a.tar.o and a.tar.json.
  const auto r = run_tarvex({"kernel-compile", "--sdk", sdk.path().string(), (work / "kernels" / "a.tar.gz").string(),
                             (work / "out").string()},
                            kQuiet);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("object=" + (work / "out" / "a.tar.o").string() + "\n")) << r.out;
  EXPECT_TRUE(fs::exists(work / "out" / "a.tar.gp"));
  EXPECT_TRUE(fs::exists(work / "out" / "a.tar.json"));
}

TEST_F(KernelCompile, EmptyListsPrintBareFields) {
  // One section and no symbols or relocations, so both lists are empty.
  ElfBuilder b;
  b.add_text(".text", {0, 0, 0, 0});
  sdk.set_object(b.build().bytes);
  const auto r = run_tarvex({"kernel-compile", "--sdk", sdk.path().string(), (work / "conv.src").string(),
                             (work / "out").string()},
                            kQuiet);
  EXPECT_EQ(r.status, 0) << r.err;
  // An empty list prints nothing after the equals sign, while relocations keeps its brackets.
  EXPECT_NE(r.out.find("\ndefined=\nrelocations=[]\n"), std::string::npos) << r.out;
}

TEST_F(KernelCompile, SymbolNamesAreShownEscapedOnOneLine) {
  sdk.set_object(hostile_names_object());
  const auto r = run_tarvex({"kernel-compile", "--sdk", sdk.path().string(), (work / "conv.src").string(),
                             (work / "out").string()},
                            kQuiet);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\ndefined=a\\nb,d\\u{7f}\\u{9b}2J,main,t\\u{1b}]0;x\\u{7}\nrelocations=[4]\n"),
            std::string::npos)
      << r.out;
  // Five line feeds, one for each result line with logging off, so no name added a line.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << r.out;
}

// Names that would show alike if the backslash were not escaped print apart, in the list and in
// a link error. A name that is not UTF-8 is not read.
TEST_F(KernelCompile, NamesThatSpellAnEscapeShowApart) {
  ElfBuilder b;
  const auto text = b.add_text(".text", {0, 0, 0, 0});
  // The first name holds U+009B, and the second spells that character's escape in plain ASCII. The
  // bytes \xfe and \xff never occur in UTF-8, while \xef\xbf\xbd is a valid UTF-8 sequence.
  for (const char* name : {"a\xc2\x9b", "a\\u{9b}", "b\xfe", "b\xff", "b\xef\xbf\xbd", "c\\"})
    b.add_function(name, text);
  const auto ext = b.add_undefined("u\\n\n");
  b.add_rela(text, {.offset = 0, .type = 4, .symbol = ext});
  const Bytes object = b.build().bytes;
  sdk.set_object(object);
  auto r = run_tarvex({"kernel-compile", "--sdk", sdk.path().string(), (work / "conv.src").string(),
                       (work / "out").string()},
                      kQuiet);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\ndefined=a\\\\u{9b},a\\u{9b},b\xef\xbf\xbd,c\\\\\nrelocations=[4]\n"),
            std::string::npos)
      << r.out;

  write_file(work / "escapes.o", text_of(object));
  const fs::path image = work / "t.bin";
  r = run_tarvex({"object-link", (work / "escapes.o").string(), "-o", image.string(), "--entry", "c\\"}, kQuiet);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: link error: undefined symbol u\\\\n\\n\n");
}

// Names whose escaped forms together pass the pieces the line is written in: each is escaped
// whole, and the line stays one line.
TEST_F(KernelCompile, LongNamesAreEscapedAcrossThePiecesOfTheLine) {
  std::string body;
  // 6000 copies of five bytes make each name 30000 bytes. Each copy escapes to 11 characters,
  // 66000 per name, so an escape split at a piece boundary would change the expected line.
  for (int i = 0; i < 6000; ++i) body += "x\ny\x1bz";
  std::string escaped_body;
  for (int i = 0; i < 6000; ++i) escaped_body += "x\\ny\\u{1b}z";
  ElfBuilder b;
  const auto text = b.add_text(".text", {0, 0, 0, 0});
  // Added in the order c, a, b; the expected line reads a, b, c, so the list is sorted.
  for (const char* first : {"c", "a", "b"}) b.add_function(first + body, text);
  sdk.set_object(b.build().bytes);
  const auto r = run_tarvex({"kernel-compile", "--sdk", sdk.path().string(), (work / "conv.src").string(),
                             (work / "out").string()},
                            kQuiet);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string line = "\ndefined=a" + escaped_body + ",b" + escaped_body + ",c" + escaped_body + "\n";
  EXPECT_NE(r.out.find(line + "relocations=[]\n"), std::string::npos) << r.out.substr(0, 300);
  // Still five line feeds: none of the 18000 raw line feeds in the names reached the output.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5);
}

TEST_F(KernelCompile, ToolFailureAndMissingSdk) {
  // ipu-cc is made to exit with status 1. The command reports the tool's exit status and leaves no
  // object in out.
  sdk.set_behaviour("ipu-cc", "exit 1");
  auto r = run_tarvex({"kernel-compile", "--sdk", sdk.path().string(), (work / "conv.src").string(),
                       (work / "out").string()},
                      kQuiet);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: tool failed: ipu-cc exited with exit status: 1\n");
  EXPECT_FALSE(fs::exists(work / "out" / "conv.o"));

  // An SDK path that does not exist fails with the operating system's error, repeated as the
  // cause.
  r = run_tarvex({"kernel-compile", "--sdk", (work / "no-sdk").string(), (work / "conv.src").string(),
                  (work / "out").string()},
                 kQuiet);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: I/O error: No such file or directory (os error 2)\n\nCaused by:\n"
            "    No such file or directory (os error 2)\n");
}

TEST(ObjectInspect, PrintsTheJsonSummary) {
  TempDir work;
  const auto path = work / "k.o";
  write_file(path, text_of(kernel_object()));
  const auto r = run_tarvex({"object-inspect", path.string()}, kQuiet);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Sections appear in file order, the relocation, symbol and string tables included, while both
  // symbol lists are sorted. Relocation type 4 appears once, though two relocations use it.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"architecture\": \"Zoredivo\",\n"
            "  \"sections\": [\n"
            "    \".text\",\n    \".data\",\n    \".rela.text\",\n    \".rel.text\",\n    \".symtab\",\n"
            "    \".strtab\",\n    \".shstrtab\"\n"
            "  ],\n"
            "  \"defined_symbols\": [\n    \"helper\",\n    \"main\",\n    \"table\"\n  ],\n"
            "  \"undefined_symbols\": [\n    \"ext_fn\"\n  ],\n"
            "  \"relocation_types\": [\n    4\n  ]\n"
            "}\n");
}

// JSON escapes the control characters of names, DEL and the C1 controls too: the document keeps
// its lines and steers no terminal.
TEST(ObjectInspect, ControlBytesOfNamesAreEscapedByJson) {
  TempDir work;
  write_file(work / "k.o", text_of(hostile_names_object()));
  const auto r = run_tarvex({"object-inspect", (work / "k.o").string()}, kQuiet);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  \"defined_symbols\": [\n    \"a\\nb\",\n    \"d\\u007f\\u009b2J\",\n    \"main\",\n"
                       "    \"t\\u001b]0;x\\u0007\"\n  ],\n"
                       "  \"undefined_symbols\": [\n    \"u\\u001b[2J\\r\\ny\"\n  ],\n"),
            std::string::npos)
      << r.out;
  // No raw control byte may appear anywhere in the output. That includes \x9b, which would be the
  // second byte of U+009B written as UTF-8.
  for (const char c : {'\x1b', '\x07', '\r', '\x7f', '\x9b'})
    EXPECT_EQ(r.out.find(c), std::string::npos) << static_cast<int>(c);
}

TEST(ObjectInspect, Errors) {
  TempDir work;
  // A missing file reports the path it tried to read, then the OS error as the cause.
  auto r = run_tarvex({"object-inspect", (work / "missing.o").string()}, kQuiet);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: read " + (work / "missing.o").string() +
                       "\n\nCaused by:\n    No such file or directory (os error 2)\n");

  Bytes broken = kernel_object();
  // Byte 18 is the ELF header's e_machine field, and 40 is 0x28, the value the error names.
  broken[18] = 40;
  write_file(work / "arm.o", text_of(broken));
  r = run_tarvex({"object-inspect", (work / "arm.o").string()}, kQuiet);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: link error: ELF machine 0x28 is not Zoredivo\n");

  broken = kernel_object();
  // Cut to 60 bytes, the file no longer holds the section header table that the header describes.
  broken.resize(60);
  write_file(work / "short.o", text_of(broken));
  r = run_tarvex({"object-inspect", (work / "short.o").string()}, kQuiet);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: object error: Invalid ELF section header table size or offset\n\nCaused by:\n"
            "    Invalid ELF section header table size or offset\n");
}

TEST(ObjectLink, LinksWritesAndReports) {
  TempDir work;
  write_file(work / "k.o", text_of(kernel_object()));
  const auto image = work / "tile.bin";
  // ext_fn is given twice; the image shows the last value, 0x50000, was used.
  const auto r = run_tarvex({"object-link", (work / "k.o").string(), "-o", image.string(), "--entry", "main",
                             "--symbol", "ext_fn=1", "--symbol", "ext_fn=0x50000"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const std::string span = "TIMESTAMP  INFO command{command=\"object-link\"}: ";
  // With no --base the image starts at 0x4c000, and main at offset 0 makes the entry the same
  // address. symbols=4 counts main, helper, table and ext_fn.
  EXPECT_EQ(strip_timestamps(r.out), span + "starting command\n" + span +
                                         "linking tile image objects=1 base=0x4c000 entry=main\n" + span +
                                         "tile image linked bytes=12 symbols=4 entry=0x4c000\n"
                                         "base=0x4c000 entry=0x4c000 bytes=12 symbols=4\n" +
                                         span + "command completed\n");
  // Text then data, 12 bytes. The first word holds table's address 0x4c008 and the second holds
  // ext_fn's 0x50000, both little-endian, and the data bytes 1 2 3 4 follow.
  EXPECT_EQ(read_file(image), text_of({0x08, 0xc0, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 1, 2, 3, 4}));
}

TEST(ObjectLink, BaseAndDebugRecords) {
  TempDir work;
  write_file(work / "k.o", text_of(kernel_object()));
  const auto r = run_tarvex({"object-link", (work / "k.o").string(), "--output", (work / "t.bin").string(),
                             "--entry", "main", "--base", "0x60000", "--symbol", "ext_fn=0x50000"},
                            {{"TARVEX_LOG", "ipu_elf=debug,tarvex=info"}});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string span = "TIMESTAMP DEBUG command{command=\"object-link\"}: ";
  // The debug filter is set for ipu_elf while tarvex stays at info, and the debug records still
  // carry the command span. sections=2 matches the 12 bytes of .text and .data.
  EXPECT_NE(strip_timestamps(r.out).find(span + "retained reachable sections sections=2\n"), std::string::npos)
      << r.out;
  // With --base 0x60000 (393216), main is at the base, helper at +4 (393220) and table at +8
  // (393224); ext_fn keeps 0x50000 (327680).
  EXPECT_NE(strip_timestamps(r.out).find(span + "resolved linked symbols symbols={\"ext_fn\": 327680, "
                                                "\"helper\": 393220, \"main\": 393216, \"table\": 393224}\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("base=0x60000 entry=0x60000 bytes=12 symbols=4\n"), std::string::npos);
}

TEST(ObjectLink, Errors) {
  TempDir work;
  write_file(work / "k.o", text_of(kernel_object()));
  const auto image = work / "tile.bin";
  // The second object is missing, so reading fails and no image is written.
  auto r = run_tarvex({"object-link", (work / "k.o").string(), (work / "missing.o").string(), "-o", image.string(),
                       "--entry", "main"},
                      kQuiet);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: read " + (work / "missing.o").string() +
                       "\n\nCaused by:\n    No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(image));

  // Without --symbol, ext_fn has no address, and no image is written.
  r = run_tarvex({"object-link", (work / "k.o").string(), "-o", image.string(), "--entry", "main"}, kQuiet);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: link error: undefined symbol ext_fn\n");
  EXPECT_FALSE(fs::exists(image));

  // A name from the object is quoted escaped: the report keeps its lines and its terminal.
  write_file(work / "hostile.o", text_of(hostile_names_object()));
  r = run_tarvex({"object-link", (work / "hostile.o").string(), "-o", image.string(), "--entry", "main"}, kQuiet);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: link error: undefined symbol u\\u{1b}[2J\\r\\ny\n");
  EXPECT_FALSE(fs::exists(image));

  // Writing into a missing directory fails with the bare OS error, with no link-error prefix and
  // no cause line.
  r = run_tarvex({"object-link", (work / "k.o").string(), "-o", (work / "no-dir" / "t.bin").string(), "--entry",
                  "main", "--symbol", "ext_fn=0"},
                 kQuiet);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");
}

}  // namespace
