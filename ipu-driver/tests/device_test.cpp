/*
 * Tests the IPU driver's Device against the simulator, comparing the exact system calls, register
 * accesses and log records it produces. Opening opens the node, maps the configuration BAR and
 * issues two attach ioctls; a failure at any step unwinds by unmapping before closing.
 * Initialisation is a fixed six-ioctl sequence that stops at its first failure and checks the ICU
 * mailbox reply. Register and mark access is range-checked, waits poll every 100 us for a 16-bit
 * match until a deadline, configuration images are validated before and during replay, and
 * DriverError's kinds, messages, causes and reports are checked on their own.
 */
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipu-driver/device.hpp"
#include "ipu-driver/registers.hpp"
#include "ipu-package/application.hpp"
#include "support.hpp"

namespace driver_test {
namespace {

using ipu::driver::DriverErrorKind;
using ipu::driver::MailboxMessage;
using namespace std::chrono_literals;
namespace request = ipu::driver::request;

// flags 0x80002 is O_RDWR | O_CLOEXEC on Linux; a default test blocks no signals.
constexpr const char* kOpened = "open /dev/ipu0 flags=0x80002 blocked=none";

TEST_F(SimTest, OpenAttachesAndReleaseUnmapsBeforeClosing) {
  {
    Device device = open();
    EXPECT_TRUE(sim().ipu_attached());
    // Open maps the 0x80000-byte configuration BAR, then attaches and sets the IPU ID through two
    // ioctls, in that order.
    EXPECT_EQ(system_calls(), (std::vector<std::string>{kOpened, "map bar 0x80000", "ioctl 0xc008ed0a 0",
                                                         "ioctl 0xc008ed0e 0"}));
    // Cleared so the expectation after the scope holds only what releasing the device does.
    sim().clear_trace();
  }
  // Release unmaps the BAR before closing the descriptor and leaves nothing open or mapped.
  EXPECT_EQ(system_calls(), (std::vector<std::string>{"unmap bar 0x80000", "close"}));
  EXPECT_EQ(sim().open_descriptors(), 0u);
  EXPECT_EQ(sim().live_mappings(), 0u);
}

TEST_F(SimTest, OpenLogsPathAndAttachment) {
  LogCapture logs;
  Device device = open();
  // Both records carry the path as a field.
  ASSERT_EQ(logs.messages(), (std::vector<std::string>{"opening IPU device", "IPU device attached"}));
  EXPECT_EQ(logs.records()[0]["fields"]["path"], "/dev/ipu0");
  EXPECT_EQ(logs.records()[1]["fields"]["path"], "/dev/ipu0");
}

// One step made to fail: faults injects the error, message is the DriverError text expected and
// calls the expected trace, with the failing call marked by its result and errno.
struct OpenFailure {
  const char* name;
  sim::Faults faults;
  const char* message;
  std::vector<std::string> calls;
  friend void PrintTo(const OpenFailure& c, std::ostream* out) { *out << c.name; }
};

class OpenFailureTest : public SimTest, public ::testing::WithParamInterface<OpenFailure> {};

// Each step failing: the OS error of that step is reported (the simulator clears errno on every
// successful close and unmap), and whatever was made is released, unmapping before closing.
TEST_P(OpenFailureTest, ReportsTheStepAndReleasesEverything) {
  sim().faults() = GetParam().faults;
  const DriverError error = error_of<DriverError>([] { Device::open("/dev/ipu0"); });
  // Every failure is an Io error naming the step that failed.
  EXPECT_EQ(error.kind(), DriverErrorKind::Io);
  EXPECT_EQ(error.message(), GetParam().message);
  EXPECT_EQ(system_calls(), GetParam().calls);
  // Nothing stays open or mapped, whichever step failed.
  EXPECT_EQ(sim().open_descriptors(), 0u);
  EXPECT_EQ(sim().live_mappings(), 0u);
}

sim::Faults open_fails(int error) {
  sim::Faults faults;
  faults.open_error = error;
  return faults;
}

sim::Faults map_fails(int error) {
  sim::Faults faults;
  faults.map_error = error;
  return faults;
}

// Makes ioctl request fail with errno error and return result, -1 unless given; the positive case
// below passes 1.
sim::Faults ioctl_fails(unsigned long request, int error, int result = -1) {
  sim::Faults faults;
  faults.ioctls.push_back({request, 1, error, result});
  return faults;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, OpenFailureTest,
    ::testing::Values(
        OpenFailure{"open", open_fails(ENOENT), "open IPU device: No such file or directory (os error 2)",
                    {"open /dev/ipu0 flags=0x80002 blocked=none -> -1 (errno 2)"}},
        OpenFailure{"map",
                    map_fails(ENODEV),
                    "map configuration BAR: No such device (os error 19)",
                    {kOpened, "map bar 0x80000 -> -1 (errno 19)", "close"}},
        OpenFailure{"attach",
                    ioctl_fails(request::kAttachIpu, EIO),
                    "attach IPU: Input/output error (os error 5)",
                    {kOpened, "map bar 0x80000", "ioctl 0xc008ed0a 0 -> -1 (errno 5)", "unmap bar 0x80000", "close"}},
        OpenFailure{"set_id",
                    ioctl_fails(request::kSetIpuId, EBUSY),
                    "set IPU ID: Device or resource busy (os error 16)",
                    {kOpened, "map bar 0x80000", "ioctl 0xc008ed0a 0", "ioctl 0xc008ed0e 0 -> -1 (errno 16)",
                     "unmap bar 0x80000", "close"}},
        // Any return other than 0 fails, even a positive one.
        OpenFailure{"positive",
                    ioctl_fails(request::kAttachIpu, EPERM, 1),
                    "attach IPU: Operation not permitted (os error 1)",
                    {kOpened, "map bar 0x80000", "ioctl 0xc008ed0a 0 -> 1 (errno 1)", "unmap bar 0x80000", "close"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The path is ten bytes with a NUL after /dev/ipu; it is refused after the opening message is
// logged but before any system call, so the simulator sees no event.
TEST_F(SimTest, OpenRefusesPathWithZeroByteAfterLogging) {
  LogCapture logs("ipu_driver=info");
  const DriverError error = error_of<DriverError>([] { Device::open(std::string_view("/dev/ipu\0x", 10)); });
  EXPECT_EQ(error.message(), "invalid device data: NUL in path");
  EXPECT_EQ(error.kind(), DriverErrorKind::Invalid);
  // An Invalid error carries no OS cause.
  EXPECT_EQ(error.cause(), nullptr);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"opening IPU device"});
  EXPECT_TRUE(sim().events().empty());
}

TEST_F(SimTest, OpenRecordsTheSignalMask) {
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, nullptr, &saved);
  // Blocks the signals through the driver and checks three of them, so the open below runs with
  // them blocked; the saved mask is restored before the trace is checked.
  ipu::driver::block_device_interrupt_signals();
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGINT), 1);
  EXPECT_EQ(sigismember(&now, SIGTERM), 1);
  EXPECT_EQ(sigismember(&now, SIGRTMIN), 1);
  { Device device = open(); }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  // With those signals blocked, the open call records blocked=all instead of blocked=none.
  EXPECT_EQ(system_calls().front(), "open /dev/ipu0 flags=0x80002 blocked=all");
}

// ---- initialisation ----

const std::vector<std::string> kInitializeCalls = {
    "ioctl 0xed22 0",
    "ioctl 0xc008ed1f [0e 02 78 40 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00]",
    "ioctl 0xed23 0",
    "ioctl 0xed24 0",
    "ioctl 0x4004ed2d 0",
    // Eight bytes, all zero: what a driver copying the encoded argument size reads.
    "ioctl 0x4008ed2f [00 00 00 00 00 00 00 00]",
};

// The mailbox argument is five little-endian words, the first 0x4078020e and the rest zero, sent
// with the same request that Device::mailbox uses.
TEST_F(SimTest, InitializeIssuesTheExactSequence) {
  const Device device = open_quiet();
  LogCapture logs;
  device.initialize();
  EXPECT_EQ(sim().trace(), kInitializeCalls);
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"initializing IPU device", "IPU device initialized"}));
}

