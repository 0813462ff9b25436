/*
 * Turns a scale reading into an action's reply object: stable or moving readings give an ok reply
 * with the weight, and every other status gives a failure code.
 */
#include "bridge/scale/reply.hpp"

namespace bridge::scale {

using protocol::Status;

json::Value failure(std::string_view code) { return {{"error", code}, {"ok", false}}; }

json::Value reply(const protocol::Reading& reading) {
  switch (reading.status) {
    case Status::Stable:
    case Status::Motion: {
      json::Value out = {{"net", reading.net}, {"ok", true}};
      out["grams"] = reading.weight ? json::Value(*reading.weight) : json::Value(nullptr);
      // A reading without a weight is never reported stable, even when its status is Stable.
      out["stable"] = reading.status == Status::Stable && reading.weight.has_value();
      return out;
    }
    case Status::Overload: return failure("scale_overload");
    case Status::Under: return failure("scale_under");
    case Status::Fault: return failure("scale_fault");
    case Status::ProtocolError: return failure("scale_protocol");
  }
  return failure("scale_protocol");
}

}  // namespace bridge::scale
