#pragma once
// Firmware installs: what one install works with, the pieces both routes share,
// and the journal that outlives a program closed in the middle of a write.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/device.h"
#include "core/error.h"
#include "core/records.h"
#include "fwpkg/fwpkg.h"
#include "nx7/settings_table.h"

namespace nx7::session {
class Session;
}

namespace nx7::panel {

using core::Result;

// Taken once, under the service's lock, when an install starts.
struct InstallContext {
  std::shared_ptr<const fwpkg::Package> pkg;
  std::shared_ptr<core::Device> dev;
  std::shared_ptr<session::Session> sess;  // none over Wi-Fi
  std::string cardID;
  core::PortInfo port;  // the open device's USB port
  std::string host;     // the card's remembered network host
  std::string expectation;  // the card's module expectation: "unknown", "expected" or "not_fitted"
  core::DeviceInfo before;  // the device as it was before the install
};

// A board result that leaves the install unfinished: "Not installed", "Unknown", "Not attempted".
bool failedResult(const std::string& result);
// ok and message of a finished install from its two board results.
void finishResult(core::FlashResult& r);

// The module state's "boot_id" as a decimal text when it is a whole number in
// 0..4294967295; "" (unknown) otherwise.
std::string bootOf(const json& state);

// The plan row of one board from a version comparison.
core::BoardPlan boardPlan(const std::string& board, const std::string& installed, const std::string& offered,
                          bool reinstall);

// The plan itself from what the open device reported (dev null: no device;
// module: its known module version or "").
core::FirmwareTarget planOf(const fwpkg::Package* pkg, const core::DeviceInfo* dev, const std::string& module,
                            const core::Status& status, const std::string& expectation, bool reinstallPanel,
                            bool reinstallModule);

// The panel result of a USB install from the device read back after it (first rule
// that applies): another serial, the expected version with restart evidence, other versions.
std::string panelVerdict(const core::DeviceInfo& after, const std::string& expected, const core::DeviceInfo& before);

// The waits of an install; tests shorten them.
struct InstallTiming {
  std::chrono::milliseconds comeBack{45000};   // a confirmed activation until the port is back
  std::chrono::milliseconds gone{10000};       // ... of which the port may take this long to drop
  std::chrono::milliseconds gonePoll{250}, backPoll{400}, settle{600};
  int openTries = 5;
  std::chrono::milliseconds openPause{1000};
  std::chrono::milliseconds reconcile{60000};  // an unconfirmed activation until a reading
  std::chrono::milliseconds unchanged{10000};  // after the first reading without a change
  std::chrono::milliseconds reconcileStart{3000}, reconcilePause{1000}, reread{2000};
};

// The settings backup file name of a panel serial at local time t: only
// [A-Za-z0-9_-] of the serial are kept ("nx7" when nothing is left).
std::string snapshotFileName(const std::string& serial, std::chrono::system_clock::time_point t);

// "install-journal.jsonl" in the data folder: one JSON object per line. A "begin"
// record is appended (and flushed) before the first byte goes to a board, an "end"
// record with the outcome when the install ends; a begin without its end is an
// install that a closed, crashed or powerless program never finished.
struct JournalBegin {
  std::string package;  // file name
  std::string board;    // "panel", "module" or "panel+module"
  std::string panelBefore, moduleBefore;
  std::string route;    // "usb" or "wifi"
  std::string card;
  std::string serial;
};

class Journal;

// One journal record for one board write: begun when made, ended with the outcome
// given last (an install left by an unexpected way out ends "Unknown").
class JournalRecord {
 public:
  JournalRecord(Journal& j, const JournalBegin& b);
  JournalRecord(const JournalRecord&) = delete;
  JournalRecord& operator=(const JournalRecord&) = delete;
  ~JournalRecord();
  void outcome(std::string text) { outcome_ = std::move(text); }

 private:
  Journal& j_;
  std::string id_;
  std::string outcome_;
};

class Journal {
 public:
  static constexpr const char* kFile = "install-journal.jsonl";
  explicit Journal(std::filesystem::path dataDir) : dir_(std::move(dataDir)) {}
  // The id of the new record; "" when there is no data folder or it cannot be written.
  std::string begin(const JournalBegin& b);
  void end(const std::string& id, bool ok, const std::string& outcome);
  // The begin records that have neither an end nor a "seen" record, oldest first.
  std::vector<json> unfinished();
  // Marks those records seen, so they are reported once.
  void markSeen(const std::vector<json>& records);
  // The last n records of the file (for the support file).
  std::vector<json> recent(size_t n);

 private:
  Result<std::vector<json>> records();
  void append(const json& record);
  std::filesystem::path dir_;
  std::mutex mu_;
};

}  // namespace nx7::panel