class InitializeFailureTest : public SimTest, public ::testing::WithParamInterface<std::size_t> {};

// Step k fails with EINVAL, so the trace holds steps 0 to k and nothing after: for k = 2 that is
// three calls, the third ending in -> -1 (errno 22).
TEST_P(InitializeFailureTest, FirstFailingStepEndsIt) {
  const std::size_t step = GetParam();
  // Same order as kInitializeCalls, so requests[k] and texts[k] name step k.
  constexpr unsigned long requests[] = {request::kStopMonitoring,  request::kIcuMailbox,
                                        request::kStartMonitoring, request::kAccumulateErrors,
                                        request::kNotifyReset,     request::kSetSecondaryIpuId};
  constexpr const char* texts[] = {"stop monitoring",   "ICU mailbox transaction", "start monitoring",
                                   "accumulate errors", "notify reset",            "set secondary IPU ID"};
  sim().faults().ioctls.push_back({requests[step], 1, EINVAL});
  const Device device = open_quiet();
  const DriverError error = error_of<DriverError>([&] { device.initialize(); });
  EXPECT_EQ(error.message(), std::string(texts[step]) + ": Invalid argument (os error 22)");
  ASSERT_NE(error.cause(), nullptr);
  // The cause holds the OS error alone, without the step text.
  EXPECT_EQ(error.cause()->message(), "Invalid argument (os error 22)");
  std::vector<std::string> expected(kInitializeCalls.begin(), kInitializeCalls.begin() + step + 1);
  expected.back() += " -> -1 (errno 22)";
  EXPECT_EQ(sim().trace(), expected);
}

