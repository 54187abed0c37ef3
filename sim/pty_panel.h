#pragma once
// A simulated panel on a pseudo-terminal: the program's real serial code opens the
// slave side while a thread serves the panel model on the master side.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"
#include "sim/panel.h"

namespace nx7::sim {

class PtyPanel {
 public:
  // Opens a pty pair (raw mode) and starts serving the panel on it.
  static core::Result<std::unique_ptr<PtyPanel>> Open(std::shared_ptr<Panel> panel);
  ~PtyPanel();  // Stop()
  PtyPanel(const PtyPanel&) = delete;
  PtyPanel& operator=(const PtyPanel&) = delete;

  // The slave device path, e.g. "/dev/pts/7".
  const std::string& Path() const { return path_; }
  Panel& panel() { return *panel_; }
  // True once the master was closed because the panel vanished (the path is dead then).
  bool Gone() const { return gone_; }
  // Stops the serving thread and closes the pty; idempotent.
  void Stop();

 private:
  struct Wake;
  PtyPanel(std::shared_ptr<Panel> panel, int master, int slave, std::string path);
  void serve(std::stop_token st);

  std::shared_ptr<Panel> panel_;
  int master_ = -1;
  int slave_ = -1;  // kept open so the master never sees a hang-up between clients
  std::string path_;
  std::shared_ptr<Wake> wake_;
  uint64_t hook_ = 0;
  std::atomic<bool> gone_{false};
  std::jthread thread_;
};

}  // namespace nx7::sim
