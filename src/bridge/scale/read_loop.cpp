#include <algorithm>
#include <thread>
#include <vector>

#include "bridge/common/utf8.hpp"
#include "bridge/scale/device.hpp"

namespace bridge::scale {

namespace {

using Clock = std::chrono::steady_clock;
using fiscal::link::ErrorKind;
using fiscal::link::Framing;
using fiscal::link::IoError;
using fiscal::link::IoResult;
using fiscal::link::Link;
using protocol::Protocol;
using protocol::Reading;
using protocol::Status;

constexpr std::uint8_t kEnq = 0x05;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kDc1 = 0x11;
constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEtx = 0x03;
constexpr std::size_t kCasFrame = 13;

// Rounded up: a poll with 0.4 ms left must still read what is already there instead of
// timing out on a limit of 0.
std::chrono::milliseconds whole_ms(Clock::duration d) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(d), std::chrono::milliseconds(0));
}

// One reading as it came: `marked` when it speaks for its own stability.
struct Polled {
  Reading reading;
  bool marked = true;
};

// One request and its answer; nothing when the answer could not be read.
IoResult<std::optional<Polled>> poll(Link& link, const ScaleConfig& config, std::uint32_t decimals,
                                     std::chrono::milliseconds remaining, const Timing& timing) {
  const auto framed = [](std::optional<Reading> r) -> std::optional<Polled> {
    if (!r) return std::nullopt;
    return Polled{*r, true};
  };
  const auto ask = [&](std::initializer_list<std::uint8_t> request) {
    const std::uint8_t* begin = request.begin();
    return link.send(std::span(begin, request.size()));
  };
  switch (config.protocol) {
    case Protocol::Cas: {
      if (auto sent = ask({kEnq}); !sent) return std::unexpected(sent.error());
      const auto ack = link.receive_framed(std::min(remaining, timing.cas_ack_max), Framing::terminator(kAck));
      if (!ack) return std::unexpected(ack.error());
      if (ack->empty() || ack->back() != kAck) return std::nullopt;
      if (auto sent = ask({kDc1}); !sent) return std::unexpected(sent.error());
      // The whole time of the poll again, not what the ACK left: a CAS read may run up
      // to the ACK wait past the action's limit.
      const auto frame = link.receive_framed(remaining, Framing::fixed(kStx, kCasFrame));
      if (!frame) return std::unexpected(frame.error());
      return framed(protocol::parse_cas(*frame));
    }
    case Protocol::Toledo: {
      if (auto sent = ask({'W'}); !sent) return std::unexpected(sent.error());
      const auto frame = link.receive_framed(remaining, Framing::stx_cr());
      if (!frame) return std::unexpected(frame.error());
      return framed(protocol::parse_toledo(*frame));
    }
    case Protocol::Nci: {
      if (auto sent = ask({'W', '\r'}); !sent) return std::unexpected(sent.error());
      const auto frame = link.receive_framed(remaining, Framing::terminator(kEtx));
      if (!frame) return std::unexpected(frame.error());
      return framed(protocol::parse_nci(*frame));
    }
    case Protocol::Continuous: {
      if (!config.request.empty()) {
        if (auto sent = link.send(bytes_of(config.request)); !sent) return std::unexpected(sent.error());
      }
      const auto frame = link.receive_framed(remaining, Framing::text_line());
      if (!frame) return std::unexpected(frame.error());
      const auto line = protocol::parse_line(utf8::lossy(*frame), decimals, config.unit);
      if (!line) return std::nullopt;
      return Polled{line->reading, line->marked};
    }
  }
  return std::nullopt;
}

}  // namespace

Outcome read(Link& link, const ScaleConfig& config, bool wait_stable, std::chrono::milliseconds limit,
             const Timing& timing) {
  const auto deadline = Clock::now() + limit;
  const std::size_t needed = std::clamp<std::size_t>(config.stable_count, 2, 5);
  const std::uint32_t decimals = std::min<std::uint32_t>(config.decimals, 4);
  std::optional<Reading> held;
  std::vector<std::int64_t> equal;  // consecutive equal bare weights, at most `needed`
  int polls = 0;

  for (;;) {
    const auto remaining = whole_ms(deadline - Clock::now());
    if (remaining.count() == 0) break;

    const auto got = poll(link, config, decimals, remaining, timing);
    if (!got) {
      if (got.error().kind != ErrorKind::TimedOut) return std::unexpected(got.error());
      if (polls == 0 && !held) return std::unexpected(got.error());
    } else if (!*got) {
      ++polls;
    } else if ((*got)->marked) {
      const Reading& r = (*got)->reading;
      equal.clear();
      if ((r.status == Status::Stable && r.weight) || r.status == Status::ProtocolError) return r;
      if (!wait_stable) return r;
      held = r;
      ++polls;
    } else {
      Reading r = (*got)->reading;
      if (!equal.empty() && equal.back() != r.weight) equal.clear();
      equal.push_back(r.weight.value_or(0));
      if (equal.size() >= needed) {
        r.status = Status::Stable;
        return r;
      }
      r.status = Status::Motion;
      held = r;
      ++polls;
    }

    // A text scale sends at its own pace; the others are asked again after a pause.
    if (config.protocol != Protocol::Continuous) {
      const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
      std::this_thread::sleep_for(std::min<Clock::duration>(timing.poll_pause, left));
    }
  }

  if (held) {
    if (held->status == Status::Stable) held->status = Status::Motion;
    return held;
  }
  if (polls == 0) return std::unexpected(IoError{ErrorKind::TimedOut, "no reading"});
  return std::optional<Reading>{};
}

}  // namespace bridge::scale
