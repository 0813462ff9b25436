// Reading the settings document: what is refused, and what loads as which record.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bridge/config/config.hpp"
#include "fixtures.hpp"

namespace {

using namespace bridge::config;
using namespace config_test;

// A settings document with the given printers list and extra top-level members.
std::string doc(const std::string& printers = "[]", const std::string& more = "") {
  // Writes the four required members in declaration order, with the token and port that record()
  // uses. printers is pasted in raw, and more must begin with a comma because it follows printers
  // directly.
  return R"({"token":"ABCD2345","port":17811,"allowed_origins":[],"printers":)" + printers + more + "}";
}
// The single entry lands at index 0, so failures inside it carry the place `printers[0]`.
std::string with_printer(const std::string& printer) { return doc("[" + printer + "]"); }
// Both put their record after printers as an optional top-level member; its failures carry the
// place `fiscal` or `scale`.
std::string with_fiscal(const std::string& fiscal) { return doc("[]", R"(,"fiscal":)" + fiscal); }
std::string with_scale(const std::string& scale) { return doc("[]", R"(,"scale":)" + scale); }

struct Refused {
  std::string text;
  std::string because;  // a part of the reader's message that names the reason
};

// Each case pairs a document with text its error must contain. At the document level, these all
// fail: a leading byte order mark, any text after the closing brace, an empty text, bytes that are
// not UTF-8, a top-level value other than an object, and a repeated top-level key.
TEST(ReadConfig, RefusesDocumentsThatBreakAReadingRule) {
  // Required members are named in declaration order whatever order the keys are written in, so a
  // document with only printers and allowed_origins reports token. Types are strict: token refuses
  // null and numbers. port refuses anything but a plain integer from 0 to 65535, with 17811.0 and
  // 1e3 refused too. allowed_origins and printers must be arrays, and a bad element is placed by
  // its index, as allowed_origins[1].
  const std::vector<Refused> cases = {
      // The document as a whole.
      {"\xEF\xBB\xBF" + doc(), "byte order mark"},
      {doc() + " {}", ""},
      {doc() + "\n,", ""},
      {"[]", "expected an object"},
      {"null", "expected an object"},
      {"", ""},
      {R"({"token":"A\xFF","port":1,"allowed_origins":[],"printers":[]})", ""},  // not UTF-8
      {R"({"token":"A","token":"B","port":1,"allowed_origins":[],"printers":[]})", "duplicate field `token`"},
      // Required members, named in declaration order.
      {R"({"port":1,"allowed_origins":[],"printers":[]})", "missing field `token`"},
      {R"({"token":"A","allowed_origins":[],"printers":[]})", "missing field `port`"},
      {R"({"token":"A","port":1})", "missing field `allowed_origins`"},
      {R"({"token":"A","port":1,"allowed_origins":[]})", "missing field `printers`"},
      {R"({"printers":[],"allowed_origins":[]})", "missing field `token`"},
      // Strict types.
      {R"({"token":null,"port":1,"allowed_origins":[],"printers":[]})", "`token`"},
      {R"({"token":7,"port":1,"allowed_origins":[],"printers":[]})", "`token`"},
      {R"({"token":"A","port":65536,"allowed_origins":[],"printers":[]})", "`port`"},
      {R"({"token":"A","port":-1,"allowed_origins":[],"printers":[]})", "`port`"},
      {R"({"token":"A","port":17811.5,"allowed_origins":[],"printers":[]})", "`port`"},
      {R"({"token":"A","port":17811.0,"allowed_origins":[],"printers":[]})", "`port`"},
      {R"({"token":"A","port":1e3,"allowed_origins":[],"printers":[]})", "`port`"},
      {R"({"token":"A","port":"17811","allowed_origins":[],"printers":[]})", "`port`"},
      {R"({"token":"A","port":null,"allowed_origins":[],"printers":[]})", "`port`"},
      {R"({"token":"A","port":1,"allowed_origins":null,"printers":[]})", "`allowed_origins`"},
      {R"({"token":"A","port":1,"allowed_origins":"*","printers":[]})", "`allowed_origins`"},
      {R"({"token":"A","port":1,"allowed_origins":["a",null],"printers":[]})", "allowed_origins[1]"},
      {R"({"token":"A","port":1,"allowed_origins":[],"printers":null})", "`printers`"},
      {R"({"token":"A","port":1,"allowed_origins":[],"printers":{}})", "`printers`"},
      // Printer entries.
      {with_printer(R"("receipt")"), "expected an object"},
      {with_printer(R"({"role":"receipt","name":"R","kind":"Network","host":"h","port":9100})"),
       "unknown variant `Network`, expected one of `network`, `path`, `system`"},
      {with_printer(R"({"role":"receipt","name":"R","kind":"usb","path":"/dev/usb/lp0"})"), "unknown variant `usb`"},
      {with_printer(R"({"role":"receipt","name":"R","kind":null,"path":"/dev/usb/lp0"})"), "`kind`"},
      {with_printer(R"({"role":"receipt","name":"R","path":"/dev/usb/lp0"})"), "missing field `kind`"},
      {with_printer(R"({"role":"receipt","name":"R","kind":"path"})"), "missing field `path`"},
      {with_printer(R"({"role":"receipt","name":"R","kind":"system"})"), "missing field `queue`"},
      {with_printer(R"({"role":"receipt","name":"R","kind":"network","port":9100})"), "missing field `host`"},
      {with_printer(R"({"role":"receipt","name":"R","kind":"network","host":"h"})"), "missing field `port`"},
      {with_printer(R"({"role":"receipt","name":"R","kind":"network"})"), "missing field `host`"},
      {with_printer(R"({"name":"R","kind":"path"})"), "missing field `role`"},
      {with_printer(R"({"role":null,"name":"R","kind":"path","path":"/p"})"), "`role`"},
      {with_printer(R"({"role":"r","name":"R","kind":"network","host":"h","port":65536})"), "`port`"},
      {with_printer(R"({"role":"r","name":"R","kind":"network","host":"h","port":-1})"), "`port`"},
      {with_printer(R"({"role":"r","name":"R","kind":"network","host":"h","port":9100.5})"), "`port`"},
      {with_printer(R"({"role":"r","name":"R","kind":"network","host":"h","port":"9100"})"), "`port`"},
      {with_printer(R"({"role":"r","name":"R","kind":"path","path":"/p","path":"/q"})"), "duplicate field `path`"},
      {doc(R"([{"role":"r","name":"A","kind":"path","path":"/p"},{"role":"r","name":"B","kind":"path"}])"),
       "printers[1]"},
      // The fiscal printer.
      {with_fiscal(R"("posnet")"), "expected an object"},
      {with_fiscal(R"({"protocol":"posnet","name":"F","link":"Serial","path":"/dev/ttyS0","baud":9600})"),
       "unknown variant `Serial`, expected one of `network`, `serial`"},
      {with_fiscal(R"({"protocol":"posnet","name":"F","link":"usb","path":"/dev/ttyS0","baud":9600})"),
       "unknown variant `usb`"},
      {with_fiscal(R"({"protocol":"posnet","name":"F","path":"/dev/ttyS0","baud":9600})"), "missing field `link`"},
      {with_fiscal(R"({"protocol":"posnet","name":"F","link":"serial","path":"/dev/ttyS0"})"), "missing field `baud`"},
      {with_fiscal(R"({"protocol":"posnet","name":"F","link":"serial"})"), "missing field `path`"},
      {with_fiscal(R"({"name":"F","link":"serial","path":"/dev/ttyS0","baud":9600})"), "missing field `protocol`"},
      {with_fiscal(R"({"protocol":"posnet","link":"network","host":"h","port":6666})"), "missing field `name`"},
      {with_fiscal(R"({"protocol":"posnet","name":"F","link":"network","host":"h","port":70000})"), "`port`"},
      {with_fiscal(R"({"protocol":"posnet","name":"F","link":"serial","path":"/d","baud":-1})"), "`baud`"},
      {with_fiscal(R"({"protocol":"posnet","name":"F","link":"serial","path":"/d","baud":4294967296})"), "`baud`"},
      {with_fiscal(R"({"protocol":"posnet","name":"F","link":"serial","path":"/d","baud":"9600"})"), "`baud`"},
      {with_fiscal(R"({"protocol":null,"name":"F","link":"serial","path":"/d","baud":9600})"), "`protocol`"},
      // The scale.
      {with_scale(R"({"name":"S"})"), "missing field `link`"},
      {with_scale(R"({"link":"simulator","grams":1})"), "missing field `name`"},
      {with_scale(R"({"name":"S","link":"serial","path":"/dev/ttyUSB0"})"), "missing field `baud`"},
      {with_scale(R"({"name":"S","link":"serial"})"), "missing field `path`"},
      {with_scale(R"({"name":"S","link":"network","port":1})"), "missing field `host`"},
      {with_scale(R"({"name":"S","link":"network"})"), "missing field `host`"},
      {with_fiscal(R"({"protocol":"posnet","name":"F","link":"network"})"), "missing field `host`"},
      {with_scale(R"({"name":"S","link":"simulator"})"), "missing field `grams`"},
      {with_scale(R"({"name":"S","link":"Serial","path":"/d","baud":9600})"), "unknown variant `Serial`"},
      {with_scale(R"({"name":"S","protocol":"CAS","link":"simulator","grams":1})"),
       "unknown variant `CAS`, expected one of `cas`, `toledo`, `nci`, `continuous`"},
      {with_scale(R"({"name":"S","unit":"KG","link":"simulator","grams":1})"),
       "unknown variant `KG`, expected one of `kg`, `g`, `lb`, `oz`"},
      {with_scale(R"({"name":"S","link":"serial","path":"/d","baud":9600,"parity":"Even"})"),
       "unknown variant `Even`, expected one of `none`, `even`, `odd`"},
      {with_scale(R"({"name":"S","decimals":256,"link":"simulator","grams":1})"), "`decimals`"},
      {with_scale(R"({"name":"S","decimals":-1,"link":"simulator","grams":1})"), "`decimals`"},
      {with_scale(R"({"name":"S","decimals":3.0,"link":"simulator","grams":1})"), "`decimals`"},
      {with_scale(R"({"name":"S","decimals":"3","link":"simulator","grams":1})"), "`decimals`"},
      {with_scale(R"({"name":"S","stable_count":256,"link":"simulator","grams":1})"), "`stable_count`"},
      {with_scale(R"({"name":"S","link":"simulator","grams":-1})"), "`grams`"},
      {with_scale(R"({"name":"S","link":"simulator","grams":4294967296})"), "`grams`"},
      {with_scale(R"({"name":"S","link":"serial","path":"/d","baud":9600,"data_bits":256})"), "`data_bits`"},
      // Null is refused for every scale key, the defaulted ones included.
      {with_scale(R"({"name":null,"link":"simulator","grams":1})"), "`name`"},
      {with_scale(R"({"name":"S","protocol":null,"link":"simulator","grams":1})"), "`protocol`"},
      {with_scale(R"({"name":"S","request":null,"link":"simulator","grams":1})"), "`request`"},
      {with_scale(R"({"name":"S","unit":null,"link":"simulator","grams":1})"), "`unit`"},
      {with_scale(R"({"name":"S","decimals":null,"link":"simulator","grams":1})"), "`decimals`"},
      {with_scale(R"({"name":"S","stable_count":null,"link":"simulator","grams":1})"), "`stable_count`"},
      {with_scale(R"({"name":"S","link":null,"grams":1})"), "`link`"},
      {with_scale(R"({"name":"S","link":"serial","path":"/d","baud":9600,"data_bits":null})"), "`data_bits`"},
      {with_scale(R"({"name":"S","link":"serial","path":"/d","baud":9600,"parity":null})"), "`parity`"},
      {with_scale(R"({"name":"S","link":"serial","path":"/d","baud":9600,"stop_bits":null})"), "`stop_bits`"},
      {with_scale(R"({"name":"S","link":"simulator","grams":null})"), "`grams`"},
      {with_scale(R"({"name":"S","link":"simulator","grams":1,"grams":2})"), "duplicate field `grams`"},
  };
  // Kind, link, protocol, unit and parity names match only in lower case, so Network, Serial, CAS,
  // KG and Even fail with the accepted names listed. A missing kind or link is reported before the
  // fields it would need, and a fault in the second of two printers is placed at printers[1].
  for (const auto& c : cases) {
    // decimals, stable_count and data_bits refuse 256, and decimals also refuses -1, 3.0 and "3".
    // grams and baud refuse -1 and 4294967296, and a fiscal network port of 70000 is refused.
    const auto result = read_config(c.text);
    // ASSERT first, so error() is only asked of a failed read.
    ASSERT_FALSE(result.has_value()) << c.text;
    // An empty reason is found at position 0 of any message, so those cases check only that
    // reading fails.
    EXPECT_NE(result.error().find(c.because), std::string::npos)
        << c.text << "\n  error: " << result.error() << "\n  wanted: " << c.because;
  }
}

// A printer, the fiscal printer and the scale read their address alike: the same
// message, whole, for the same fault, only the place after it differs.
TEST(ReadConfig, AddressFaultsReadTheSameInEveryRecord) {
  // Each row holds address members written after the kind or link, plus the exact message the
  // fault must give. host is read before port, so with neither present host is named, and the port
  // messages spell out the range 0 to 65535.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "missing field `host`"},
      {R"(,"port":9100)", "missing field `host`"},
      {R"(,"host":"h")", "missing field `port`"},
      {R"(,"host":null,"port":1)", "invalid type for `host`: null, expected a string"},
      {R"(,"host":"h","port":65536)",
       "invalid value for `port`: integer `65536`, expected an integer from 0 to 65535"},
      {R"(,"host":"h","port":-1)", "invalid value for `port`: integer `-1`, expected an integer from 0 to 65535"},
      {R"(,"host":"h","port":"9100")",
       R"(invalid type for `port`: string "9100", expected an integer from 0 to 65535)"},
  };
  // Each row is tried in all three records below, so the three readers must word an address fault
  // alike.
  for (const auto& [fields, message] : cases) {
    // An entry in the printers array is placed by its index, while the fiscal printer and the
    // scale are placed by their member name.
    const std::vector<std::pair<std::string, std::string>> records = {
        {with_printer(R"({"role":"r","name":"R","kind":"network")" + fields + "}"), " in `printers[0]`"},
        {with_fiscal(R"({"protocol":"posnet","name":"F","link":"network")" + fields + "}"), " in `fiscal`"},
        {with_scale(R"({"name":"S","link":"network")" + fields + "}"), " in `scale`"},
    };
    for (const auto& [text, place] : records) {
      // read_config gets the full document each time; only the member holding the address changes.
      const auto result = read_config(text);
      ASSERT_FALSE(result.has_value()) << text;
      // Compared whole: nothing may follow the place.
      EXPECT_EQ(result.error(), message + place) << text;
    }
  }
}

