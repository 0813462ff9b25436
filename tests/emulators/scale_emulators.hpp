#pragma once
// Counter scales for the tests, one per dialog: CAS (ENQ/ACK, then DC1 and its
// 13-byte frame), Mettler Toledo 8217 ("W", zero, tare, clear tare), NCI ("W" and "Z"
// ended by CR) and a scale that sends text lines, by itself or when asked.
//
// They share one weighing model: a load that may move for a number of weighings or
// for ever, go over the capacity or below zero, and be shown in kilograms or pounds;
// and the faults of a real line: silence, late answers, half frames, bit 7 set. Each
// request is recorded with the time it came, so tests can check the poll rhythm.
// Knobs and records are read and changed under DevicePeer::with_device.

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulators/device_peer.hpp"

namespace emulators {

class ScaleDevice : public Device {
 public:
  using Clock = std::chrono::steady_clock;

  // The weighing model.
  std::int64_t grams = 0;         // the load on the platter; negative is below zero
  int moving_for = 0;             // the next this many weighings are in motion, each a gram heavier
  bool never_settles = false;     // every weighing in motion, each a gram heavier
  bool overload = false;          // over the capacity
  bool pounds = false;            // shows pounds instead of kilograms
  std::int64_t zero = 0;          // set by a zero command
  std::int64_t tare = 0;          // set by a tare command

  // Faults of the line.
  bool silent = false;                   // answers nothing at all
  std::chrono::milliseconds delay{0};    // waits this long before each answer
  bool half_frames = false;              // sends the first half of each answer only
  bool high_bit = false;                 // sets bit 7 of every text byte it sends
  bool garbage = false;                  // answers with well-framed bytes that say nothing

  // When set, the line settings of this device (the pty slave) are read at each
  // request, while the bridge holds it open.
  std::string line_path;

  struct Request {
    std::string bytes;
    Clock::time_point at;
    int link = 0;  // the count of links opened when it came
  };
  std::vector<Request> requests;
  std::vector<termios> line_settings;

  // The requests whose bytes are exactly `bytes`.
  std::size_t count(std::string_view bytes) const;

  void on_open(Wire&) override { ++links_; }

 protected:
  struct Shown {
    std::int64_t gross = 0;  // after zero
    std::int64_t net = 0;    // after tare
    bool motion = false;
    bool overload = false;
  };
  // One weighing: moving weighings are used up by it.
  Shown weigh();
  // The shown weight as a number text: kilograms with 3 places or pounds with 2,
  // without sign, at least `width` characters (zeros in front).
  std::string number_text(std::int64_t g, std::size_t width) const;
  void record(std::string bytes);
  // Sends an answer through the faults of the line.
  void answer(Wire& wire, std::string bytes);

 private:
  std::int64_t drift_ = 0;  // grams added by the weighings in motion so far
  int links_ = 0;
};

class CasScale final : public ScaleDevice {
 public:
  bool ignore_enq = false;  // ENQ goes unanswered; DC1 would still be answered
  void on_bytes(std::span<const std::uint8_t> bytes, Wire& wire) override;
};

class ToledoScale final : public ScaleDevice {
 public:
  void on_bytes(std::span<const std::uint8_t> bytes, Wire& wire) override;

 private:
  std::string pending_;
};

class NciScale final : public ScaleDevice {
 public:
  void on_bytes(std::span<const std::uint8_t> bytes, Wire& wire) override;

 private:
  std::string pending_;
};

// A scale that writes one text line per weighing: when it receives `request`, or,
// when `request` is empty, `stream_lines` lines in a burst as soon as a link opens.
class LineScale final : public ScaleDevice {
 public:
  enum class Format {
    Tagged,  // "ST,GS,+0001.234kg", "US,NT,...", "ST,GS,-0000.500kg", "OL"
    Plain,   // "  1.234 kg", "-0.500 kg", "OVERLOAD": no marker
    Bare,    // "1234": digits only, the places and unit come from the settings
  };
  Format format = Format::Tagged;
  std::string request;
  int stream_lines = 0;
  std::string line_end = "\r\n";

  void on_open(Wire& wire) override;
  void on_bytes(std::span<const std::uint8_t> bytes, Wire& wire) override;

 private:
  std::string line();
  std::string pending_;
};

}  // namespace emulators
