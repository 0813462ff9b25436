/*
 * Emulates the CAS, Toledo and NCI request-and-answer dialogs, plus a scale that writes text
 * lines, all on the shared ScaleDevice weighing model. Each on_bytes records the request and calls
 * weigh, which uses up motion and drifts the load. The result is formatted through number_text and
 * sent by answer, which applies the line faults: silence first, then delay, then cutting to half,
 * then bit 7.
 */
#include "emulators/scale_emulators.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace emulators {

namespace {

constexpr char STX = 0x02;
constexpr char ETX = 0x03;
constexpr char ENQ = 0x05;
constexpr char ACK = 0x06;
constexpr char CR = 0x0D;
constexpr char LF = 0x0A;
constexpr char DC1 = 0x11;

std::string text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

std::size_t ScaleDevice::count(std::string_view bytes) const {
  return static_cast<std::size_t>(std::ranges::count(requests, bytes, &Request::bytes));
}

// Drift grows by one gram for each weighing in motion and drops back to 0 at the first settled
// one. Example: grams 1000 with moving_for 2 shows 1001 and 1002 in motion, then 1000 at rest.
ScaleDevice::Shown ScaleDevice::weigh() {
  Shown s;
  if (never_settles || moving_for > 0) {
    if (moving_for > 0) --moving_for;
    ++drift_;
    s.motion = true;
  } else {
    drift_ = 0;
  }
  s.gross = grams + drift_ - zero;
  s.net = s.gross - tare;
  s.overload = overload;
  return s;
}

// Example: 1234 g with width 8 gives "0001.234", and -500 g gives "0.500". In pounds, 1000 g /
// 4.5359237 rounds to 220 hundredths, giving "2.20".
std::string ScaleDevice::number_text(std::int64_t g, std::size_t width) const {
  const std::int64_t magnitude = g < 0 ? -g : g;
  char buf[64];
  if (pounds) {
    const auto hundredths = static_cast<long long>(std::llround(static_cast<double>(magnitude) / 4.5359237));
    std::snprintf(buf, sizeof buf, "%lld.%02lld", hundredths / 100, hundredths % 100);
  } else {
    std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(magnitude / 1000),
                  static_cast<long long>(magnitude % 1000));
  }
  std::string out = buf;
  if (out.size() < width) out.insert(0, width - out.size(), '0');
  return out;
}

