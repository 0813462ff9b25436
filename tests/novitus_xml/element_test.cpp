// Elements as the printer must see them, and the text rules behind them.

#include "bridge/fiscal/novitus_xml/element.hpp"

#include <gtest/gtest.h>

namespace {

using bridge::fiscal::novitus_xml::El;
namespace xml = bridge::fiscal::novitus_xml;

// Elements made with make_short close themselves when they have no text or children, while make
// always writes an open and close pair. Blank-only text under make becomes "&#32;". In attributes
// a double quote becomes two single quotes. Duplicate attributes are kept in order, and text that
// already holds "&amp;" is escaped again.
TEST(Render, FormsAndEscapingByteForByte) {
  struct Case {
    El el;
    const char* xml;
  };
  const Case cases[] = {
      {El::make_short("dle"), "<dle/>"},
      {El::make("report"), "<report></report>"},
      {El::make_short("item").child(El::make_short("discount")), "<item><discount/></item>"},
      {El::make_short("line").with_text("x"), "<line>x</line>"},
      {El::make("line").with_text(" \t\n"), "<line>&#32;</line>"},
      {El::make("line").with_text(""), "<line></line>"},
      {El::make_short("line").with_text("  "), "<line/>"},  // nothing left inside after cleaning
      {El::make("error").attr("action", "get").attr("value", ""), R"(<error action="get" value=""></error>)"},
      {El::make_short("item").attr("name", "Say \"hi\" & 'bye' <now>"),
       R"(<item name="Say ''hi'' &amp; 'bye' &lt;now&gt;"/>)"},
      {El::make("line").with_text("&amp;  tab\there\n"), "<line>&amp;amp; tab here</line>"},
      {El::make("a").attr("x", "1").attr("x", "2").child(El::make("b").with_text("t")),
       R"(<a x="1" x="2"><b>t</b></a>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.el.render(), c.xml);
}

// ASCII controls and the C1 separators count as separators. A no-break space is kept inside the
// text but trimmed from the ends.
TEST(Clean, SeparatorRunsBecomeOneBlankAndTheEndIsTrimmed) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {" \t\r\n ", ""},
      {"two   \nwords", "two words"},
      {"wo\x01rd", "wo rd"},
      {"\n\nlead", "lead"},
      {"c1\xc2\x85 controls\xc2\x9f", "c1 controls"},        // U+0085, U+009F are separators
      {"\xc2\xa0nbsp kept inside\xc2\xa0x", "\xc2\xa0nbsp kept inside\xc2\xa0x"},
      {"trailing nbsp\xc2\xa0", "trailing nbsp"},
      {"\xc2\xa0", ""},
      {"Zażółć gęślą", "Zażółć gęślą"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml::clean(c.in), c.out) << c.in;
}

TEST(Escape, QuotesAndEntities) {
  EXPECT_EQ(xml::escape("a\"b'c"), "a''b'c");
  // An existing entity is not recognised, so its "&" is escaped again.
  EXPECT_EQ(xml::escape("&lt; < >"), "&amp;lt; &lt; &gt;");
}

// Numeric entities accept decimal, x or X hex, and a leading plus. Any entity that is malformed,
// unknown, a surrogate or beyond U+10FFFF stays literal. Decoding runs in one pass, and after a
// bad "&" scanning resumes at the next byte, so a later "&lt;" still decodes.
TEST(DecodeEntities, KnownNamesAndScalarValuesOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"&#x41;&#65;&#X41;&#+65;", "AAAA"},
      {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
      {"&#xD800;", "&#xD800;"},          // surrogate
      {"&#x110000;", "&#x110000;"},      // beyond Unicode
      {"&nbsp;", "&nbsp;"},              // unknown name
      {"&#x;&#;", "&#x;&#;"},            // no digits
      {"&#123456789;", "&#123456789;"},  // ";" 11 bytes on
      {"&#12345678;", "&#12345678;"},    // ten bytes, beyond Unicode
      {"&#x10FFFF;", "\xf4\x8f\xbf\xbf"},
      {"&amp;amp;", "&amp;"},          // decoded once
      {"&&lt;", "&<"},                 // the rest of a bad entity is read again
      {"&abc &lt;", "&abc <"},         // ";" further on belongs to the next entity
      {"a & b", "a & b"},
      {"no entity", "no entity"},
      {"&#xe9;", "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml::decode_entities(c.in), c.out) << c.in;
}

// get returns the first attribute with exactly that name, raw and case-sensitive. is trims that
// first value and compares it without regard to case. An absent attribute never matches, not even
// the empty value.
TEST(Lookup, FirstAttributeDecidesAndIsIgnoresCaseAndBlanks) {
  const El el = El::make("info").attr("state", " Close ").attr("state", "open").attr("n", "");
  EXPECT_EQ(el.get("state"), " Close ");
  EXPECT_EQ(el.get("State"), std::nullopt);
  EXPECT_EQ(el.get("n"), "");
  EXPECT_TRUE(el.is("state", "close"));
  EXPECT_FALSE(el.is("state", "open"));  // only the first counts
  EXPECT_FALSE(el.is("missing", ""));
  EXPECT_TRUE(el.is("n", ""));
}

}  // namespace
