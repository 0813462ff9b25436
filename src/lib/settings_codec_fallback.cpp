// TEMPORARY: weak stand-ins for the settings reader and writer until the real
// ones (bridge_config) are on the trunk; the linker prefers the real definitions.
// Handles printers and the top-level keys only; fiscal and scale must be null.
#include "bridge/config/config.hpp"

namespace bridge::config {

// Parses strictly and requires a string "token", a "port", an "allowed_origins" array of strings
// and a "printers" array. A missing or wrongly typed key ends the read, and the error is just that
// key's name, for example "port" or "allowed_origins".
__attribute__((weak)) std::expected<BridgeConfig, std::string> read_config(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected("not an object");
  BridgeConfig out;
  const auto& d = *doc;
  if (!d.contains("token") || !d["token"].is_string()) return std::unexpected("token");
  out.token = d["token"].get<std::string>();
  if (!d.contains("port")) return std::unexpected("port");
  // A missing "port" and a value that as_unsigned refuses under the bound 65535 give the same
  // error, "port".
  auto port = json::as_unsigned(d["port"], 65535);
  if (!port) return std::unexpected("port");
  out.port = static_cast<std::uint16_t>(*port);
  if (!d.contains("allowed_origins") || !d["allowed_origins"].is_array()) return std::unexpected("allowed_origins");
  for (const auto& o : d["allowed_origins"]) {
    if (!o.is_string()) return std::unexpected("allowed_origins");
    out.allowed_origins.push_back(o.get<std::string>());
  }
  if (!d.contains("printers") || !d["printers"].is_array()) return std::unexpected("printers");
  for (const auto& p : d["printers"]) {
    if (!p.is_object() || !p.contains("role") || !p.contains("name") || !p.contains("kind")) return std::unexpected("printer");
    // The printer starts as an empty Path, and the branches below replace that with the variant
    // named by "kind".
    PrinterConfig pc{p["role"].get<std::string>(), p["name"].get<std::string>(),
                     PrinterKind{PrinterKind::Path{}}};
    const auto kind = p["kind"].get<std::string>();
    // Each kind reads its own keys: "host" and "port" for network, "path" for path, and "queue"
    // for system. Any other kind text refuses the whole file with "unknown variant".
    if (kind == "network") {
      pc.kind.value = PrinterKind::Network{p["host"].get<std::string>(),
                                           static_cast<std::uint16_t>(p["port"].get<unsigned>())};
    } else if (kind == "path") {
      pc.kind.value = PrinterKind::Path{p["path"].get<std::string>()};
    } else if (kind == "system") {
      pc.kind.value = PrinterKind::System{p["queue"].get<std::string>()};
    } else {
      return std::unexpected("unknown variant");
    }
    out.printers.push_back(std::move(pc));
  }
  // "fiscal" and "scale" may be absent or null. Any other value is refused with the key's name as
  // the error, because this reader builds neither.
  for (const char* key : {"fiscal", "scale"}) {
    if (d.contains(key) && !d[key].is_null()) return std::unexpected(key);
  }
  return out;
}

// Writes role and name, then the kind text with that kind's keys, using the same names read_config
// looks for.
__attribute__((weak)) json::Ordered to_json(const PrinterConfig& printer) {
  json::Ordered out;
  out["role"] = printer.role;
  out["name"] = printer.name;
  if (const auto* n = std::get_if<PrinterKind::Network>(&printer.kind.value)) {
    out["kind"] = "network";
    out["host"] = n->host;
    out["port"] = n->port;
  } else if (const auto* p = std::get_if<PrinterKind::Path>(&printer.kind.value)) {
    out["kind"] = "path";
    out["path"] = p->path;
  } else if (const auto* s = std::get_if<PrinterKind::System>(&printer.kind.value)) {
    out["kind"] = "system";
    out["queue"] = s->queue;
  }
  return out;
}

// Writes every key that read_config requires, so its output reads back. "fiscal" and "scale" are
// written as null whatever the settings hold, which is the only value read_config accepts for
// them.
__attribute__((weak)) std::string write_pretty(const BridgeConfig& config) {
  json::Ordered out;
  out["token"] = config.token;
  out["port"] = config.port;
  out["allowed_origins"] = config.allowed_origins;
  out["printers"] = json::Ordered::array();
  for (const auto& p : config.printers) out["printers"].push_back(to_json(p));
  out["fiscal"] = nullptr;
  out["scale"] = nullptr;
  return json::dump_pretty(out);
}

}  // namespace bridge::config
