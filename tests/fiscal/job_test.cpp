/*
 * Checks Job::deserialize on JSON parsed with parse_marking_repeats. It covers the defaults a bare
 * status job gets, how a full receipt job maps onto Job, Receipt, Line and Payment, and a table
 * that changes or removes one value of a valid receipt job at a time and expects the whole job to
 * be accepted or refused. Further cases cover non-object records, each required line key, ignored
 * unknown keys, and null versus absent receipt and order id.
 */
#include "bridge/fiscal/job.hpp"

#include <gtest/gtest.h>

#include <string>

using bridge::fiscal::Job;
using bridge::fiscal::Line;
using bridge::fiscal::Payment;
using bridge::fiscal::Receipt;

namespace {

// A parse failure is reported with the offending text before deserializing.
std::expected<Job, std::string> read(const std::string& text) {
  auto value = bridge::json::parse_marking_repeats(text);
  EXPECT_TRUE(value.has_value()) << text;
  return Job::deserialize(*value);
}

// A valid receipt job to change one value in.
bridge::json::Value receipt_job() {
  return *bridge::json::parse_marking_repeats(R"({"action":"receipt","receipt":{
      "lines":[{"name":"Kawa","quantity":"1","unit_price":1250,"gross":1250,"total":1250,"letter":"A"}],
      "total":1250,"payments":[{"form":"cash","amount":1250}]}})");
}

}  // namespace

TEST(FiscalJobReader, StatusJobGetsEveryDefault) {
  auto job = read(R"({"action":"status"})");
  ASSERT_TRUE(job.has_value());
  // Comparing with a Job that sets only action shows that every other member came out at its
  // default.
  EXPECT_EQ(*job, (Job{.action = "status"}));
  EXPECT_FALSE(job->checked);
  EXPECT_FALSE(job->receipt);
  EXPECT_TRUE(job->rates.empty());
}

TEST(FiscalJobReader, FullReceiptJob) {
  auto job = read(R"({
    "action":"receipt","order_id":"Z-17","cashier":"Ola","checked":true,
    "rates":{"A":"23","B":"8%","E":"="},"lines":["not used by receipts"],
    "receipt":{
      "lines":[{"name":"Kawa","quantity":"0.350","unit_price":-300,"gross":1250,"discount":50,"total":1200,"letter":"B"}],
      "total":1200,"change":800,"buyer_nip":"123-456-78-90",
      "payments":[{"form":"card","amount":1000},{"form":"Cash","amount":1000}]}})");
  ASSERT_TRUE(job.has_value()) << job.error();
  // Line takes name, quantity, unit_price, gross, discount, total and letter in that order. Rate
  // texts such as "8%" and "=" are kept verbatim, and a negative unit_price is read without
  // complaint.
  const Receipt expected_receipt{
      .lines = {Line{"Kawa", "0.350", -300, 1250, 50, 1200, "B"}},
      .total = 1200,
      .payments = {Payment{"card", 1000}, Payment{"Cash", 1000}},
      .change = 800,
      .buyer_nip = "123-456-78-90",  // read as it stands; judged by the drivers
  };
  const Job expected{.action = "receipt",
                     .order_id = "Z-17",
                     .receipt = expected_receipt,
                     .rates = {{"A", "23"}, {"B", "8%"}, {"E", "="}},
                     .cashier = "Ola",
                     .lines = {"not used by receipts"},
                     .checked = true};
  EXPECT_EQ(*job, expected);
}

