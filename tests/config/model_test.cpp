// The fresh record, the pairing code, the printer chosen for a role and the origin check.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/config/config.hpp"
#include "fixtures.hpp"

namespace {

using namespace bridge::config;
using namespace config_test;

// The 31 characters every pairing code must come from. I, L, O, 0 and 1 are left out, and the last
// check confirms that none of them appears in any code.
constexpr std::string_view alphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

TEST(PairingCode, EightCharactersFromTheAlphabet) {
  std::set<std::string> codes;
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    const auto code = new_pairing_code();
    ASSERT_EQ(code.size(), 8u) << code;
    for (char c : code) {
      ASSERT_NE(alphabet.find(c), std::string_view::npos) << code;
      seen.insert(c);
    }
    // A set keeps one copy of each code, so a size of 2000 at the end means no code was drawn
    // twice.
    codes.insert(code);
  }
  // 16000 draws from 31 characters: every one shows up, and codes do not repeat.
  EXPECT_EQ(seen.size(), alphabet.size());
  EXPECT_EQ(codes.size(), 2000u);
  for (char never : {'I', 'L', 'O', '0', '1'}) EXPECT_FALSE(seen.contains(never)) << never;
}

TEST(FreshRecord, NewCodeDefaultPortNothingElse) {
  // Two fresh records are built to show that the token is drawn anew each time rather than fixed.
  const auto a = BridgeConfig::new_();
  const auto b = BridgeConfig::new_();
  EXPECT_EQ(a.token.size(), 8u);
  EXPECT_NE(a.token, b.token);
  EXPECT_EQ(a.port, 17811);
  EXPECT_TRUE(a.allowed_origins.empty());
  EXPECT_TRUE(a.printers.empty());
  EXPECT_FALSE(a.fiscal.has_value());
  EXPECT_FALSE(a.scale.has_value());
}

TEST(PrinterFor, ExactRoleFirstThenTheFirstReceiptPrinter) {
  const std::vector<PrinterConfig> kitchen_twice_and_receipts = {
      path_printer("kitchen", "K1", "/k1"), path_printer("receipt", "R1", "/r1"),
      path_printer("kitchen", "K2", "/k2"), path_printer("receipt", "R2", "/r2")};
  const std::vector<PrinterConfig> no_receipt = {path_printer("kitchen", "K1", "/k1"),
                                                 path_printer("Receipt", "R-capital", "/rc")};
  const std::vector<PrinterConfig> empty_role = {path_printer("receipt", "R1", "/r1"), path_printer("", "E", "/e")};

  struct Case {
    const std::vector<PrinterConfig>* printers;
    std::string role;
    std::optional<std::string> chosen;  // printer name
  };
  // An exact, case-sensitive role match wins, and the first in list order is taken (K1 over K2).
  // With none, the first printer whose role is exactly receipt is used, and with neither the
  // result is null. So a capital Receipt answers only when asked for by that exact role, and an
  // empty role matches only a printer with an empty role.
  const std::vector<Case> cases = {
      {&kitchen_twice_and_receipts, "kitchen", "K1"},
      {&kitchen_twice_and_receipts, "receipt", "R1"},
      {&kitchen_twice_and_receipts, "bar", "R1"},
      {&kitchen_twice_and_receipts, "Receipt", "R1"},
      {&kitchen_twice_and_receipts, "KITCHEN", "R1"},
      {&kitchen_twice_and_receipts, "", "R1"},
      {&no_receipt, "bar", std::nullopt},
      {&no_receipt, "receipt", std::nullopt},
      {&no_receipt, "Receipt", "R-capital"},
      {&empty_role, "", "E"},
      {&empty_role, "bar", "R1"},
  };
  for (const auto& c : cases) {
    // Token and port play no part in the choice, so any values do.
    const auto config = record("T", 1, {}, *c.printers);
    const auto* p = config.printer_for(c.role);
    EXPECT_EQ(p ? std::optional(p->name) : std::nullopt, c.chosen) << "role '" << c.role << "'";
  }
  // With no printers at all, nothing is chosen.
  EXPECT_EQ(record().printer_for("receipt"), nullptr);
}

TEST(OriginAllowed, ListEntriesMatchOnceTrailingSlashesAreGone) {
  struct Case {
    std::vector<std::string> allowed;
    std::optional<std::string> origin;
    bool admitted;
  };
  // An empty list admits every origin, even none. Otherwise a missing origin is refused, and the
  // rest must equal an entry byte for byte once all trailing slashes are cut from both. So "/"
  // matches "", while a different case, scheme, explicit port or longer host fails.
  const std::vector<Case> cases = {
      {{}, std::nullopt, true},
      {{}, "https://anything.example", true},
      {{"https://pos.example"}, std::nullopt, false},
      {{"https://pos.example"}, "https://pos.example", true},
      {{"https://pos.example/"}, "https://pos.example", true},
      {{"https://pos.example"}, "https://pos.example/", true},
      {{"https://pos.example//"}, "https://pos.example///", true},
      {{"https://pos.example"}, "https://POS.example", false},
      {{"https://pos.example"}, "http://pos.example", false},
      {{"https://pos.example"}, "https://pos.example:443", false},
      {{"https://pos.example"}, "https://pos.example.evil", false},
      {{"https://pos.example"}, "", false},
      {{"https://a.example", "https://pos.example/"}, "https://pos.example", true},
      {{"/"}, "", true},
      {{""}, "/", true},
      {{"null"}, "null", true},
  };
  for (const auto& c : cases) {
    const auto config = record("T", 1, c.allowed);
    // The view points into the case's string, which outlives the call.
    const auto origin = c.origin ? std::optional<std::string_view>(*c.origin) : std::nullopt;
    EXPECT_EQ(config.origin_allowed(origin), c.admitted)
        << (c.origin ? *c.origin : "(no origin)") << " against " << c.allowed.size() << " entries";
  }
}

}  // namespace
