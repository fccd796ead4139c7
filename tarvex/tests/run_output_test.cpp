/*
 * Tests of the run-output command run end to end against the simulated device. Each test builds a
 * package with three entry points, writes the run's files through RunFiles, runs the command and
 * compares its output, error text, exit status and the simulator's register trace. The helpers
 * credit, joined and released_and_attached build expected trace pieces in device order.
 * release_tail cuts a trace at its first detach or page unmap, so failure cases compare only the
 * cleanup. Most tests also check that the device was left clean.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "device_run_files.hpp"

namespace device_run_test {
namespace {

using ipu::package::Application;
using ipu::package::EntryPoint;
using testing_support::read_file;
using Lines = std::vector<std::string>;

// Entry points "main" (9 external syncs), "exact" (7) and "short" (6).
Application output_application() {
  Application app = one_batch_application();
  // The sync counts reach the bulk credit's three cases: for "main", 9 = 1 start credit + 2 in
  // bulk + 6 output phases; "exact" leaves a bulk of 0; "short" has too few syncs for its phases.
  app.entry_points = {EntryPoint{"main", 0x10, 9}, EntryPoint{"exact", 0x11, 7}, EntryPoint{"short", 0x12, 6}};
  return app;
}

// One credit into gs2 and the wait that sees it consumed.
Lines credit(std::uint32_t credits) {
  // For example, credits 2 gives "0x2": the write, one read that still sees it, then the read of 0
  // that ends the wait.
  const std::string value = fmt::format("0x{:x}", credits);
  return {"write 0x3030 " + value, "read 0x3030 = " + value, "read 0x3030 = 0x0"};
}

Lines joined(std::initializer_list<Lines> parts) {
  // Parts are kept in the given order, so the result reads as one trace.
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// From the release to both pages attached.
Lines released_and_attached(const std::string& data_page) {
  // The data page is mapped before the command page at 0x1000. After the release, each attach
  // follows its own 0x3044 write, and the command page (index 1) is attached before the data page
  // (index 0).
  return {"map host " + data_page, "map host 0x1000", "write 0x302c 0x1", "read 0x3030 = 0x0", "write 0x3044 0x800",
          "attach 1 0x1000", "write 0x3044 0x800", "attach 0 " + data_page};
}

// The trace from the first detach or page unmap on.
Lines release_tail(const Lines& trace) {
  // Returns an empty list when neither a detach ioctl nor a host unmap appears.
  const auto first = std::find_if(trace.begin(), trace.end(), [](const std::string& line) {
    return line.starts_with("ioctl 0xc008ed0c") || line.starts_with("unmap host");
  });
  return {first, trace.end()};
}

TEST(RunOutputTest, RegisterWritesOfASuccessfulRun) {
  const RunFiles files(output_application());
  const std::string out = files.path("out.bin");
  // With an 8192-byte page the data page is mapped at 0x2000; without --size the output is 4
  // bytes.
  const auto result = files.run("run-output", {"--output", out, "--page-size", "8192"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "entry=main outputBytes=4 output=" + out + " directOutput=EXPERIMENTAL\n");
  // Credits 1, then 9 - 7 in bulk, then one per output phase; the data page is read after a fence
  // and detached before the command page.
  EXPECT_EQ(trace_after_load(files.trace),
            joined({released_and_attached("0x2000"), credit(1), credit(2), credit(1), credit(1), credit(1), credit(1),
                    credit(1), credit(1),
                    {"fence", "ioctl 0xc008ed0c 0", "ioctl 0xc008ed0c 1", "unmap host 0x1000", "unmap host 0x2000",
                     "unmap bar 0x80000", "close"}}));
  // The default simulation writes nothing to the page, so the file holds zeros.
  EXPECT_EQ(read_file(out), std::string(4, '\0'));
  // Loaded with the batch count as the final mark, then released.
  EXPECT_NE(read_file(files.trace).find("final mark 1\nreleased\n"), std::string::npos);
  expect_clean_device(files.trace);
}

// The application writes its result into the data page while the last output phase runs.
TEST(RunOutputTest, OutputFileHoldsWhatTheApplicationWrote) {
  const RunFiles files(output_application());
  const std::string out = files.path("out.bin");
  // The first write starts at offset 0xfe, so a1 and a2 fall before the slice at 0x100 and the six
  // bytes taken are a3 to a8. The write to page 1 lands in the command page and never reaches the
  // output.
  const auto result = files.run("run-output", {"-o", out, "--page-offset", "0x100", "--size", "6"},
                                "page-write=0:0xfe:a1a2a3a4a5a6a7a8a9@credit:8 page-write=1:0:ffff@credit:1");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "entry=main outputBytes=6 output=" + out + " directOutput=EXPERIMENTAL\n");
  EXPECT_EQ(read_file(out), "\xa3\xa4\xa5\xa6\xa7\xa8");
  expect_clean_device(files.trace);
}

TEST(RunOutputTest, SevenExternalSyncsLeaveNoBulkCredit) {
  const RunFiles files(output_application());
  const std::string out = files.path("out.bin");
  const auto result = files.run("run-output", {"-o", out, "--entry", "exact"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "entry=exact outputBytes=4 output=" + out + " directOutput=EXPERIMENTAL\n");
  const Lines trace = trace_after_load(files.trace);
  // The bulk write of 0 is made anyway, and its wait ends at the first read.
  const Lines zero{"write 0x3030 0x1", "read 0x3030 = 0x1", "read 0x3030 = 0x0", "write 0x3030 0x0",
                   "read 0x3030 = 0x0", "write 0x3030 0x1"};
  // The sequence must appear contiguously: the start credit, then the write of 0 whose wait ends
  // at once, then the first output phase's credit.
  EXPECT_NE(std::search(trace.begin(), trace.end(), zero.begin(), zero.end()), trace.end());
  expect_clean_device(files.trace);
}

// The package's entry point name is shown escaped: the result line stays one line.
TEST(RunOutputTest, EntryNameIsShownEscaped) {
  Application app = output_application();
  app.entry_points[0].name = "m\x1b]2;t\x07\r\nx";
  const RunFiles files(app);
  const std::string out = files.path("out.bin");
  const auto result = files.run("run-output", {"-o", out});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "entry=m\\u{1b}]2;t\\u{7}\\r\\nx outputBytes=4 output=" + out + " directOutput=EXPERIMENTAL\n");
  expect_clean_device(files.trace);
}

TEST(RunOutputTest, SliceInsideThePageIsAccepted) {
  const RunFiles files(output_application());
  const std::string out = files.path("out.bin");
  // 4092 + 4 = 4096 ends exactly at the end of the default page, which is still inside it.
  const auto result = files.run("run-output", {"-o", out, "--page-offset", "4092", "--size", "4"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "entry=main outputBytes=4 output=" + out + " directOutput=EXPERIMENTAL\n");
  EXPECT_EQ(read_file(out).size(), 4u);
}

// Refusals that come after the package is read and before any other file is: the bootloader
// file does not even exist.
TEST(RunOutputTest, ArgumentRefusalsComeBeforeTheDevice) {
  struct Case {
    Lines args;
    std::string error;
  };
  // With the default 4096-byte page: 4093 + 4 and 0x1001 + 1 end past it, offset 17 starts past a
  // 16-byte page, 4097 bytes never fit, and a size of 0 is refused as well.
  const Case cases[] = {
      {{"--page-offset", "4093", "--size", "4"}, "output slice is outside the attached host page"},
      {{"--page-offset", "0x1001", "--size", "1"}, "output slice is outside the attached host page"},
      {{"--page-size", "16", "--page-offset", "17", "--size", "1"}, "output slice is outside the attached host page"},
      {{"--size", "0"}, "output slice is outside the attached host page"},
      {{"--page-offset", "0", "--size", "4097"}, "output slice is outside the attached host page"},
      {{"--entry", "nope"}, "unknown entry point nope"},
      // A data page the attach request could never name is not mapped.
      {{"--page-size", "4294967296"}, "invalid device data: host buffer too large"},
  };
  const RunFiles files(output_application());
  // Without the bootloader file, any refusal that got past these checks would fail on that file
  // instead.
  std::filesystem::remove(files.bootloader);
  for (const Case& c : cases) {
    Lines args{"-o", files.path("out.bin")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = files.run("run-output", args);
    // The second argument labels which case failed.
    EXPECT_EQ(result.err, "Error: " + c.error + "\n") << c.args[1];
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 1);
    // A refused run must neither open the device nor create the output file.
    EXPECT_FALSE(device_opened(files.trace));
    EXPECT_FALSE(std::filesystem::exists(files.path("out.bin")));
    expect_clean_device(files.trace);
  }
  Application bare = output_application();
  bare.entry_points.clear();
  const RunFiles no_entry(bare);
  std::filesystem::remove(no_entry.bootloader);
  // A package without entry points is refused at the same stage.
  EXPECT_EQ(no_entry.run("run-output", {"-o", no_entry.path("out.bin")}).err, "Error: package has no entry point\n");
}

// Every failure after an attach detaches what was attached, data page first, before the pages
// are unmapped.
TEST(RunOutputTest, FailuresDetachWhatWasAttached) {
  struct Case {
    std::string name;
    Lines args;
    std::string sim;
    std::string error;
    Lines tail;
    std::string output = "out.bin";
  };
  // The full cleanup: the data page is detached before the command page, then both pages are
  // unmapped.
  const Lines both{"ioctl 0xc008ed0c 0", "ioctl 0xc008ed0c 1", "unmap host 0x1000", "unmap host 0x2000",
                   "unmap bar 0x80000", "close"};
  // The wait right after the release fails before any attach, so only unmaps follow. An attach
  // that fails leaves nothing of its own to detach: ENOMEM on the command page leaves no detach at
  // all, and EIO on the data page leaves only the command page's detach. The output file's
  // directory is missing, so that case fails after the fence, once the page has been read.
  const Case cases[] = {
      {"wait after the release", {}, "register=0x3030:0x10005",
       "Error: device timeout: HSP register 0x3030: expected 0, observed 5\n",
       Lines{"unmap host 0x1000", "unmap host 0x2000", "unmap bar 0x80000", "close"}},
      {"too few phases", {"--entry", "short"}, "", "Error: entry point has too few output phases\n", both},
      {"start credit", {}, "credits-never-consumed",
       "Error: device timeout: HSP register 0x3030: expected 0, observed 1\n", both},
      {"bulk credit", {}, "stall-credit=2", "Error: device timeout: HSP register 0x3030: expected 0, observed 2\n", both},
      {"third output phase", {}, "stall-credit=5",
       "Error: host output phase 2\n\nCaused by:\n    device timeout: HSP register 0x3030: expected 0, observed 1\n",
       both},
      {"last output phase", {}, "stall-credit=8",
       "Error: host output phase 5\n\nCaused by:\n    device timeout: HSP register 0x3030: expected 0, observed 1\n",
       both},
      {"output file", {}, "", "Error: No such file or directory (os error 2)\n",
       Lines{"fence", "ioctl 0xc008ed0c 0", "ioctl 0xc008ed0c 1", "unmap host 0x1000", "unmap host 0x2000",
             "unmap bar 0x80000", "close"},
       "missing/out.bin"},
      {"command page attach", {}, "ioctl-error=0xc008ed0b:2:ENOMEM",
       os_report("attach host buffer", "Cannot allocate memory (os error 12)"),
       Lines{"attach 1 0x1000 -> -1 (errno 12)", "unmap host 0x1000", "unmap host 0x2000", "unmap bar 0x80000",
             "close"}},
      {"data page attach", {}, "ioctl-error=0xc008ed0b:3:EIO",
       os_report("attach host buffer", "Input/output error (os error 5)"),
       Lines{"attach 0 0x2000 -> -1 (errno 5)", "ioctl 0xc008ed0c 1", "unmap host 0x1000", "unmap host 0x2000",
             "unmap bar 0x80000", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunFiles files(output_application());
    // The 8192-byte page puts the data page at 0x2000, which the expected tails name.
    Lines args{"-o", files.path(c.output), "--page-size", "8192"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = files.run("run-output", args, c.sim);
    EXPECT_EQ(result.err, c.error);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 1);
    // Failures always check "out.bin"; in the missing-directory case that file was never the
    // target either.
    EXPECT_FALSE(std::filesystem::exists(files.path("out.bin")));
    const Lines trace = trace_after_load(files.trace);
    // A tail that begins at a failed attach or at the fence is cut at that line. The detach right
    // after it would otherwise start release_tail's cut and drop the line that shows where the
    // failure was.
    const bool from_first_line = c.tail.front().starts_with("attach") || c.tail.front() == "fence";
    const Lines tail =
        from_first_line ? Lines(std::find(trace.begin(), trace.end(), c.tail.front()), trace.end()) : release_tail(trace);
    EXPECT_EQ(tail, c.tail);
    expect_clean_device(files.trace);
  }
}

}  // namespace
}  // namespace device_run_test