TEST(FiscalJobReader, OneWrongValueRefusesTheWholeJob) {
  struct Case {
    const char* where;  // JSON pointer into a valid receipt job
    const char* value;  // JSON text put there; nullptr removes the key
    bool ok;
  };
  // The integer bounds sit exactly at the signed 64-bit range: 9223372036854775807 and
  // -9223372036854775808 pass, while one past either end is refused.
  const Case cases[] = {
      // integers: literals only, signed 64-bit range
      {"/receipt/lines/0/unit_price", "12.5", false},
      {"/receipt/lines/0/unit_price", "1250.0", false},
      {"/receipt/lines/0/unit_price", "1e3", false},
      {"/receipt/lines/0/unit_price", "\"1250\"", false},
      {"/receipt/lines/0/unit_price", "-300", true},
      {"/receipt/total", "9223372036854775807", true},
      {"/receipt/total", "9223372036854775808", false},
      {"/receipt/total", "-9223372036854775808", true},
      {"/receipt/total", "-9223372036854775809", false},
      {"/receipt/payments/0/amount", "true", false},
      // checked: only true or false
      {"/checked", "false", true},
      {"/checked", "\"true\"", false},
      {"/checked", "1", false},
      {"/checked", "null", false},
      // defaults stand in for absent keys only, never for null
      {"/receipt/lines/0/discount", "null", false},
      {"/receipt/change", "null", false},
      {"/rates", "null", false},
      {"/lines", "null", false},
      // null means absent for the four optional texts and records
      {"/order_id", "null", true},
      {"/cashier", "null", true},
      {"/receipt/buyer_nip", "null", true},
      {"/receipt", "null", true},
      {"/action", "null", false},
      // texts must be strings
      {"/order_id", "17", false},
      {"/cashier", "true", false},
      {"/receipt/buyer_nip", "1234567890", false},
      {"/receipt/lines/0/quantity", "1", false},
      {"/receipt/lines/0/letter", "[\"A\"]", false},
      {"/receipt/payments/0/form", "null", false},
      {"/action", "5", false},
      // rates: an object of texts; any key is kept
      {"/rates", R"({"A":23})", false},
      {"/rates", R"(["23"])", false},
      {"/rates", R"({"A":null})", false},
      {"/rates", R"({"Z":"0","a":"5"})", true},
      // non-fiscal lines: a list of texts
      {"/lines", R"(["a",""])", true},
      {"/lines", R"(["a",1])", false},
      {"/lines", R"("a")", false},
      // nested records must be objects, also inside lists
      {"/receipt", "[]", false},
      {"/receipt", "\"r\"", false},
      {"/receipt/lines/0", "null", false},
      {"/receipt/payments/0", "7", false},
      {"/receipt/lines", "{}", false},
      {"/receipt/payments", "null", false},
      // required keys
      {"/action", nullptr, false},
      {"/receipt/lines", nullptr, false},
      {"/receipt/total", nullptr, false},
      {"/receipt/payments", nullptr, false},
      {"/receipt/payments/0/form", nullptr, false},
      {"/receipt/payments/0/amount", nullptr, false},
      // nothing else is judged here: empty lists, odd actions, letters and totals
      {"/receipt/lines", "[]", true},
      {"/receipt/payments", "[]", true},
      {"/receipt/total", "-5", true},
      {"/receipt/lines/0/letter", "\"Q\"", true},
      {"/receipt/lines/0/quantity", "\"lots\"", true},
      {"/action", "\"dance\"", true},
      {"/order_id", "\"\"", true},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the valid job, so only the one changed value decides
    // the outcome.
    auto value = receipt_job();
    const bridge::json::Value::json_pointer at(c.where);
    if (c.value == nullptr) {
      // Removing a key erases its last pointer token from the parent object or list.
      value[at.parent_pointer()].erase(at.back());
    } else {
      value[at] = *bridge::json::parse_marking_repeats(c.value);
    }
    auto job = Job::deserialize(value);
    EXPECT_EQ(job.has_value(), c.ok) << c.where << " = " << (c.value ? c.value : "(absent)")
                                     << (job ? "" : "\n  " + job.error());
  }
}

TEST(FiscalJobReader, RecordsMustBeObjects) {
  // A top-level array, string, null or number is refused before any key is read.
  for (const char* text : {R"([{"action":"status"}])", R"("status")", "null", "17"}) {
    EXPECT_FALSE(Job::deserialize(*bridge::json::parse_marking_repeats(text)).has_value()) << text;
  }
}

TEST(FiscalJobReader, EveryRequiredLineMemberIsRequired) {
  const std::string full = R"("name":"Kawa","quantity":"1","unit_price":1,"gross":1,"total":1,"letter":"A")";
  // payments is an empty list here, which the table accepts, so only the removed key can make the
  // job fail. discount is not listed because it defaults to 0.
  for (const char* key : {"name", "quantity", "unit_price", "gross", "total", "letter"}) {
    auto value = bridge::json::parse_marking_repeats(R"({"action":"receipt","receipt":{"lines":[{)" + full +
                                                     R"(}],"total":1,"payments":[]}})");
    ASSERT_TRUE(value.has_value());
    (*value)["receipt"]["lines"][0].erase(key);
    EXPECT_FALSE(Job::deserialize(*value).has_value()) << key;
  }
}

TEST(FiscalJobReader, SkipsUnknownKeysWhateverTheirValue) {
  // Keys match by exact case, so "Rates" and "ORDER_ID" are skipped and leave rates empty and
  // order_id unset.
  auto job = read(R"({"Rates":{"A":5},"action":"status","extra":[null,{"x":1}],"ORDER_ID":7})");
  ASSERT_TRUE(job.has_value());
  EXPECT_TRUE(job->rates.empty());
  EXPECT_FALSE(job->order_id);

  auto value = receipt_job();
  value["receipt"]["lines"][0]["ean"] = nullptr;
  value["receipt"]["note"] = 12.5;
  auto with_extras = Job::deserialize(value);
  ASSERT_TRUE(with_extras.has_value()) << with_extras.error();
  // With unknown keys beside them, the absent discount and change still take their default of 0.
  EXPECT_EQ(with_extras->receipt->lines.at(0).discount, 0);
  EXPECT_EQ(with_extras->receipt->change, 0);
}

TEST(FiscalJobReader, NullReceiptAndMissingReceiptAreTheSame) {
  // A null order_id is also read as absent, so both jobs compare equal.
  auto a = read(R"({"action":"receipt","receipt":null,"order_id":null})");
  auto b = read(R"({"action":"receipt"})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(a->receipt);
}

TEST(FiscalJobReader, EmptyOrderIdIsAnOrderId) {
  // An empty string is a present order id, unlike null or an absent key.
  auto job = read(R"({"action":"receipt","order_id":""})");
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE(job->order_id.has_value());
  EXPECT_EQ(*job->order_id, "");
}
