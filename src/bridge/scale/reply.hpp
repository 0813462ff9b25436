#pragma once
// Reply objects of the scale actions.

#include <string_view>

#include "bridge/common/json.hpp"
#include "bridge/scale/protocol/protocol.hpp"

namespace bridge::scale {

// {"error":code,"ok":false}
json::Value failure(std::string_view code);

// {"grams":g or null,"net":b,"ok":true,"stable":b} for a weight, stable or moving;
// the scale's error code for overload, under, fault and protocol error.
json::Value reply(const protocol::Reading& reading);

}  // namespace bridge::scale
