#pragma once
// One running program per settings folder. Two programs on one folder would each
// keep their own copy of the settings, and only one of them can have the job
// server's port: a code renewed in the other locks the point of sale out.
//
// The first start holds a lock on a file in the folder for its whole life (the
// system drops it when the process ends, however it ends) and listens on a local
// socket beside it. A later start finds the lock taken, asks the running program
// through the socket to bring its window to the front, and ends. Per folder, not
// per desktop session, so programs with folders of their own run side by side.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/common/fd.hpp"

namespace bridge::app {

inline constexpr std::string_view lock_file_name = "dozez-udirur.lock";
inline constexpr std::string_view socket_file_name = "dozez-udirur.sock";
// How long a later start waits for the running program's answer: it may still be
// drawing its window.
inline constexpr std::chrono::milliseconds present_answer_limit{10000};
// How long a later start that got no answer waits for the running program to end,
// to take its place.
inline constexpr std::chrono::milliseconds successor_wait{5000};

// The running program's hold on its settings folder; released when dropped.
class Instance {
 public:
  Instance(Fd lock, Fd listener) : lock_(std::move(lock)), listener_(std::move(listener)) {}

  // The socket on which later starts ask; -1 when there is none (the folder's path
  // is too long for a socket address). Its event loop watches it for reading.
  int listener() const { return listener_.get(); }

  // Answers the later starts that are waiting, if any: `present` runs once for all
  // of them, then each is told. Never waits for a peer.
  void answer(const std::function<void()>& present);

 private:
  Fd lock_;
  Fd listener_;
};

// Another program holds the folder.
struct AlreadyRunning {};
// The folder cannot be locked (it cannot be made, or no lock file can be opened or
// locked there): the program runs unguarded rather than not at all.
struct Unguarded {};

// Takes the folder for this program, making it (owner only) when it is missing.
using Claim = std::variant<Instance, AlreadyRunning, Unguarded>;
Claim claim_folder(const std::filesystem::path& dir);

// For a later start: asks the program that holds the folder to present its window
// and waits up to `limit` for its answer. The error says why it could not.
std::expected<void, std::string> ask_to_present(const std::filesystem::path& dir, std::chrono::milliseconds limit);

}  // namespace bridge::app