// Pairs a document with the record read_config must return, compared with BridgeConfig's equality.
struct Accepted {
  std::string text;
  BridgeConfig expected;
};

// Some values load unchecked. Any fiscal protocol text loads, such as epson or elzab_stx, and a
// serial baud may be 0 for a scale or 4294967295 for a fiscal printer. Fields of another kind or
// link are skipped unread even when ill-typed, like a network printer's path of 5 or a network
// scale's parity of bad.
TEST(ReadConfig, LoadsEveryAcceptedShape) {
  // Surrounding white space is allowed, and a null fiscal or scale reads as absent. Token and port
  // are kept as written even at their ends, including an empty token and ports 0 and 65535.
  // Origins keep their trailing slashes and non-ASCII text, because only origin_allowed strips the
  // slashes.
  const std::vector<Accepted> cases = {
      // Only the required members: no fiscal printer, no scale.
      {doc(), record()},
      {" \t\r\n" + doc() + "\r\n\t ", record()},
      {doc("[]", R"(,"fiscal":null,"scale":null)"), record()},
      {R"({"printers":[],"allowed_origins":[],"port":65535,"token":""})", record("", 65535)},
      {R"({"token":"ABCD2345","port":0,"allowed_origins":["https://pos.example/","é/"],"printers":[]})",
       record("ABCD2345", 0, {"https://pos.example/", "é/"})},
      // Unknown keys at every level are skipped, whatever their value.
      {R"({"version":2,"token":"ABCD2345","port":17811,"allowed_origins":[],"printers":[)"
       R"({"role":"bar","name":"B","kind":"system","queue":"bar_q","copies":{"n":[1,2]}}],)"
       R"("fiscal":{"protocol":"posnet","name":"F","link":"network","host":"fp","port":6666,"extra":null},)"
       R"("scale":{"name":"S","link":"simulator","grams":355,"beep":true},"theme":null})",
       record("ABCD2345", 17811, {}, {system_printer("bar", "B", "bar_q")},
              fiscal_network("posnet", "F", "fp", 6666), scale_with(simulator(355)))},
      // ... also when an unknown key is written twice, at any level: no one reads it.
      {R"({"version":2,"version":{"v":1,"v":2},"token":"ABCD2345","port":17811,"allowed_origins":[],"printers":[)"
       R"({"role":"bar","name":"B","kind":"system","queue":"bar_q","copies":1,"copies":2}],)"
       R"("fiscal":{"protocol":"posnet","name":"F","link":"network","host":"fp","port":6666,"x":1,"x":1},)"
       R"("scale":{"name":"S","link":"simulator","grams":355,"beep":true,"beep":false}})",
       record("ABCD2345", 17811, {}, {system_printer("bar", "B", "bar_q")},
              fiscal_network("posnet", "F", "fp", 6666), scale_with(simulator(355)))},
      // A network printer carrying the other kinds' fields, even ill-typed ones.
      {with_printer(R"({"path":5,"queue":null,"kind":"network","port":9100,"host":"printer.local",)"
                    R"("name":"Front","role":"receipt"})"),
       record("ABCD2345", 17811, {}, {network_printer("receipt", "Front", "printer.local", 9100)})},
      {with_printer(R"({"role":"kitchen","name":"K","kind":"path","path":"/dev/usb/lp0","port":"x"})"),
       record("ABCD2345", 17811, {}, {path_printer("kitchen", "K", "/dev/usb/lp0")})},
      // Fiscal printers: link before or after its fields, other link's fields skipped,
      // values that only fail when used later still load.
      {with_fiscal(R"({"link":"network","host":"fp","port":6666,"protocol":"posnet","name":"F","baud":"x"})"),
       with(fiscal_network("posnet", "F", "fp", 6666))},
      {with_fiscal(R"({"protocol":"epson","name":"","baud":4800,"path":"/dev/ttyS0","link":"serial","port":-5})"),
       with(fiscal_serial("epson", "", "/dev/ttyS0", 4800))},
      {with_fiscal(R"({"protocol":"elzab_stx","name":"E","link":"serial","path":"/d","baud":4294967295})"),
       with(fiscal_serial("elzab_stx", "E", "/d", 4294967295u))},
      // Scales: defaults for absent keys, link anywhere, other links' fields skipped.
      {with_scale(R"({"name":"S","link":"simulator","grams":355})"), with(scale_with(simulator(355)))},
      {with_scale(R"({"baud":9600,"path":"/dev/ttyUSB0","link":"serial","name":"S"})"),
       with(scale_with(serial("/dev/ttyUSB0", 9600)))},
      {with_scale(R"({"name":"S","link":"network","host":"scale.local","port":4001,)"
                  R"("path":"/dev/ttyS0","baud":"fast","grams":-1,"parity":"bad"})"),
       with(scale_with(network("scale.local", 4001)))},
      {with_scale(R"({"name":"Counter","protocol":"toledo","request":"\u0005\r","unit":"lb","decimals":9,)"
                  R"("stable_count":0,"link":"serial","path":"/dev/ttyS1","baud":4800,"data_bits":7,)"
                  R"("parity":"even","stop_bits":2})"),
       with(full_scale())},
      {with_scale(R"({"name":"S","protocol":"nci","unit":"oz","decimals":255,"stable_count":255,)"
                  R"("link":"serial","path":"/d","baud":0,"data_bits":0,"parity":"odd","stop_bits":255})"),
       with([] {
         // No builder takes protocol or unit, so this case sets them by hand. It holds every
         // byte-sized member at 255, along with a baud and data_bits of 0.
         auto s = scale_with(serial("/d", 0, 0, Parity::Odd, 255));
         s.protocol = Protocol::Nci;
         s.unit = Unit::Oz;
         s.decimals = 255;
         s.stable_count = 255;
         return s;
       }())},
  };
  for (const auto& c : cases) {
    const auto result = read_config(c.text);
    // ASSERT first, so *result is taken only from a successful read; the message shows why a read
    // failed.
    ASSERT_TRUE(result.has_value()) << c.text << "\n  error: " << result.error();
    EXPECT_EQ(*result, c.expected) << c.text;
  }
}

