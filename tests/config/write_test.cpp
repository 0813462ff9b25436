// Writing the settings: the file's pretty form byte for byte, the compact form of the
// window's status reply, string escaping, and reading back what was written.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/config/config.hpp"
#include "fixtures.hpp"

namespace {

using namespace bridge::config;
using namespace config_test;
using bridge::json::dump_compact;
using bridge::json::parse_marking_repeats;

// Builds the fullest record the file can hold: one printer of each kind (network, path, system), a
// serial fiscal device and full_scale(). The kitchen name has non-ASCII letters and a slash, and
// the bar name has quotes, so escaping shows in the written text.
BridgeConfig everything() {
  return record("ABCD2345", 17811, {"https://pos.example", "http://localhost:3000"},
                {network_printer("receipt", "Front", "printer.local", 9100),
                 path_printer("kitchen", "Kuchnia Ż/1", "/dev/usb/lp0"), system_printer("bar", "Bar \"1\"", "bar_q")},
                fiscal_serial("posnet", "Kasa", "/dev/ttyUSB0", 9600), full_scale());
}

constexpr const char* everything_text = R"({
  "token": "ABCD2345",
  "port": 17811,
  "allowed_origins": [
    "https://pos.example",
    "http://localhost:3000"
  ],
  "printers": [
    {
      "role": "receipt",
      "name": "Front",
      "kind": "network",
      "host": "printer.local",
      "port": 9100
    },
    {
      "role": "kitchen",
      "name": "Kuchnia Ż/1",
      "kind": "path",
      "path": "/dev/usb/lp0"
    },
    {
      "role": "bar",
      "name": "Bar \"1\"",
      "kind": "system",
      "queue": "bar_q"
    }
  ],
  "fiscal": {
    "protocol": "posnet",
    "name": "Kasa",
    "link": "serial",
    "path": "/dev/ttyUSB0",
    "baud": 9600
  },
  "scale": {
    "name": "Counter",
    "protocol": "toledo",
    "request": "\u0005\r",
    "unit": "lb",
    "decimals": 9,
    "stable_count": 0,
    "link": "serial",
    "path": "/dev/ttyS1",
    "baud": 4800,
    "data_bits": 7,
    "parity": "even",
    "stop_bits": 2
  }
})";

// Empty arrays stay on one line as []. Absent fiscal and scale devices are written as null rather
// than left out, so every key is always present.
constexpr const char* empty_text = R"({
  "token": "ABCD2345",
  "port": 17811,
  "allowed_origins": [],
  "printers": [],
  "fiscal": null,
  "scale": null
})";

TEST(WritePretty, FileFormByteForByte) {
  EXPECT_EQ(write_pretty(everything()), everything_text);
  EXPECT_EQ(write_pretty(record()), empty_text);

  // new_() gives a token of its own. Once it is replaced by the fixture's token, nothing else may
  // differ from record(), so any change to the defaults of a fresh config fails here. The
  // generated token is printed on failure.
  auto fresh = BridgeConfig::new_();
  const auto token = fresh.token;
  fresh.token = "ABCD2345";
  EXPECT_EQ(write_pretty(fresh), empty_text) << "fresh code " << token;
}

TEST(WritePretty, ReadsBackToTheSameRecordAndText) {
  // Edge values must survive the round trip: a fiscal device with empty name and host and port 0,
  // a network scale, and a simulator scale at 0 grams.
  for (const auto& config : {everything(), record(), with(fiscal_network("novitus_xml", "", "", 0)),
                             with(scale_with(network("scale.local", 4001))), with(scale_with(simulator(0)))}) {
    const auto text = write_pretty(config);
    const auto back = read_config(text);
    ASSERT_TRUE(back.has_value()) << text << "\n  error: " << back.error();
    EXPECT_EQ(*back, config) << text;
    // Writing the record that was read back must give the same text again, so reading and writing
    // settle on one fixed form.
    EXPECT_EQ(write_pretty(*back), text);
  }
}

TEST(WritePretty, RewritingDropsSkippedKeysAndAddsAbsentMembers) {
  // The unknown keys "theme" and "v" are accepted on reading and dropped on rewrite. The missing
  // fiscal and scale members come back as null, so the result equals empty_text.
  const auto loaded = read_config(
      R"({"theme":"dark","token":"ABCD2345","port":17811,"allowed_origins":[],"printers":[],"v":[1]})");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(write_pretty(*loaded), empty_text);
}

