/*
 * Builds, checks and writes the bridge settings record. read_config parses the JSON and hands the
 * root to read_record, which pulls each key through a RecordReader. Printer entries go to
 * read_printer and the fiscal and scale objects to their own readers; finish then yields either
 * the record or the reader's error. to_json writes the same keys back in a fixed order,
 * write_pretty turns that into the file text, and new_pairing_code makes the token of a fresh
 * record.
 */
#include "bridge/config/config.hpp"

#include <sodium.h>

#include "bridge/common/record_reader.hpp"
#include "bridge/common/sodium.hpp"

namespace bridge::config {

namespace {

constexpr std::string_view code_alphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
// Order matters: read_printer switches on the index into this list, with 0 for network, 1 for path
// and 2 for system.
constexpr std::string_view kind_names[] = {"network", "path", "system"};

// Removes every trailing slash, so "x//" becomes "x" and "/" becomes empty.
std::string_view trim_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string new_pairing_code() {
  // Must run before randombytes_uniform; ensure_sodium aborts the process if libsodium cannot
  // start.
  ensure_sodium();
  std::string code;
  code.reserve(8);
  for (int i = 0; i < 8; ++i) {
    // randombytes_uniform draws without modulo bias.
    code.push_back(code_alphabet[randombytes_uniform(static_cast<std::uint32_t>(code_alphabet.size()))]);
  }
  return code;
}

BridgeConfig BridgeConfig::new_() {
  BridgeConfig config;
  config.token = new_pairing_code();
  return config;
}

// Uses two passes so that an exact role match anywhere wins over an earlier receipt printer. The
// result points into printers and is valid only while that vector is unchanged; it is null when
// neither pass finds one.
const PrinterConfig* BridgeConfig::printer_for(std::string_view role) const {
  for (const auto& p : printers) {
    if (p.role == role) return &p;
  }
  for (const auto& p : printers) {
    if (p.role == "receipt") return &p;
  }
  return nullptr;
}

bool BridgeConfig::origin_allowed(std::optional<std::string_view> origin) const {
  if (allowed_origins.empty()) return true;
  // With a non-empty list, a request without an origin is refused.
  if (!origin) return false;
  const auto wanted = trim_trailing_slashes(*origin);
  for (const auto& entry : allowed_origins) {
    // Example: an entry "x/" admits both the origin "x" and the origin "x//".
    if (trim_trailing_slashes(entry) == wanted) return true;
  }
  return false;
}

std::expected<PrinterConfig, std::string> read_printer(const json::Value& value) {
  json::RecordReader r(value);
  PrinterConfig printer;
  printer.role = r.text("role");
  printer.name = r.text("name");
  // The fields of the other kinds are not expected and are skipped like any unknown key.
  switch (r.choice("kind", kind_names)) {
    case 0:
      printer.kind.value = read_host_port(r);
      break;
    case 1:
      printer.kind.value = PrinterKind::Path{r.text("path")};
      break;
    // Any index other than 0 and 1 reads the entry as a system printer.
    default:
      printer.kind.value = PrinterKind::System{r.text("queue")};
      break;
  }
  return r.finish(std::move(printer));
}

json::Ordered to_json(const PrinterConfig& printer) {
  json::Ordered o = json::Ordered::object();
  o["role"] = printer.role;
  o["name"] = printer.name;
  // Key order follows insertion, so role, name and kind always come before the fields of the kind.
  std::visit(
      [&o](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, PrinterKind::Network>) {
          o["kind"] = "network";
          write_host_port(o, kind);
        } else if constexpr (std::is_same_v<K, PrinterKind::Path>) {
          o["kind"] = "path";
          o["path"] = kind.path;
        } else {
          o["kind"] = "system";
          o["queue"] = kind.queue;
        }
      },
      printer.kind.value);
  return o;
}

namespace {

std::expected<BridgeConfig, std::string> read_record(const json::Value& value) {
  json::RecordReader r(value);
  BridgeConfig config;
  config.token = r.text("token");
  config.port = r.integer<std::uint16_t>("port");
  config.allowed_origins = r.texts("allowed_origins");
  config.printers = r.list<PrinterConfig>("printers", read_printer);
  config.fiscal = r.nullable<fiscal::FiscalConfig>("fiscal", fiscal::read_fiscal);
  config.scale = r.nullable<scale::ScaleConfig>("scale", scale::read_scale);
  return r.finish(std::move(config));
}

}  // namespace

std::expected<BridgeConfig, std::string> read_config(std::string_view text) {
  auto value = json::parse_marking_repeats(text);
  // A parse error is passed on unchanged and read_record is not reached.
  if (!value) return std::unexpected(std::move(value.error()));
  return read_record(*value);
}

json::Ordered to_json(const BridgeConfig& config) {
  json::Ordered o = json::Ordered::object();
  o["token"] = config.token;
  o["port"] = config.port;
  // The arrays are created before they are filled, so an empty list is still written as [].
  o["allowed_origins"] = json::Ordered::array();
  for (const auto& origin : config.allowed_origins) o["allowed_origins"].push_back(origin);
  o["printers"] = json::Ordered::array();
  for (const auto& printer : config.printers) o["printers"].push_back(to_json(printer));
  // Absent members are written as null so that the file always shows every key.
  o["fiscal"] = config.fiscal ? fiscal::to_json(*config.fiscal) : json::Ordered(nullptr);
  o["scale"] = config.scale ? scale::to_json(*config.scale) : json::Ordered(nullptr);
  return o;
}

std::string write_pretty(const BridgeConfig& config) { return json::dump_pretty(to_json(config)); }

}  // namespace bridge::config