// The window hands over already parsed values; the same reader and rules apply.
TEST(ReadRecords, ParsedValuesFollowTheFileRules) {
  using bridge::json::parse_marking_repeats;
  // Each parse here succeeds, so the value is dereferenced directly and only the record reader's
  // result is checked.
  EXPECT_EQ(read_printer(*parse_marking_repeats(R"({"role":"bar","name":"B","kind":"path","path":"/p"})")),
            path_printer("bar", "B", "/p"));
  // A capitalised kind fails here just as in a settings document; EXPECT_FALSE checks that the
  // result holds no record.
  EXPECT_FALSE(read_printer(*parse_marking_repeats(R"({"role":"bar","name":"B","kind":"Path","path":"/p"})")));
  // A null is refused where an object is expected.
  EXPECT_FALSE(read_printer(*parse_marking_repeats("null")));

  // Port 0 is accepted for a fiscal printer, as it is for the top-level port.
  EXPECT_EQ(bridge::fiscal::read_fiscal(
                *parse_marking_repeats(R"({"protocol":"novitus_xml","name":"N","link":"network","host":"h","port":0})")),
            fiscal_network("novitus_xml", "N", "h", 0));
  EXPECT_FALSE(bridge::fiscal::read_fiscal(*parse_marking_repeats("null")));

  // 0 grams is accepted, the floor of the range that refuses -1.
  const auto scale = bridge::scale::read_scale(*parse_marking_repeats(R"({"name":"S","link":"simulator","grams":0})"));
  ASSERT_TRUE(scale.has_value());
  EXPECT_EQ(*scale, scale_with(simulator(0)));
  // Read on its own, the scale's message has no place after it; read_config adds " in `scale`"
  // when the scale sits in a document.
  EXPECT_EQ(bridge::scale::read_scale(*parse_marking_repeats(R"({"name":"S"})")).error(), "missing field `link`");
  // An array where a scale object is expected is refused.
  EXPECT_FALSE(bridge::scale::read_scale(*parse_marking_repeats("[]")));
}

}  // namespace