// The kind or link member always follows the members common to every variant and decides which
// members come after it. The largest 32-bit unsigned baud, 4294967295, is written in full with no
// sign or exponent.
TEST(CompactForm, RecordsWithoutWhiteSpaceInDeclarationOrder) {
  struct Case {
    bridge::json::Ordered value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {to_json(network_printer("receipt", "Front", "printer.local", 9100)),
       R"({"role":"receipt","name":"Front","kind":"network","host":"printer.local","port":9100})"},
      {to_json(path_printer("kitchen", "K", "/dev/usb/lp0")),
       R"({"role":"kitchen","name":"K","kind":"path","path":"/dev/usb/lp0"})"},
      {to_json(system_printer("", "", "")), R"({"role":"","name":"","kind":"system","queue":""})"},
      {bridge::fiscal::to_json(fiscal_network("elzab_stx", "E", "fp.local", 6666)),
       R"({"protocol":"elzab_stx","name":"E","link":"network","host":"fp.local","port":6666})"},
      {bridge::fiscal::to_json(fiscal_serial("posnet", "P", "/dev/ttyS0", 4294967295u)),
       R"({"protocol":"posnet","name":"P","link":"serial","path":"/dev/ttyS0","baud":4294967295})"},
      {bridge::scale::to_json(scale_with(simulator(355))),
       R"({"name":"S","protocol":"continuous","request":"","unit":"kg","decimals":3,"stable_count":2,)"
       R"("link":"simulator","grams":355})"},
      {bridge::scale::to_json(scale_with(network("scale.local", 4001))),
       R"({"name":"S","protocol":"continuous","request":"","unit":"kg","decimals":3,"stable_count":2,)"
       R"("link":"network","host":"scale.local","port":4001})"},
      {bridge::scale::to_json(scale_with(serial("/dev/ttyUSB0", 9600, 8, Parity::Odd, 1))),
       R"({"name":"S","protocol":"continuous","request":"","unit":"kg","decimals":3,"stable_count":2,)"
       R"("link":"serial","path":"/dev/ttyUSB0","baud":9600,"data_bits":8,"parity":"odd","stop_bits":1})"},
      {to_json(record()),
       R"({"token":"ABCD2345","port":17811,"allowed_origins":[],"printers":[],"fiscal":null,"scale":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_compact(c.value), c.expected);
}

TEST(CompactForm, EveryNameOfTheScaleEnumerationsReadsBack) {
  // 4 protocols × 4 units × 3 parities gives 48 scales. Each is written compactly, parsed and read
  // back by read_scale, so any enumeration value whose written name fails to read back as itself
  // shows up here.
  for (auto protocol : {Protocol::Cas, Protocol::Toledo, Protocol::Nci, Protocol::Continuous}) {
    for (auto unit : {Unit::Kg, Unit::G, Unit::Lb, Unit::Oz}) {
      for (auto parity : {Parity::None, Parity::Even, Parity::Odd}) {
        auto s = scale_with(serial("/d", 9600, 8, parity, 1));
        s.protocol = protocol;
        s.unit = unit;
        // The dereference relies on the compact text always parsing; only read_scale's result is
        // checked.
        const auto back = bridge::scale::read_scale(*parse_marking_repeats(dump_compact(bridge::scale::to_json(s))));
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, s) << dump_compact(bridge::scale::to_json(s));
      }
    }
  }
}

TEST(CompactForm, StringsUseStandardEscapingOnly) {
  struct Case {
    std::string text;
    std::string written;  // between the quotes
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"/ and //", "/ and //"},
      {"Żółć €", "Żółć €"},
      {"\x05", R"(\u0005)"},
      {"\x01\x1f", R"(\u0001\u001f)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {"\x7f", "\x7f"},
      {std::string("a\0b", 3), R"(a\u0000b)"},
  };
  for (const auto& c : cases) {
    // The text is carried in a system printer's name. The whole record is compared and then read
    // back, so escaping and unescaping are both checked.
    const auto printer = system_printer("r", c.text, "q");
    const auto text = dump_compact(to_json(printer));
    EXPECT_EQ(text, R"({"role":"r","name":")" + c.written + R"(","kind":"system","queue":"q"})");
    EXPECT_EQ(read_printer(*parse_marking_repeats(text)), printer) << text;
  }
}

}  // namespace
