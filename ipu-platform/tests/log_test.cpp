/*
 * Tests log filtering and record formatting. Filter::parse turns comma-separated directives into a
 * filter whose enabled(level, target) decides each span and event, and from_environment falls back
 * to info when the value is unset or does not parse. The Records fixture installs a Config with a
 * capturing writer and a fixed clock, so each record can be compared byte for byte in text or JSON
 * form. TearDown installs a default Config again, so the writer that captures the fixture is gone
 * before the fixture is.
 */
#include "ipu-platform/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/param_names.hpp"

namespace log = ipu::platform::log;
using log::Level;

namespace {

// One parameter case: a directive string, the level and target of an event, and whether the parsed
// filter must enable that event.
struct FilterCase {
  const char* directives;
  Level level;
  const char* target;
  bool enabled;
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, SelectsByTargetAndLevel) {
  const FilterCase& c = GetParam();
  auto filter = log::Filter::parse(c.directives);
  // ASSERT ends the case before the empty optional would be dereferenced on the next line.
  ASSERT_TRUE(filter.has_value()) << c.directives;
  EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled)
      << "'" << c.directives << "' level " << static_cast<int>(c.level) << " target " << c.target;
}

// Traced example: with "ipu_driver=debug,ipu=error", target ipu_driver matches both prefixes and
// takes the longer one, so Debug is on. Target ipu_exchange matches only "ipu", so Warn falls
// below error and is off.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTest,
    ::testing::Values(
        // A bare level applies to every target.
        FilterCase{"info", Level::Info, "tarvex", true}, FilterCase{"info", Level::Error, "ipu_driver", true},
        FilterCase{"info", Level::Debug, "tarvex", false}, FilterCase{"INFO", Level::Info, "tarvex", true},
        FilterCase{"trace", Level::Trace, "ipu_elf", true}, FilterCase{"off", Level::Error, "tarvex", false},
        // An empty filter has no directive and enables nothing.
        FilterCase{"", Level::Error, "tarvex", false},
        // A target alone enables all its levels, and nothing else.
        FilterCase{"ipu_driver", Level::Trace, "ipu_driver", true},
        FilterCase{"ipu_driver", Level::Error, "tarvex", false},
        // TARGET=LEVEL, also as a prefix of longer targets.
        FilterCase{"ipu_driver=debug", Level::Debug, "ipu_driver", true},
        FilterCase{"ipu_driver=debug", Level::Trace, "ipu_driver", false},
        FilterCase{"ipu_driver=debug", Level::Info, "tarvex", false},
        FilterCase{"ipu=warn", Level::Warn, "ipu_exchange", true},
        // The most specific directive wins, whatever the order.
        FilterCase{"warn,tarvex=debug", Level::Debug, "tarvex", true},
        FilterCase{"warn,tarvex=debug", Level::Info, "ipu_package", false},
        FilterCase{"tarvex=debug,warn", Level::Warn, "ipu_package", true},
        FilterCase{"ipu_driver=debug,ipu=error", Level::Debug, "ipu_driver", true},
        FilterCase{"ipu_driver=debug,ipu=error", Level::Warn, "ipu_exchange", false},
        FilterCase{"debug,tarvex=off", Level::Error, "tarvex", false},
        FilterCase{"debug,tarvex=off", Level::Debug, "ipu_elf", true},
        // Blanks around directives and empty directives are ignored.
        FilterCase{" info , ipu_elf=trace ,", Level::Trace, "ipu_elf", true}),
    [](const auto& info) {
      // The name joins the directive text, the numeric level, the target and on or off, and is
      // passed to indexed_name with the case index.
      const FilterCase& c = info.param;
      return testing_support::indexed_name(info.index, std::string(c.directives) + " level" +
                                                           std::to_string(static_cast<int>(c.level)) + " " +
                                                           c.target + (c.enabled ? " on" : " off"));
    });

TEST(Filter, RejectsUnparsableDirectives) {
  // Each string must fail: an unknown level word, an empty target, an empty level, a blank inside
  // a target and a second '='.
  for (const char* bad : {"tarvex=loud", "=info", "tarvex=", "bad target=info", "a=b=c"})
    EXPECT_FALSE(log::Filter::parse(bad).has_value()) << bad;
}

// Unset or unparsable values fall back to info for every target: Info on, Debug off. A value that
// parses is used as given, so "debug" enables Debug, and an empty value is not treated as unset
// but yields a filter that enables nothing.
TEST(Filter, EnvironmentFallsBackToInfo) {
  struct Case {
    const char* value;
    bool info_enabled;
    bool debug_enabled;
  };
  for (Case c : {Case{nullptr, true, false}, Case{"\xff\xfe", true, false}, Case{"tarvex=loud", true, false},
                 Case{"debug", true, true}, Case{"", false, false}}) {
    log::Filter f = log::Filter::from_environment(c.value);
    // A null char* cannot be streamed as text, so unset cases are labelled "(unset)".
    const char* shown = c.value ? c.value : "(unset)";
    EXPECT_EQ(f.enabled(Level::Info, "tarvex"), c.info_enabled) << shown;
    EXPECT_EQ(f.enabled(Level::Debug, "ipu_driver"), c.debug_enabled) << shown;
  }
}