INSTANTIATE_TEST_SUITE_P(Steps, InitializeFailureTest, ::testing::Range<std::size_t>(0, 6),
                         [](const auto& info) { return fmt::format("step{}", info.param); });

struct MailboxCase {
  std::uint32_t reply;
  bool accepted;
  friend void PrintTo(const MailboxCase& c, std::ostream* out) {
    *out << fmt::format("reply 0x{:08x}, {}", c.reply, c.accepted ? "accepted" : "refused");
  }
};

class IcuResetReplyTest : public SimTest, public ::testing::WithParamInterface<MailboxCase> {};

// Only the upper half of reply word 0 is looked at.
TEST_P(IcuResetReplyTest, ChecksUpperHalfOfWordZero) {
  sim().faults().mailbox_reply = GetParam().reply;
  const Device device = open_quiet();
  if (GetParam().accepted) {
    device.initialize();
  } else {
    EXPECT_EQ(error_of<DriverError>([&] { device.initialize(); }).message(), "invalid device data: unexpected ICU reset response");
    EXPECT_EQ(sim().trace().size(), 2u);  // stop monitoring and the mailbox only
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, IcuResetReplyTest,
                         ::testing::Values(MailboxCase{0x40780000, true}, MailboxCase{0x4078ffff, true},
                                           MailboxCase{0x4078020e, true}, MailboxCase{0x40790000, false},
                                           MailboxCase{0x0000020e, false}, MailboxCase{0xc0780000, false}),
                         [](const auto& info) { return fmt::format("reply_0x{:08x}", info.param.reply); });

TEST_F(SimTest, MailboxReturnsTheReply) {
  sim().faults().mailbox_reply = 0x12345678;
  const Device device = open_quiet();
  // The five words go out as 20 little-endian bytes; the simulator answers with the configured
  // word 0 and zeros.
  const MailboxMessage reply = device.mailbox(MailboxMessage{{1, 2, 3, 4, 5}});
  EXPECT_EQ(reply, (MailboxMessage{{0x12345678, 0, 0, 0, 0}}));
  EXPECT_EQ(sim().trace(), std::vector<std::string>{
                               "ioctl 0xc008ed1f [01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00]"});
}

// ---- registers and marks ----

TEST_F(SimTest, RegisterOffsetsAreChecked) {
  // Offsets must be multiples of 4 below 0x80000, the BAR size: 0x7fffc is the last valid word, 2
  // and 0x7fffd are unaligned, and 0x80000 and 0xfffffffc lie past the end.
  const Device device = open_quiet();
  sim().poke(0, 0x11);
  EXPECT_EQ(device.read_config(0), 0x11u);
  device.write_config(0x7fffc, 7);
  for (const std::uint32_t offset : {0x80000u, 2u, 0x7fffdu, 0xfffffffcu}) {
    EXPECT_EQ(error_of<DriverError>([&] { device.read_config(offset); }).message(),
              fmt::format("invalid device data: configuration offset 0x{:x}", offset));
    EXPECT_EQ(error_of<DriverError>([&] { device.write_config(offset, 1); }).message(),
              fmt::format("invalid device data: configuration offset 0x{:x}", offset));
  }
  // Refused accesses never reach the simulator; only the two valid ones are traced.
  EXPECT_EQ(sim().trace(), (std::vector<std::string>{"read 0x0 = 0x11", "write 0x7fffc 0x7"}));
}

TEST_F(SimTest, SetMarkWritesSixteenBitMarksOnly) {
  sim().faults().mark_never_acknowledged = true;
  const Device device = open_quiet();
  // Marks are 16 bits: 0xffff is written, while 0x10000 is refused before any write.
  device.set_mark(0xffff);
  EXPECT_EQ(error_of<DriverError>([&] { device.set_mark(0x10000); }).message(), "invalid device data: HSP mark out of range");
  EXPECT_EQ(sim().trace(), std::vector<std::string>{"write 0x302c 0xffff"});
}

TEST_F(SimTest, WaitMarkIgnoresUpperBits) {
  // Only the low 16 bits are compared: 0xabcd0000 reads as 0 and matches on the first read, with
  // no sleep.
  sim().poke(0x3030, 0xabcd0000);
  const Device device = open_quiet();
  device.wait_mark(0x3030, 0, 10s);
  EXPECT_EQ(sim().trace(), std::vector<std::string>{"read 0x3030 = 0xabcd0000"});
}

TEST_F(SimTest, WaitMarkPollsUntilTheMarkIsAcknowledged) {
  // The simulator answers the mark 250 us after it was set; reads at 0, 100 and 200 us still see
  // 3, and the read at 300 us sees 0.
  sim().timing().mark_acknowledge = 250us;
  const Device device = open_quiet();
  LogCapture logs;
  device.set_mark(3);
  device.wait_mark(0x302c, 0, 10s);
  EXPECT_EQ(sim().trace(), (std::vector<std::string>{"write 0x302c 0x3", "read 0x302c = 0x3", "sleep 100",
                                                      "read 0x302c = 0x3", "sleep 100", "read 0x302c = 0x3",
                                                      "sleep 100", "read 0x302c = 0x0"}));
  ASSERT_EQ(logs.messages(), (std::vector<std::string>{"waiting for HSP mark", "observed HSP mark"}));
  // The wait logs the register as hex text, the expected value, the timeout in milliseconds and,
  // on success, the value observed.
  EXPECT_EQ(logs.records()[0]["fields"]["register"], "0x302c");
  EXPECT_EQ(logs.records()[0]["fields"]["expected"], 0);
  EXPECT_EQ(logs.records()[0]["fields"]["timeout_ms"], 10000);
  EXPECT_EQ(logs.records()[1]["fields"]["observed"], 0);
}

// A wait that cannot succeed: the register's value, the value expected, the timeout and the error
// text it must end with.
struct WaitTimeout {
  std::uint32_t register_value;
  std::uint32_t expected;
  std::chrono::milliseconds timeout;
  const char* message;
  friend void PrintTo(const WaitTimeout& c, std::ostream* out) { *out << c.message; }
};

class WaitTimeoutTest : public SimTest, public ::testing::WithParamInterface<WaitTimeout> {};

TEST_P(WaitTimeoutTest, FailsAfterTheDeadlineWithLastObservedValue) {
  sim().poke(0x3030, GetParam().register_value);
  const Device device = open_quiet();
  const auto start = sim().now();
  // Reported as a Timeout with the last value read, cut to its low 16 bits.
  const DriverError error = error_of<DriverError>([&] { device.wait_mark(0x3030, GetParam().expected, GetParam().timeout); });
  EXPECT_EQ(error.kind(), DriverErrorKind::Timeout);
  EXPECT_EQ(error.message(), GetParam().message);
  const auto elapsed = sim().now() - start;
  // Simulated time reaches the deadline and overshoots it by less than 200 us.
  EXPECT_GE(elapsed, GetParam().timeout);
  EXPECT_LT(elapsed, GetParam().timeout + 200us);
  // The register is read at once, before any sleep, even with a zero timeout.
  EXPECT_EQ(sim().trace().front(), fmt::format("read 0x3030 = 0x{:x}", GetParam().register_value));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitTimeoutTest,
    ::testing::Values(WaitTimeout{0x10007, 0, 10000ms, "device timeout: HSP register 0x3030: expected 0, observed 7"},
                      // Read once even with no time at all.
                      WaitTimeout{5, 4, 0ms, "device timeout: HSP register 0x3030: expected 4, observed 5"},
                      // An expected value above 16 bits can never match.
                      WaitTimeout{0x10000, 0x10000, 5ms,
                                  "device timeout: HSP register 0x3030: expected 65536, observed 0"}),
    [](const auto& info) {
      return fmt::format("reads_0x{:x}_expects_0x{:x}_within_{}ms", info.param.register_value, info.param.expected,
                         info.param.timeout.count());
    });

TEST_F(SimTest, UnacknowledgedMarkTimesOut) {
  // The mark is never answered, so the wait for zero ends still observing 1.
  sim().faults().mark_never_acknowledged = true;
  const Device device = open_quiet();
  device.set_mark(1);
  EXPECT_EQ(error_of<DriverError>([&] { device.wait_mark(0x302c, 0, 10s); }).message(),
            "device timeout: HSP register 0x302c: expected 0, observed 1");
}

TEST_F(SimTest, CreditsAreConsumedUnlessFaulted) {
  const Device device = open_quiet();
  device.set_mark(1);  // the release: nothing takes a credit before it
  // After the release mark, credit 1 written to 0x3030 is consumed and the wait for zero returns.
  device.write_config(0x3030, 1);
  device.wait_mark(0x3030, 0, 10s);
  sim().faults().credits_never_consumed = true;
  device.write_config(0x3030, 2);
  // With credits_never_consumed set, credit 2 stays in the register past the 10 ms the host waits.
  EXPECT_EQ(error_of<DriverError>([&] { device.wait_mark(0x3030, 0, 10ms); }).message(),
            "device timeout: HSP register 0x3030: expected 0, observed 2");
  // Given up after 10 ms, the credit has not had the device's time yet.
  EXPECT_EQ(sim().end_violations(), std::vector<std::string>{
                                        "credit 2: the host stopped waiting after 10000 us, before the device's "
                                        "10000000 us"});
  // Even after the device's full 10 s the unconsumed credit still reads 2.
  sim().advance(10s);
  EXPECT_EQ(device.read_config(0x3030), 2u);
}

// ---- configuration images ----

std::vector<std::uint8_t> image(std::uint32_t count, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
                                std::string magic = std::string("IPUCFG1\0", 8)) {
  // An image is 8 magic bytes, a little-endian count, then each pair as little-endian offset and
  // value: a 12-byte header plus 8 bytes per pair. The default magic is built with an explicit
  // length so its trailing NUL is kept.
  std::vector<std::uint8_t> out(magic.begin(), magic.end());
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(count);
  for (const auto& [offset, value] : pairs) {
    put(offset);
    put(value);
  }
  return out;
}

// error nullptr means the image is accepted; writes is the register trace expected; logged_count
// is the register_writes value logged, or empty when the image is refused before anything is
// logged.
struct ImageCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  const char* error;  // nullptr: accepted
  std::vector<std::string> writes;
  std::optional<std::uint32_t> logged_count;
  friend void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.name; }
};