// The slave is opened without becoming a controlling terminal and without blocking. A failed open
// or tcgetattr adds nothing, so line_settings can hold fewer entries than requests.
void ScaleDevice::record(std::string bytes) {
  requests.push_back({std::move(bytes), Clock::now(), links_});
  if (line_path.empty()) return;
  const int fd = ::open(line_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  termios t{};
  if (::tcgetattr(fd, &t) == 0) line_settings.push_back(t);
  ::close(fd);
}

void ScaleDevice::answer(Wire& wire, std::string bytes) {
  if (silent) return;
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  // Cutting comes before bit 7 and keeps the leading half, so the trailing CR, LF or ETX is lost.
  // A 13-byte CAS frame goes out as 6 bytes.
  if (half_frames) bytes.resize(bytes.size() / 2);
  if (high_bit) {
    // As a line with parity shows it: on the text, not on the control bytes around it.
    for (char& c : bytes) {
      if (static_cast<unsigned char>(c) >= 0x20) c = static_cast<char>(c | 0x80);
    }
  }
  wire.send(bytes);
}

void CasScale::on_bytes(std::span<const std::uint8_t> bytes, Wire& wire) {
  for (const auto b : bytes) {
    // Each byte is recorded as its own one-byte request. Bytes other than ENQ and DC1 are only
    // recorded.
    record(std::string(1, static_cast<char>(b)));
    if (b == ENQ) {
      if (!ignore_enq) answer(wire, std::string(1, ACK));
    } else if (b == DC1) {
      const Shown s = weigh();
      std::string frame{STX};
      frame += s.motion ? 'U' : 'S';
      if (garbage) {
        frame += " ??????";
      } else if (s.overload) {
        frame += "F------";
      } else {
        frame += s.net < 0 ? '-' : ' ';
        frame += number_text(s.net, 6);
      }
      frame += pounds ? "lb" : "kg";
      frame += {CR, LF};
      answer(wire, frame);
    }
  }
}

void ToledoScale::on_bytes(std::span<const std::uint8_t> bytes, Wire& wire) {
  const auto status = [&](char s) { answer(wire, std::string{STX, '?', s, CR}); };
  for (const auto b : bytes) {
    const char c = static_cast<char>(b);
    // pending_ keeps a 'T' across calls so that "T\r" split over two reads is still a tare. If any
    // byte other than CR follows, the 'T' is recorded alone and that byte is handled below as
    // usual.
    if (pending_ == "T") {
      pending_.clear();
      if (c == CR) {
        record("T\r");
        // Tare only a weight at rest.
        const Shown s = weigh();
        if (s.motion) {
          status(0x41);
        } else {
          tare = s.gross;
          status(0x60);
        }
        continue;
      }
      record("T");
    }
    switch (c) {
      case 'T': pending_ = "T"; break;
      case 'W': {
        record("W");
        const Shown s = weigh();
        // The order decides which state wins: overload before negative, negative before motion.
        if (garbage) {
          answer(wire, std::string{STX} + "ab.c" + CR);
        } else if (s.overload) {
          status(0x42);
        } else if (s.net < 0) {
          status(0x44);
        } else if (s.motion) {
          status(0x41);
        } else {
          answer(wire, std::string{STX} + number_text(s.net, 6) + (tare != 0 ? "N" : "") + CR);
        }
        break;
      }
      case 'Z': {
        record("Z");
        const Shown s = weigh();
        if (s.motion) {
          status(0x41);
        } else {
          zero = grams;
          status(tare != 0 ? 0x60 : 0x40);
        }
        break;
      }
      // Clearing the tare is answered even in motion, unlike zero and tare.
      case 'C':
        record("C");
        tare = 0;
        status(0x40);
        break;
      default: record(std::string(1, c)); break;
    }
  }
}

void NciScale::on_bytes(std::span<const std::uint8_t> bytes, Wire& wire) {
  for (const auto b : bytes) {
    pending_ += static_cast<char>(b);
    if (b != CR) continue;
    const std::string request = std::exchange(pending_, {});
    record(request);
    if (request == "W\r") {
      const Shown s = weigh();
      if (garbage) {
        answer(wire, std::string{LF} + "  ab" + CR + LF + ETX);
        continue;
      }
      // Example: net -500 g becomes "0.500", then "-0.500", then "  -0.500" padded to eight
      // characters.
      std::string weight = number_text(s.net, 0);
      if (s.net < 0) weight.insert(0, "-");
      if (weight.size() < 8) weight.insert(0, 8 - weight.size(), ' ');
      // Each status byte is 0x30 plus flag bits, so a moving load with a tare set sends "S104".
      const char b1 = static_cast<char>(0x30 | (s.motion ? 0x01 : 0));
      const char b2 = static_cast<char>(0x30 | (s.overload ? 0x02 : 0) | (s.net < 0 ? 0x01 : 0));
      const char b3 = static_cast<char>(0x30 | (tare != 0 ? 0x04 : 0));
      answer(wire, std::string{LF} + weight + (pounds ? "LB" : "KG") + CR + LF + 'S' + b1 + b2 + b3 + CR + ETX);
    } else if (request == "Z\r") {
      const Shown s = weigh();
      if (!s.motion) zero = grams;
      answer(wire, std::string{LF} + 'S' + (s.motion ? '1' : '0') + "00" + CR + ETX);
    } else {
      answer(wire, std::string{"?"} + CR + ETX);
    }
  }
}

std::string LineScale::line() {
  const Shown s = weigh();
  if (garbage) return "WEIGHT ERR 1.2.3";
  const char* unit = pounds ? "lb" : "kg";
  switch (format) {
    case Format::Tagged: {
      if (s.overload) return "OL";
      return std::string(s.motion ? "US," : "ST,") + (tare != 0 ? "NT," : "GS,") + (s.net < 0 ? '-' : '+') +
             number_text(s.net, 8) + unit;
    }
    case Format::Plain:
      if (s.overload) return "OVERLOAD";
      return std::string("  ") + (s.net < 0 ? "-" : "") + number_text(s.net, 0) + " " + unit;
    case Format::Bare: {
      if (s.overload) return "----";
      std::string digits = number_text(s.net, 0);
      // Removing the dot leaves the digits only: 1234 g gives "1234", and 2.20 lb gives "220".
      std::erase(digits, '.');
      return (s.net < 0 ? "-" : "") + digits;
    }
  }
  return {};
}

void LineScale::on_open(Wire& wire) {
  ScaleDevice::on_open(wire);
  if (!request.empty() || stream_lines <= 0) return;
  // On the pty the bridge sets the line up right after opening it; lines sent before
  // that could be taken by the line half set up.
  wire.await_line_setup(std::chrono::seconds(2));
  std::string burst;
  // The whole burst is one answer, so delay applies once and half_frames cuts the burst, not each
  // line. Each line is a separate weighing, so moving_for is used up across the lines.
  for (int i = 0; i < stream_lines; ++i) burst += line() + line_end;
  answer(wire, burst);
}

void LineScale::on_bytes(std::span<const std::uint8_t> bytes, Wire& wire) {
  pending_ += text(bytes);
  if (request.empty()) return;
  // Each occurrence of request drops everything up to its end and gets one line back. A partial
  // request stays in pending_ until its remaining bytes arrive.
  for (std::size_t at; (at = pending_.find(request)) != std::string::npos;) {
    pending_.erase(0, at + request.size());
    record(request);
    answer(wire, line() + line_end);
  }
}

}  // namespace emulators
