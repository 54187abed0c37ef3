#pragma once
// What App needs from the host it runs in (desktop window or browser mode).
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/partial.h"
#include "core/records.h"

namespace nx7::app {

using nx7::json;
using core::Result;
// What a call answers: its result, or its error; an error may come with the
// result of the work done before it (core/partial.h).
using CallResult = core::Partial<json>;

// The running shell: events to the page and window operations.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual void emit(const std::string& name, const json& payload) = 0;
  // Un-minimise and raise the window (no-op in browser mode).
  virtual void show() = 0;
  virtual void quit() = 0;
};

// The two file dialogs. In browser mode they become an upload and a download.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Returns the chosen file's path; "" when cancelled. limit caps what a browser
  // upload may send (the caller checks the size again).
  virtual Result<std::string> open(const std::string& title, const std::string& filterName,
                                   const std::string& pattern, size_t limit) = 0;
  // Returns the chosen path; "" when cancelled. In browser mode the path is a
  // private staging file that is offered as a download once `saved` is called.
  virtual Result<std::string> save(const std::string& defaultName) = 0;
  // The caller has finished writing the file save() returned.
  virtual void saved(const std::string& path) { (void)path; }
  // The caller has finished reading the file open() returned (a browser upload is
  // then removed; a file the user chose in a window stays, of course).
  virtual void consumed(const std::string& path) { (void)path; }
};

}  // namespace nx7::app