class ReplayTest : public SimTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ReplayTest, AppliesOrRefuses) {
  const ImageCase& c = GetParam();
  const Device device = open_quiet();
  LogCapture logs;
  if (c.error == nullptr) {
    device.replay_configuration(c.bytes);
  } else {
    EXPECT_EQ(error_of<DriverError>([&] { device.replay_configuration(c.bytes); }).message(), c.error);
  }
  EXPECT_EQ(sim().trace(), c.writes);
  if (c.logged_count) {
    ASSERT_EQ(logs.messages(), std::vector<std::string>{"replaying device configuration"});
    EXPECT_EQ(logs.records()[0]["fields"]["register_writes"], *c.logged_count);
  } else {
    EXPECT_TRUE(logs.messages().empty());
  }
}

// Truncates or zero-extends bytes to size, to build images of the wrong length.
std::vector<std::uint8_t> resized(std::vector<std::uint8_t> bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// Images under 12 bytes or with a wrong magic are refused before logging. After the count is
// logged, one pair needs exactly 12 + 8 = 20 bytes, so 19 and 21 fail the size check, and a count
// of 0xffffffff can never fit. A bad offset stops replay at its pair, after the writes before it.
INSTANTIATE_TEST_SUITE_P(
    Images, ReplayTest,
    ::testing::Values(
        ImageCase{"empty", image(0, {}), nullptr, {}, 0},
        ImageCase{"writes_in_order_with_duplicates",
                  image(3, {{0x100, 1}, {0x3044, 0x800}, {0x100, 2}}),
                  nullptr,
                  {"write 0x100 0x1", "write 0x3044 0x800", "write 0x100 0x2"},
                  3},
        // Replayed as it is, the tile debug window included; the device drops what it cannot take.
        ImageCase{"tile_context_states",
                  image(2, {{0x30000, 0xff}, {0x30044, 1}}),
                  nullptr,
                  {"write 0x30000 0xff", "write 0x30044 0x1"},
                  2},
        ImageCase{"eleven_bytes", resized(image(0, {}), 11), "invalid device data: bad configuration image", {}, {}},
        ImageCase{"no_bytes", {}, "invalid device data: bad configuration image", {}, {}},
        ImageCase{"wrong_magic", image(0, {}, std::string("IPUCFG2\0", 8)),
                  "invalid device data: bad configuration image", {}, {}},
        ImageCase{"magic_without_zero", image(0, {}, "IPUCFG1x"), "invalid device data: bad configuration image", {},
                  {}},
        ImageCase{"short_pair", resized(image(1, {{0x100, 1}}), 19),
                  "invalid device data: bad configuration image size", {}, 1},
        ImageCase{"trailing_byte", resized(image(1, {{0x100, 1}}), 21),
                  "invalid device data: bad configuration image size", {}, 1},
        ImageCase{"huge_count", image(0xffffffff, {}), "invalid device data: bad configuration image size", {},
                  0xffffffffu},
        ImageCase{"bad_offset_in_second_pair",
                  image(3, {{0x100, 1}, {3, 2}, {0x104, 3}}),
                  "invalid device data: configuration offset 0x3",
                  {"write 0x100 0x1"},
                  3}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- errors ----

TEST(DriverErrorTest, KindsShowTheirPrefixes) {
  const DriverError io = DriverError::io("open IPU device", ENOENT);
  // io keeps the operation as detail and errno as both os_error and the cause, whose message is
  // the OS text with its number.
  EXPECT_EQ(io.message(), "open IPU device: No such file or directory (os error 2)");
  EXPECT_EQ(io.detail(), "open IPU device");
  EXPECT_EQ(io.os_error(), ENOENT);
  ASSERT_NE(io.cause(), nullptr);
  EXPECT_EQ(io.cause()->message(), "No such file or directory (os error 2)");
  EXPECT_EQ(io.debug(), R"x(Io { operation: "open IPU device", source: "No such file or directory (os error 2)" })x");
  EXPECT_EQ(DriverError::invalid("truncated data").message(), "invalid device data: truncated data");
  EXPECT_EQ(DriverError::invalid("truncated data").debug(), R"(Invalid("truncated data"))");
  EXPECT_EQ(DriverError::timeout("TDI instruction").message(), "device timeout: TDI instruction");
  // format_report prefixes Error: and ends the line with a newline.
  EXPECT_EQ(ipu::platform::format_report(DriverError::timeout("x")), "Error: device timeout: x\n");
}

TEST(DriverErrorTest, PackageKindWrapsThePackageError) {
  const auto inner = ipu::package::PackageError::invalid("application has no tiles");
  // The package error is kept as the cause with its own kind.
  const DriverError error = DriverError::package(inner);
  EXPECT_EQ(error.kind(), DriverErrorKind::Package);
  EXPECT_EQ(error.message(), "package error: invalid package: application has no tiles");
  const auto* cause = dynamic_cast<const ipu::package::PackageError*>(error.cause());
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->kind(), ipu::package::PackageError::Kind::Invalid);
  // The report repeats the cause under Caused by, indented four spaces.
  EXPECT_EQ(ipu::platform::format_report(error),
            "Error: package error: invalid package: application has no tiles\n\nCaused by:\n"
            "    invalid package: application has no tiles\n");
  EXPECT_EQ(error.debug(), R"(Package(Invalid("application has no tiles")))");
}

TEST(DriverErrorTest, ElfKindWrapsTheReaderError) {
  const DriverError error = DriverError::elf(ipu::platform::Error("bad magic"));
  EXPECT_EQ(error.kind(), DriverErrorKind::Elf);
  EXPECT_EQ(error.message(), "ELF error: bad magic");
  ASSERT_NE(error.cause(), nullptr);
  EXPECT_EQ(error.cause()->message(), "bad magic");
}

TEST(DriverErrorTest, IoErrorTakesTheCurrentErrno) {
  errno = EACCES;
  // io_error reads errno when called, giving the same text for a short and a long operation name.
  EXPECT_EQ(ipu::driver::io_error("open IPU device").message(), "open IPU device: Permission denied (os error 13)");
  // A text too long for the string's own buffer is copied only after errno was read.
  errno = EACCES;
  EXPECT_EQ(ipu::driver::io_error("block device interrupt signals").message(),
            "block device interrupt signals: Permission denied (os error 13)");
}

TEST(ReadU32Test, ReadsLittleEndianAndRefusesShortData) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
  // Bytes 1, 2, 3, 4 are read least significant first.
  EXPECT_EQ(ipu::driver::read_u32(bytes, 0), 0x04030201u);
  EXPECT_EQ(ipu::driver::read_u32(bytes, 1), 0x05040302u);
  // Four bytes are needed from the offset: 2 leaves three, 5 leaves none and 6 lies past the end.
  for (const std::size_t offset : {2u, 5u, 6u}) {
    EXPECT_EQ(error_of<DriverError>([&] { ipu::driver::read_u32(bytes, offset); }).message(), "invalid device data: truncated data");
  }
}

}  // namespace
}  // namespace driver_test
