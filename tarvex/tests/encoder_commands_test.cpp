/*
 * Runs the encoder-reference and encoder-plan subcommands of the tarvex binary. Each test compares
 * the exit status, standard error, log records and written files with values built in-process from
 * the same library calls. The expected summary line comes from encoder_reference on the synthetic
 * input and deterministic weights. The expected plan document comes from compiling the default
 * encoder graph for a tile count and lowering its exchanges onto the c600 topology. Records are
 * compared after strip_timestamps, so each expected record carries the literal TIMESTAMP.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipu-compiler/compile.hpp"
#include "ipu-compiler/encoder.hpp"
#include "ipu-compiler/lowering.hpp"
#include "ipu-exchange/topology.hpp"
#include "tarvex/encoder.hpp"
#include "testing/process.hpp"

namespace {

using testing_support::read_file;
using testing_support::run_tarvex;
using testing_support::strip_timestamps;
using testing_support::TempDir;
namespace compiler = ipu::compiler;

// Builds one expected text record inside the command span, as strip_timestamps leaves it; the
// level is padded to five characters, hence the two spaces before INFO.
std::string record(const char* command, const std::string& text) {
  return "TIMESTAMP  INFO command{command=\"" + std::string(command) + "\"}: " + text + "\n";
}

// Builds in-process the document encoder-plan must write for `tiles`; the tests compare the
// written file with it byte for byte.
std::string expected_document(std::uint16_t tiles) {
  compiler::CompilerOptions options;
  options.tile_count = tiles;
  const compiler::Schedule schedule = compiler::compile(compiler::encoder_graph(compiler::EncoderConfig{}), options);
  return tarvex::encoder_plan_document(schedule, schedule.lower_exchanges(ipu::exchange::Topology::c600()));
}

TEST(EncoderReferenceCommand, PrintsTheSummaryOfTheReference) {
  const compiler::EncoderConfig config;
  const std::vector<float> output = compiler::encoder_reference(
      config, tarvex::encoder_synthetic_input(config), compiler::EncoderWeights::deterministic(config));
  const std::string line = tarvex::format_reference_summary(output);
  EXPECT_TRUE(line.starts_with("elements=2048 checksum=")) << line;

  const auto result = run_tarvex({"encoder-reference"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(strip_timestamps(result.out), record("encoder-reference", "starting command") + line + "\n" +
                                              record("encoder-reference", "command completed"));
  // A second run, cut where the first run's summary began, must print the same line, so the
  // reference gives the same result in every process.
  EXPECT_EQ(run_tarvex({"encoder-reference"}).out.substr(result.out.find("elements=")).substr(0, line.size()), line);
}

TEST(EncoderReferenceCommand, SyntheticInputAndSummaryFormat) {
  const std::vector<float> input = tarvex::encoder_synthetic_input(compiler::EncoderConfig{});
  // The values step by 0.1015625 from -1, e.g. -1 + 0.1015625 = -0.8984375 and -0.8984375 +
  // 0.1015625 = -0.796875, and all of them stay within [-1, 1].
  ASSERT_EQ(input.size(), 2048U);
  EXPECT_EQ(input[0], -1.0F);
  EXPECT_EQ(input[1], -0.8984375F);
  EXPECT_EQ(input[2], -0.796875F);
  for (float value : input) {
    EXPECT_GE(value, -1.0F);
    EXPECT_LE(value, 1.0F);
  }

  EXPECT_EQ(tarvex::format_reference_summary(std::vector<float>{1.0F}),
            "elements=1 checksum=1.000000000 min=1.000000000 max=1.000000000");
  EXPECT_EQ(tarvex::format_reference_summary(std::vector<float>{-0.5F}),
            "elements=1 checksum=-0.500000000 min=-0.500000000 max=-0.500000000");
  // The checksum starts from negative zero; NaN leaves min and max alone but not the sum.
  EXPECT_EQ(tarvex::format_reference_summary(std::vector<float>{-0.0F}),
            "elements=1 checksum=-0.000000000 min=-0.000000000 max=-0.000000000");
  EXPECT_EQ(tarvex::format_reference_summary(std::vector<float>{2.0F, NAN, -3.0F}),
            "elements=3 checksum=nan min=-3.000000000 max=2.000000000");
  // An empty input keeps the starting values: the sum stays at negative zero, min at +inf and max
  // at -inf.
  EXPECT_EQ(tarvex::format_reference_summary(std::vector<float>{}),
            "elements=0 checksum=-0.000000000 min=inf max=-inf");
  // Exact ties round to the even digit.
  EXPECT_EQ(tarvex::format_reference_summary(std::vector<float>{0.0009765625F, 0.0019531250F}),
            "elements=2 checksum=0.002929688 min=0.000976562 max=0.001953125");
}

TEST(EncoderPlanCommand, WritesTheDocumentAndPrintsCounts) {
  TempDir dir;
  const std::string path = (dir / "plan.json").string();
  // The target starts as a longer file, so the byte-for-byte check shows it is truncated and
  // replaced, not partly overwritten.
  testing_support::write_file(path, std::string(400000, 'x'));
  const auto result = run_tarvex({"encoder-plan", "-o", path});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // Without --tiles the plan uses 64 tiles.
  EXPECT_EQ(strip_timestamps(result.out),
            record("encoder-plan", "starting command") +
                record("encoder-plan", "compiling graph operations=15 tensors=22 tiles=64") +
                record("encoder-plan", "graph compilation completed phases=17 allocations=388 peak_bytes=41984") +
                record("encoder-plan", "lowered exchange schedule phases=2 launches=2") +
                "ops=15 tensors=22 phases=17 allocations=388 tiles=64 exchangeLaunches=2 exchangeCycles=776 output=" +
                path + "\n" + record("encoder-plan", "command completed"));

  const std::string text = read_file(path);
  EXPECT_EQ(text, expected_document(64));
  EXPECT_TRUE(text.starts_with("{\n  \"exchange\": [\n    {\n      \"cost\": {\n")) << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with("\n  }\n}")) << text.substr(text.size() - 40);
  // Members at every depth in byte order of their keys, two-space indent, nothing else.
  const nlohmann::json parsed = nlohmann::json::parse(text);
  // nlohmann::json keeps object members in a std::map, so dump(2) sorts the keys; equality means
  // the file holds no other layout.
  EXPECT_EQ(parsed.dump(2), text);
  EXPECT_EQ(parsed.size(), 2U);
  EXPECT_EQ(parsed["exchange"].size(), 2U);
  EXPECT_EQ(parsed["schedule"]["tile_count"], 64);
  EXPECT_EQ(parsed["exchange"][0]["epochs"][0]["groups"][0]["addressing"], "Absolute");
}

TEST(EncoderPlanCommand, TileCounts) {
  TempDir dir;
  struct Case {
    std::string tiles;
    std::string line;
  };
  // One tile gives no exchange: 15 phases instead of 17, 22 allocations and no launches. 1472
  // tiles, the most the topology accepts, plan the same as 64.
  for (const Case& c : {Case{"1", "ops=15 tensors=22 phases=15 allocations=22 tiles=1 exchangeLaunches=0 exchangeCycles=0"},
                        Case{"1472", "ops=15 tensors=22 phases=17 allocations=388 tiles=1472 exchangeLaunches=2 "
                                     "exchangeCycles=776"}}) {
    const std::string path = (dir / ("plan-" + c.tiles + ".json")).string();
    const auto result = run_tarvex({"encoder-plan", "--output", path, "--tiles", c.tiles});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find(c.line + " output=" + path + "\n"), std::string::npos) << result.out;
    const std::string text = read_file(path);
    EXPECT_EQ(text, expected_document(static_cast<std::uint16_t>(std::stoi(c.tiles))));
    if (c.tiles == "1") {
      EXPECT_TRUE(text.starts_with("{\n  \"exchange\": [],\n  \"schedule\": {\n"));
    }
  }
}

TEST(EncoderPlanCommand, FailuresWriteNoFile) {
  TempDir dir;
  struct Case {
    std::string tiles;
    std::string report;
  };
  // A tile count of 0 fails the compiler options and 1473 fails the topology; both exit with
  // status 1.
  for (const Case& c : {Case{"0", "Error: invalid graph: invalid compiler options\n"},
                        Case{"1473", "Error: invalid graph: exchange topology has too few tiles\n"}}) {
    const std::string path = (dir / "plan.json").string();
    const auto result = run_tarvex({"encoder-plan", "-o", path, "--tiles", c.tiles});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.report);
    EXPECT_EQ(result.out.find("ops="), std::string::npos);
    EXPECT_EQ(result.out.find("command completed"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path));
    // An existing file is left as it was.
    testing_support::write_file(path, "kept");
    EXPECT_EQ(run_tarvex({"encoder-plan", "-o", path, "--tiles", c.tiles}).status, 1);
    EXPECT_EQ(read_file(path), "kept");
    std::filesystem::remove(path);
  }
  // A missing parent directory fails with the system's error text before any summary line is
  // printed.
  const auto missing = run_tarvex({"encoder-plan", "-o", (dir / "no" / "plan.json").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: No such file or directory (os error 2)\n");
  EXPECT_EQ(missing.out.find("ops="), std::string::npos);
}

TEST(EncoderPlanCommand, PathShownAsTypedWithReplacementCharacters) {
  TempDir dir;
  // Byte 0xff is not UTF-8: the file is created under the raw name, while output= shows the
  // replacement character's bytes in its place.
  const std::string path = (dir / "plan-\xff.json").string();
  const auto result = run_tarvex({"encoder-plan", "-o", path, "--tiles", "1"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("output=" + (dir / "plan-\xef\xbf\xbd.json").string() + "\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
