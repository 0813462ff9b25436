// Elzab replies: status bits of both layouts, rates, texts, counters and the code page
// read from any reply payload without crashing.
#include <cstdint>
#include <span>

#include "bridge/fiscal/elzab_proto/replies.hpp"
#include "bridge/fiscal/stx/command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bridge::fiscal;
  if (size == 0) return 0;
  const std::uint8_t tag = data[0];
  const auto reply = stx::Reply::parse(std::span(data + 1, size - 1));
  (void)elzab_proto::status_flags(reply, elzab_proto::StatusLayout::Short);
  (void)elzab_proto::status_flags(reply, elzab_proto::StatusLayout::Wide);
  (void)elzab_proto::rates(reply);
  (void)elzab_proto::text(reply, tag);
  (void)elzab_proto::counter(reply, tag);
  (void)elzab_proto::code_page(reply);
  (void)elzab_proto::parse_hex128(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