// Installs a subscriber that captures records and stamps them with a fixed time.
class Records : public ::testing::Test {
 protected:
  // Each element is one whole record as the writer received it, trailing newline included.
  std::vector<std::string> records;

  // The filter is dereferenced without a check, so callers must pass directives that parse. The
  // clock returns one fixed instant, so every record carries the same timestamp, shown with six
  // fractional digits.
  void install(bool json, bool colour, const char* filter = "info") {
    log::Config config;
    config.json = json;
    config.colour = colour;
    config.filter = *log::Filter::parse(filter);
    // The writer captures this, so the installed Config must be replaced before the fixture is
    // destroyed, as TearDown does.
    config.writer = [this](std::string_view r) { records.emplace_back(r); };
    config.clock = [] {
      using namespace std::chrono;
      return sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + microseconds{123456};
    };
    log::install(std::move(config));
  }
  void TearDown() override { log::install(log::Config{}); }
};

// In text form the level is padded to five characters (" INFO", " WARN"). Each open span adds
// "name{fields}:", nested spans are joined by ':', and fields follow the message as key=value.
// Text values are quoted with inner quotes escaped, while display values, numbers and booleans are
// written bare.
TEST_F(Records, TextWithoutColour) {
  install(false, false, "trace");
  IPU_INFO("tarvex", "no span");
  {
    log::Span span(Level::Info, "tarvex", "command", {{"command", "load"}});
    IPU_INFO("tarvex", "starting command");
    IPU_DEBUG("ipu_driver", "applied", {"offset", 16u}, {"value", log::display("0x10")}, {"name", "a \"b\""},
              {"delta", -3}, {"ok", true});
    {
      // A span without fields is shown as its bare name, and once it closes the later records show
      // only the outer span.
      log::Span inner(Level::Debug, "ipu_driver", "batch");
      IPU_ERROR("ipu_driver", "failed");
    }
    // Target "x" is enabled because the bare level "trace" applies to every target.
    IPU_TRACE("x", "t");
    IPU_WARN("x", "w");
  }
  std::vector<std::string> expected{
      "2026-01-02T03:04:05.123456Z  INFO no span\n",
      "2026-01-02T03:04:05.123456Z  INFO command{command=\"load\"}: starting command\n",
      "2026-01-02T03:04:05.123456Z DEBUG command{command=\"load\"}: applied offset=16 value=0x10 "
      "name=\"a \\\"b\\\"\" delta=-3 ok=true\n",
      "2026-01-02T03:04:05.123456Z ERROR command{command=\"load\"}:batch: failed\n",
      "2026-01-02T03:04:05.123456Z TRACE command{command=\"load\"}: t\n",
      "2026-01-02T03:04:05.123456Z  WARN command{command=\"load\"}: w\n",
  };
  EXPECT_EQ(records, expected);
}

TEST_F(Records, TextWithColour) {
  // Colour wraps the timestamp, the level, each span part, each key and each '=' in its own escape
  // sequence followed by a reset. The level's sequence differs between INFO and ERROR.
  install(false, true);
  {
    log::Span span(Level::Info, "tarvex", "command", {{"command", "load"}});
    IPU_INFO("tarvex", "released", {"entry", 7});
  }
  IPU_ERROR("tarvex", "bare");
  std::vector<std::string> expected{
      "\x1b[2m2026-01-02T03:04:05.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
      "\x1b[1mcommand{\x1b[0m\x1b[3mcommand\x1b[0m\x1b[2m=\x1b[0m\"load\"\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m "
      "released \x1b[3mentry\x1b[0m\x1b[2m=\x1b[0m7\n",
      "\x1b[2m2026-01-02T03:04:05.123456Z\x1b[0m \x1b[31mERROR\x1b[0m bare\n",
  };
  EXPECT_EQ(records, expected);
}

