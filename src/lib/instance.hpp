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
//
// A program that begins to end stops listening first, before anything slow, so a
// later start is never told "presented" by a program whose window is going away:
// it waits for that program to end and then runs in its place.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/common/fd.hpp"

namespace bridge::app {

inline constexpr std::string_view lock_file_name = "dozez-udirur.lock";
inline constexpr std::string_view socket_file_name = "dozez-udirur.sock";

// The waits of a later start.
struct AskLimits {
  // For the running program's answer: it may still be drawing its window.
  std::chrono::milliseconds answer{10000};
  // After the answer, for word that the program began to end all the same: the
  // window's close may have come together with the request.
  std::chrono::milliseconds settle{2000};
  // For a program that is ending to end. Ending writes nothing and waits for no job,
  // so this is far above what it takes even on a slow till.
  std::chrono::milliseconds ending{60000};
  // Between two looks at the lock and the socket.
  std::chrono::milliseconds pause{50};
};

// The running program's hold on its settings folder; released when dropped.
class Instance {
 public:
  Instance(Fd lock, Fd listener, Fd poller, std::filesystem::path socket_path)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        poller_(std::move(poller)),
        socket_path_(std::move(socket_path)) {}

  // Readable when later starts want serving; its event loop watches it. -1 when
  // later starts cannot reach this program (the folder's path is too long for a
  // socket address).
  int ready() const { return poller_.get(); }

  enum class Served { done, out_of_descriptors };
  // Takes the later starts that are waiting and reads their requests. For those whose
  // request is whole, `present` runs once with the launcher's startup identifier of
  // the last of them (empty when it had none) and says whether a window came
  // forward; if so each is told "presented" and kept until it hangs up, else each is
  // let go without an answer. Never waits for a peer. `out_of_descriptors`: later
  // starts wait that could not be taken, and stay readable until descriptors are freed.
  Served serve(const std::function<bool(std::string_view startup_id)>& present);

  // The program begins to end: stops listening and lets go of every later start,
  // those lately told "presented" too. The folder stays held until the process ends.
  void end();

 private:
  struct Peer {
    Fd fd;
    std::string request;
    bool told = false;
  };
  // False once the peer has hung up, failed or sent more than a request.
  bool read_from(Peer& peer);

  Fd lock_;
  Fd listener_;
  Fd poller_;
  std::filesystem::path socket_path_;
  std::vector<Peer> peers_;
};

// Another program holds the folder.
struct AlreadyRunning {};
// The folder cannot be locked (it cannot be made, or no lock file can be opened or
// locked there): the program runs unguarded rather than not at all.
struct Unguarded {};

// Takes the folder for this program, making it (owner only) when it is missing.
using Claim = std::variant<Instance, AlreadyRunning, Unguarded>;
Claim claim_folder(const std::filesystem::path& dir);

// For a later start: asks the program that holds the folder to present its window,
// handing on `startup_id`, and waits up to `answer` for its answer and `settle` after
// it. The error says why the window was not brought forward.
std::expected<void, std::string> ask_to_present(const std::filesystem::path& dir, std::string_view startup_id,
                                                std::chrono::milliseconds answer, std::chrono::milliseconds settle);

// The running program brought its window forward.
struct Presented {};
// Neither: the program that holds the folder did not bring its window forward and
// did not end. `why` says so, for staff.
struct GaveUp {
  std::string why;
};

// How a start goes on: holding the folder (also after the program that held it
// ended), unguarded, ended by the running program's window, or given up.
using Start = std::variant<Instance, Unguarded, Presented, GaveUp>;
Start claim_or_ask(const std::filesystem::path& dir, std::string_view startup_id, const AskLimits& limits = {});

}  // namespace bridge::app
