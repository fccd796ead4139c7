/*
 * Drives Toolchain against a StandInSdk whose ipu-cc and ipu-objdump record their arguments and
 * can be told to exit or die by signal. The fixture writes a source file and aims the output at a
 * two-level directory that does not exist yet. The tests pin the exact command lines and the order
 * compile follows: create the directory, compile to .gp, extract the object, extract the metadata,
 * then check the object. They also pin which files exist after each failure, and the error kinds
 * and texts. Further tests cover KernelArtifact's digest and inspect on missing or unreadable
 * files, exit status texts, and the signal dispositions a child tool starts with.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "golden.hpp"
#include "ipu-elf/error.hpp"
#include "ipu-elf/toolchain.hpp"
#include "ipu-platform/sha256.hpp"
#include "testing/process.hpp"
#include "testing/stand_in_sdk.hpp"
#include "testing/test_allocator.hpp"
#include "testing/expect_error.hpp"

namespace {

using namespace ipu::elf;
using namespace testing_support;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Runs compile and returns the ElfError it throws, so a test can check its kind, message and
// cause.
ElfError compile_error(const Toolchain& toolchain, const fs::path& source, const fs::path& out,
                       const std::string& name, const Args& flags = {}) {
  return error_of<ElfError>([&] { toolchain.compile(source, out, name, flags); });
}

class ToolchainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdk.set_object(golden::object());
    sdk.set_metadata("{\"kernel\":1}");
    write_file(source, "kernel source");
  }
  // Members are built in declaration order: sdk comes before toolchain, which is initialised from
  // sdk.path(), and work comes before source and out, so reordering them would use a member before
  // it exists.
  StandInSdk sdk;
  TempDir work;
  fs::path source = work / "conv.src";
  // Neither level exists yet, so compile must create the whole path before any tool runs.
  fs::path out = work / "out" / "deeper";
  Toolchain toolchain = Toolchain::from_sdk(sdk.path());
};

TEST(Toolchain, FromSdkTouchesNoFile) {
  // The paths are joined onto the SDK root without looking at the disk, so a missing SDK only
  // shows up when a tool is run.
  const auto t = Toolchain::from_sdk("/no/such/sdk");
  EXPECT_EQ(t.ipu_cc, fs::path("/no/such/sdk/bin/ipu-cc"));
  EXPECT_EQ(t.ipu_objdump, fs::path("/no/such/sdk/bin/ipu-objdump"));
  EXPECT_EQ(t.target, "ipu21");
}

TEST_F(ToolchainTest, ExactCommandLinesAndBuildFiles) {
  const auto artifact = toolchain.compile(source, out, "conv", {});
  EXPECT_EQ(artifact, (KernelArtifact{out / "conv.gp", out / "conv.o", out / "conv.json"}));
  // Exactly one compiler call: the target, the fixed -O2, the source, then -o with the .gp path;
  // objdump then runs extract and metadata on that .gp, in this order.
  EXPECT_EQ(sdk.calls("ipu-cc"),
            (std::vector<Args>{{"--target", "ipu21", "-O2", source.string(), "-o", (out / "conv.gp").string()}}));
  EXPECT_EQ(sdk.calls("ipu-objdump"), (std::vector<Args>{{"extract", "ipu21", (out / "conv.gp").string()},
                                                         {"metadata", "ipu21", (out / "conv.gp").string()}}));
  EXPECT_EQ(read_file(artifact.gp), "GP:kernel source");
  const auto object = golden::object();
  EXPECT_EQ(read_file(artifact.object), std::string(object.begin(), object.end()));
  EXPECT_EQ(read_file(artifact.metadata), "{\"kernel\":1}");
  EXPECT_EQ(artifact.digest(), ipu::platform::sha256(object));
  EXPECT_EQ(artifact.inspect().defined_symbols, (Args{"buffer", "helper", "main", "table", "unused"}));
}

// The inspection that checked the object comes back with the same build files, its names viewing
// the bytes it read.
TEST_F(ToolchainTest, CompileCanHandBackItsCheck) {
  const CompiledKernel kernel = toolchain.compile_inspected(source, out, "conv", {});
  EXPECT_EQ(kernel.artifact, (KernelArtifact{out / "conv.gp", out / "conv.o", out / "conv.json"}));
  EXPECT_EQ(kernel.object.bytes, golden::object());
  EXPECT_EQ(kernel.object.summary, view_object(golden::object()));
  const std::span<const std::uint8_t> bytes = kernel.object.bytes;
  // Each name is a view into kernel.object.bytes, so the summary stays valid only while that
  // buffer lives unchanged; the check is that every view lies wholly within it.
  for (const std::string_view name : kernel.object.summary.defined_symbols) {
    const auto* at = reinterpret_cast<const std::uint8_t*>(name.data());
    EXPECT_TRUE(at >= bytes.data() && at + name.size() <= bytes.data() + bytes.size()) << name;
  }
  // The compiler ran once, so the returned inspection comes from the same build rather than a
  // second one.
  EXPECT_EQ(sdk.calls("ipu-cc").size(), 1u);
}

TEST_F(ToolchainTest, FlagsFollowTheFixedOptimisationInOrder) {
  // User flags follow -O2 in the given order, and one with a space reaches the tool as a single
  // argument; the name a.b keeps its dot, giving a.b.gp, a.b.o and a.b.json.
  toolchain.compile(source, out, "a.b", {"-O3", "-DX=1", "--flag with space"});
  EXPECT_EQ(sdk.calls("ipu-cc"), (std::vector<Args>{{"--target", "ipu21", "-O2", "-O3", "-DX=1", "--flag with space",
                                                   source.string(), "-o", (out / "a.b.gp").string()}}));
  EXPECT_TRUE(fs::exists(out / "a.b.o"));
  EXPECT_TRUE(fs::exists(out / "a.b.json"));
}

TEST_F(ToolchainTest, ToolFailures) {
  struct Case {
    const char* tool;
    const char* behaviour;
    std::string message;
    bool object_exists;
    bool metadata_exists;
  };
  // Each output file exists once its step has started, even if that step fails: a failed ipu-cc
  // leaves neither file, a failed extract leaves k.o, and a failed metadata run leaves k.json as
  // well.
  const std::vector<Case> cases = {
      {"ipu-cc", "exit 1", "tool failed: ipu-cc exited with exit status: 1", false, false},
      {"ipu-cc", "signal 9", "tool failed: ipu-cc exited with signal: 9 (SIGKILL)", false, false},
      {"ipu-objdump.extract", "exit 3", "tool failed: ipu-objdump extract exited with exit status: 3", true, false},
      {"ipu-objdump.extract", "signal 15", "tool failed: ipu-objdump extract exited with signal: 15 (SIGTERM)", true,
       false},
      {"ipu-objdump.metadata", "exit 255", "tool failed: ipu-objdump metadata exited with exit status: 255", true,
       true},
  };
  for (const auto& c : cases) {
    // A fresh SDK per case keeps one case's failure behaviour out of the next.
    StandInSdk fresh;
    fresh.set_object(golden::object());
    fresh.set_behaviour(c.tool, c.behaviour);
    TempDir dir;
    const auto e = compile_error(Toolchain::from_sdk(fresh.path()), source, dir.path(), "k");
    EXPECT_EQ(e.kind(), ElfError::Kind::Tool) << c.tool;
    EXPECT_EQ(e.message(), c.message);
    // Tool errors carry no underlying cause, unlike the I/O errors below.
    EXPECT_EQ(e.cause(), nullptr);
    EXPECT_EQ(fs::exists(dir / "k.o"), c.object_exists) << c.tool;
    EXPECT_EQ(fs::exists(dir / "k.json"), c.metadata_exists) << c.tool;
  }
}

TEST_F(ToolchainTest, MissingSdk) {
  const auto e = compile_error(Toolchain::from_sdk(work / "no-sdk"), source, out, "k");
  EXPECT_EQ(e.kind(), ElfError::Kind::Io);
  // The OS error text is wrapped as an Io error and also kept as its cause.
  EXPECT_EQ(e.message(), "I/O error: No such file or directory (os error 2)");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_directory(out));  // created before the first tool ran
}

TEST_F(ToolchainTest, OutputDirectoryCannotBeCreated) {
  write_file(work / "file", "x");
  // A regular file inside the path gives ENOTDIR, and the file itself as the output gives EEXIST;
  // the compiler is called in neither case.
  const auto e = compile_error(toolchain, source, work / "file" / "sub", "k");
  EXPECT_EQ(e.message(), "I/O error: Not a directory (os error 20)");
  EXPECT_EQ(compile_error(toolchain, source, work / "file", "k").message(), "I/O error: File exists (os error 17)");
  EXPECT_TRUE(sdk.calls("ipu-cc").empty());
  // An existing directory is fine, with or without a trailing separator.
  EXPECT_NO_THROW(toolchain.compile(source, work.path().string() + "/", "k", {}));
}

TEST_F(ToolchainTest, ExtractOutputThatIsNotAKernelObject) {
  // An object that starts like ELF but fails the little-endian ELF32 check; the error comes only
  // after both objdump runs, so k.json is already written.
  sdk.set_object({0x7f, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0xf8});
  const auto e = compile_error(toolchain, source, out, "k");
  EXPECT_EQ(e.message(), "link error: kernel object is not little-endian ELF32");
  EXPECT_EQ(sdk.calls("ipu-objdump").size(), 2u);
  EXPECT_TRUE(fs::exists(out / "k.json"));
}

TEST_F(ToolchainTest, DigestOfAnEmptyObjectAndMissingFiles) {
  write_file(work / "empty.o", "");
  KernelArtifact artifact{work / "x.gp", work / "empty.o", work / "x.json"};
  // An empty object still gets a digest: the SHA-256 of zero bytes.
  EXPECT_EQ(ipu::platform::to_hex(artifact.digest()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  artifact.object = work / "missing.o";
  // Both readers report a missing object as the same Io error.
  const std::function<void()> operations[] = {[&] { artifact.digest(); }, [&] { artifact.inspect(); }};
  for (const auto& operation : operations) {
    const ElfError e = error_of<ElfError>([&] { operation(); });
    EXPECT_EQ(e.message(), "I/O error: No such file or directory (os error 2)");
  }
}

// The object file is closed again when reading it fails half-way.
TEST_F(ToolchainTest, FailedObjectReadsCloseTheFile) {
  write_file(work / "big.o", std::string(1 << 20, 'x'));
  const KernelArtifact artifact{work / "x.gp", work / "big.o", work / "x.json"};
  const std::size_t before = testing_support::open_descriptor_count();
  {
    // While fail is in scope, reading the 1 MiB object throws std::bad_alloc from both digest and
    // inspect; the descriptor count afterwards must match the one taken before.
    testing_support::FailLargeAllocations fail(1 << 16);
    EXPECT_THROW(artifact.digest(), std::bad_alloc);
    EXPECT_THROW(artifact.inspect(), std::bad_alloc);
  }
  EXPECT_EQ(testing_support::open_descriptor_count(), before);
}

TEST(ExitStatus, Texts) {
  EXPECT_EQ(exit_status_text(0), "exit status: 0");
  // These are raw wait statuses: an exit code sits in the second byte, so 2 << 8 is exit status 2,
  // while a signal number sits in the low bits and 0x80 marks a core dump.
  EXPECT_EQ(exit_status_text(2 << 8), "exit status: 2");
  EXPECT_EQ(exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(SIGABRT | 0x80), "signal: 6 (SIGABRT) (core dumped)");
}

}  // namespace

// The front end ignores SIGPIPE and SIGXFSZ; a tool must still die of them like any program would.
TEST(ToolRun, ChildGetsDefaultSigpipe) {
  // Both signals are ignored in this process for the duration of the run, then restored before the
  // assertions.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  auto previous_xfsz = std::signal(SIGXFSZ, SIG_IGN);
  testing_support::TempDir dir;
  auto out_path = dir / "status";
  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // The child shell prints its SigIgn line into the file behind fd; run must reset both signals to
  // their default before the tool starts.
  ipu::elf::run({"/bin/sh", {"-c", "grep SigIgn /proc/self/status"}, fd}, "sh");
  ::close(fd);
  std::signal(SIGPIPE, previous);
  std::signal(SIGXFSZ, previous_xfsz);
  std::string line = testing_support::read_file(out_path);
  ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
  // SigIgn is a hex mask in which bit n - 1 stands for signal n; skipping the 7 characters of
  // "SigIgn:" leaves the hex digits, and stoull skips their leading whitespace.
  unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << line;
  EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u) << line;
}