// JSON ignores the colour flag. Keys come in the order timestamp, level, fields, span, spans, and
// "message" leads the fields, followed by the event's fields in call order. "span" is the
// innermost open span and "spans" runs from outer to inner; a record outside any span has neither
// key.
TEST_F(Records, JsonKeysInOrder) {
  install(true, true);
  IPU_INFO("tarvex", "outside", {"n", 1});
  {
    log::Span span(Level::Info, "tarvex", "command", {{"command", "load"}});
    IPU_INFO("tarvex", "starting command");
    // The span fields were given as tiles then first but appear as first, tiles, then name, while
    // the event's fields keep call order.
    log::Span inner(Level::Info, "tarvex", "batch", {{"tiles", 64u}, {"first", 0u}});
    IPU_INFO("tarvex", "sent", {"words", log::display("[1, 2]")}, {"count", 2u}, {"ratio", 0.5}, {"ok", false},
             {"text", "x"});
  }
  std::vector<std::string> expected{
      R"({"timestamp":"2026-01-02T03:04:05.123456Z","level":"INFO","fields":{"message":"outside","n":1}})"
      "\n",
      R"({"timestamp":"2026-01-02T03:04:05.123456Z","level":"INFO","fields":{"message":"starting command"},)"
      R"("span":{"command":"load","name":"command"},"spans":[{"command":"load","name":"command"}]})"
      "\n",
      R"({"timestamp":"2026-01-02T03:04:05.123456Z","level":"INFO","fields":{"message":"sent","words":"[1, 2]",)"
      R"("count":2,"ratio":0.5,"ok":false,"text":"x"},"span":{"first":0,"tiles":64,"name":"batch"},)"
      R"("spans":[{"command":"load","name":"command"},{"first":0,"tiles":64,"name":"batch"}]})"
      "\n",
  };
  EXPECT_EQ(records, expected);
}

TEST_F(Records, SpanDisabledByFilterIsNotShown) {
  // The Info span on target tarvex is disabled by this filter, so it adds no prefix even to the
  // enabled ipu_driver event, and the tarvex event is dropped.
  install(false, false, "ipu_driver=debug");
  {
    log::Span span(Level::Info, "tarvex", "command", {{"command", "load"}});
    IPU_INFO("tarvex", "starting command");
    IPU_DEBUG("ipu_driver", "applied");
  }
  EXPECT_EQ(records, std::vector<std::string>{"2026-01-02T03:04:05.123456Z DEBUG applied\n"});
}

// With an empty filter neither the span nor even an ERROR event writes anything.
TEST_F(Records, EmptyFilterWritesNothing) {
  install(false, false, "");
  log::Span span(Level::Info, "tarvex", "command", {{"command", "load"}});
  IPU_ERROR("tarvex", "nothing");
  EXPECT_TRUE(records.empty());
}

// The macros must not evaluate field values for a disabled event, so a value's side effects run
// only when the record is written.
TEST_F(Records, FieldValuesAreBuiltOnlyWhenEnabled) {
  install(false, false, "info");
  int built = 0;
  auto value = [&] {
    ++built;
    return 1;
  };
  IPU_DEBUG("tarvex", "hidden", {"v", value()});
  EXPECT_EQ(built, 0);
  IPU_INFO("tarvex", "shown", {"v", value()});
  EXPECT_EQ(built, 1);
}

// A record stays one line and no control byte reaches the terminal, whether the value is text or
// recorded for display (a path that holds a line feed or an escape sequence); display values keep
// their quotes and backslashes.
TEST_F(Records, ControlCharactersInValuesAreEscaped) {
  install(false, false);
  // The path mixes a line feed, an escape sequence, a multi-byte control, a carriage return, a
  // tab, DEL, a backslash and quotes.
  const std::string path = "out/a\nb\x1b[31mred\xc2\x9b" "2J\r\t\x7f\\\"q\".bin";
  {
    log::Span span(Level::Info, "tarvex", "command", {{"file", log::display(path)}});
    IPU_INFO("tarvex", "wrote", {"path", log::display(path)}, {"name", path});
  }
  const std::string escaped = "out/a\\nb\\u{1b}[31mred\\u{9b}2J\\r\\t\\u{7f}";
  // The display values in the span and in path keep the raw backslash and quotes, while the text
  // value is quoted, with its backslash doubled and its quotes escaped.
  EXPECT_EQ(records, std::vector<std::string>{"2026-01-02T03:04:05.123456Z  INFO command{file=" + escaped +
                                              "\\\"q\".bin}: wrote path=" + escaped + "\\\"q\".bin name=\"" + escaped +
                                              "\\\\\\\"q\\\".bin\"\n"});
}

// A byte that is not part of valid UTF-8 becomes U+FFFD in both forms; JSON escapes DEL and the
// C1 controls as it does the C0 controls.
TEST_F(Records, InvalidUtf8IsReplacedAndControlsEscapedInBothForms) {
  struct Case {
    bool json;
    std::string value;
    std::string shown;
  };
  for (const Case& c : {Case{true, "a\xff", "\"path\":\"a\xef\xbf\xbd\""},
                        Case{false, "a\xff", "path=\"a\xef\xbf\xbd\""},
                        Case{true, "d\x7f\xc2\x9b" "2J\x1b\xc2\xa0", "\"path\":\"d\\u007f\\u009b2J\\u001b\xc2\xa0\""},
                        Case{false, "d\x7f\xc2\x9b" "2J\x1b\xc2\xa0", "path=\"d\\u{7f}\\u{9b}2J\\u{1b}\xc2\xa0\""}}) {
    // Records accumulate across installs, so each case clears them and then expects exactly one.
    records.clear();
    install(c.json, false);
    IPU_INFO("tarvex", "m", {"path", c.value});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find(c.shown), std::string::npos) << records[0];
  }
}

}  // namespace
