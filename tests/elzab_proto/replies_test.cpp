// Status bits of both reply layouts, rates, counters and the code page as the printer
// sends them; arbitrary reply bytes are read without harm (also run under the sanitizers).

#include "bridge/fiscal/elzab_proto/replies.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using namespace bridge::fiscal;
using elzab_proto::StatusFlags;
using elzab_proto::StatusLayout;

stx::Reply reply(std::string_view payload) {
  return stx::Reply::parse(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

// "0", then one S field per key with its value.
stx::Reply status(std::initializer_list<std::pair<std::string, std::string>> entries) {
  // Each entry becomes one S field with key A and value B, after a leading "0" status.
  std::string p = "0";
  for (const auto& [k, v] : entries) p += "\x1dS" "A" + k + "\x1e" "B" + v;
  return reply(p);
}

// Gives a 128-bit mask with only `bit` set; it is used to build the wide-layout values.
unsigned __int128 one(unsigned bit) { return static_cast<unsigned __int128>(1) << bit; }

// The parser accepts both letter cases and one leading '+'. 32 digits fit, so 33 digits fail. An
// empty string, a lone sign, a non-hex digit, a leading blank, '-' and "0x" are all rejected.
TEST(ElzabReplies, Hex128) {
  EXPECT_EQ(elzab_proto::parse_hex128("ff"), 255u);
  EXPECT_EQ(elzab_proto::parse_hex128("+1A"), 26u);
  EXPECT_EQ(elzab_proto::parse_hex128(std::string(32, 'F')), ~static_cast<unsigned __int128>(0));
  EXPECT_EQ(elzab_proto::parse_hex128("8" + std::string(31, '0')), one(127));
  for (const std::string& bad : std::vector<std::string>{"", "+", "1G", " 1", "-1", "1" + std::string(32, '0'), "0x10"}) {
    EXPECT_FALSE(elzab_proto::parse_hex128(bad).has_value()) << bad;
  }
}

// Key 4 "100" is bit 8, receipt_open; "900" adds bit 11, last_cancelled. Key 2 bit 1 is paper_out,
// and key 3 "80000" (bit 19) is daily_report_due. "FF", "FD" and "7FFFF" stop just short of those
// bits. " 0900 " is trimmed before parsing. Unreadable values set nothing.
TEST(ElzabReplies, ShortLayoutBits) {
  struct Case {
    std::initializer_list<std::pair<std::string, std::string>> entries;
    StatusFlags flags;
  };
  const Case cases[] = {
      {{{"4", "100"}}, {.receipt_open = true}},
      {{{"4", "FF"}}, {}},
      {{{"4", "900"}}, {.receipt_open = true, .last_cancelled = true}},
      {{{"4", " 0900 "}}, {.receipt_open = true, .last_cancelled = true}},
      {{{"2", "2"}}, {.paper_out = true}},
      {{{"2", "FD"}, {"3", "7FFFF"}}, {}},
      {{{"3", "80000"}}, {.daily_report_due = true}},
      {{{"4", "100"}, {"4", "0"}}, {}},  // the later entry wins
      {{{"4", "xyz"}, {"2", ""}}, {}},
      {{{"2", "2"}, {"3", "80000"}, {"4", "900"}},
       {.receipt_open = true, .last_cancelled = true, .daily_report_due = true, .paper_out = true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(elzab_proto::status_flags(status(c.entries), StatusLayout::Short), c.flags);
  }
}

TEST(ElzabReplies, WideLayoutBits) {
  // This writes lowercase hex with no leading zeros, and "0" for zero.
  const auto hex = [](unsigned __int128 v) {
    std::string s;
    do {
      s.insert(s.begin(), "0123456789abcdef"[static_cast<unsigned>(v & 15)]);
      v >>= 4;
    } while (v);
    return s;
  };
  struct Case {
    std::string key2, key3;
    StatusFlags flags;
  };
  // Key 2 carries bit 68 as receipt_open, 71 as last_cancelled and 115 as daily_report_due; key 3
  // bit 1 is paper_out. Seventeen F's are 68 bits, bits 0 to 67, which falls short of bit 68.
  const Case cases[] = {
      {hex(one(68)), "0", {.receipt_open = true}},
      {hex(one(71)), "0", {.last_cancelled = true}},
      {hex(one(115)), "0", {.daily_report_due = true}},
      {"0", "2", {.paper_out = true}},
      {std::string(17, 'F'), "0", {}},  // too short to reach bit 68
      {hex(~one(68) & ~one(71) & ~one(115)), "FD", {}},
      {hex(one(68) | one(71) | one(115)), "2",
       {.receipt_open = true, .last_cancelled = true, .daily_report_due = true, .paper_out = true}},
      {"1" + std::string(32, '0'), "0", {}},  // beyond 128 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(elzab_proto::status_flags(status({{"2", c.key2}, {"3", c.key3}}), StatusLayout::Wide), c.flags)
        << c.key2;
  }
  // The same bits read in the other layout mean nothing.
  EXPECT_EQ(elzab_proto::status_flags(status({{"4", "900"}}), StatusLayout::Wide), StatusFlags{});
}

TEST(ElzabReplies, RatesCountersAndCodePage) {
  // Fields A to G fill slots 0 to 6, with blanks trimmed. A later B replaces the earlier one, and
  // an unknown Z is ignored.
  const auto r = reply("0\x1d" "AA 23,00 \x1e" "B8,00\x1e" "Gx\x1e" "Z1\x1e" "B5,00");
  EXPECT_EQ(elzab_proto::rates(r), (std::array<std::string, 7>{"23,00", "5,00", "", "", "", "", "x"}));
  EXPECT_EQ(elzab_proto::rates(reply("0")), (std::array<std::string, 7>{}));

  // Blanks and a '+' are accepted. Beyond uint32, no digits, a non-digit, another letter, and an
  // error reply all give no value.
  EXPECT_EQ(elzab_proto::counter(reply("0\x1dJ 42 "), 'J'), 42u);
  EXPECT_EQ(elzab_proto::counter(reply("0\x1dJ+7"), 'J'), 7u);
  for (std::string_view bad : {"0\x1dJ4294967296", "0\x1dJ", "0\x1dJ4a", "0\x1dK1", "412"}) {
    EXPECT_FALSE(elzab_proto::counter(reply(bad), 'J').has_value()) << bad;
  }

  struct Case {
    std::string_view payload;
    stx::CodePage page;
  };
  // The name is matched ignoring case and blanks. An unknown name, a missing value or an error
  // reply falls back to Cp1250.
  const Case pages[] = {
      {"0\x1dwACP852", stx::CodePage::Cp852},
      {"0\x1dwA mazovia ", stx::CodePage::Mazovia},
      {"0\x1dwAUTF8", stx::CodePage::Cp1250},
      {"0\x1dw", stx::CodePage::Cp1250},
      {"17\x1dwACP852", stx::CodePage::Cp1250},  // an error code leaves no fields
  };
  for (const auto& c : pages) EXPECT_EQ(elzab_proto::code_page(reply(c.payload)), c.page) << c.payload;
}

// The fixed seed makes every run the same. Two bytes in three come from kFavoured, so separators,
// keys and hex digits are common. Each input starts with '0', so it parses as a success and its
// fields get read.
TEST(ElzabReplies, ArbitraryRepliesAreReadWithoutHarm) {
  std::mt19937 rng(1709);
  static constexpr std::uint8_t kFavoured[] = {0x1D, 0x1E, 0x1F, 'S', 'A', 'B', 'J', 'w', '0', '2', '3',
                                               '4',  'F',  'f',  '+', ' ', 0xC3, 0x93, 0xFF};
  for (int i = 0; i < 20000; ++i) {
    std::vector<std::uint8_t> input{'0'};
    const int n = std::uniform_int_distribution<int>(0, 80)(rng);
    for (int k = 0; k < n; ++k) {
      input.push_back(std::uniform_int_distribution<int>(0, 2)(rng)
                          ? kFavoured[std::uniform_int_distribution<std::size_t>(0, std::size(kFavoured) - 1)(rng)]
                          : static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(rng)));
    }
    const auto r = stx::Reply::parse(input);
    (void)elzab_proto::status_flags(r, StatusLayout::Short);
    (void)elzab_proto::status_flags(r, StatusLayout::Wide);
    (void)elzab_proto::code_page(r);
    (void)elzab_proto::counter(r, 'J');
    // The only value checked is that each rate stays within three bytes per input byte.
    for (const auto& rate : elzab_proto::rates(r)) EXPECT_LE(rate.size(), 3 * input.size());
  }
}

}  // namespace
