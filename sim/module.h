#pragma once
// A simulated NX7 Wi-Fi module: the module's HTTP API (plain HTTP on loopback) with
// write tokens, boot ids, asynchronous panel operations (jobs) and module calls, in
// front of a simulated panel that it reaches over its own link (sim/module_link.h),
// so the panel behaves the same whether the program comes over USB or the network.
//
// API summary
//   auto m = Module::Start(panel);          // options: host, port (0 = any), identity ...
//   m->url() "http://127.0.0.1:PORT", m->port(), m->address() "127.0.0.1:PORT"
//   m->AttachPanel(other)                    another panel behind the module
//   m->InstallMailbox()                      the panel's USB mailbox reaches this module
//   Faults (thread-safe): SetSilence(Hang|Down|None), SetDelay, Restart, RefuseNextPost,
//     SetNanTemperature, SetOldFirmware, SetNextJobOutcomeUnknown, SetJobsNeverEnd,
//     SetLooseForms (answers in other forms: numbers as 270.0, flags as 0/1, members the
//     program does not read in other types, such as "cover":"closed", and a sample time
//     of 1e300),
//     SetRefusal(text) ("" refuses without a text), SetMaintenance,
//     HoldNextState (the next state answer, taken when its request arrives, is sent only at
//     ReleaseState; WaitStateHeld until it is held), SetScanTime (a "wifi.scan" takes that long),
//     SetMalformedReplies(NotJson|NotObject|NoOk) for module calls,
//     SetExportFault(BadCursor|TooManyEvents|NoExportId) for the recording export,
//     RestartAfterNextValidate(on) (once: restarts right after a successful "settings.validate"
//     and stays off the network for restartTime; RestartAfterValidateArmed() until then)
//   ExportsEnded(), ExportOpen()             how the recording exports ended
//   OffNetwork()                             restarting: no HTTP, mailbox requests unanswered
//   Call(request) → reply bytes               a module call document, as the mailbox sends it
//                                            ("" while off the network)
//
// Firmware updates: component envelopes ("N7C1"/"N7C2", checked against their own manifest)
// through the panel's mailbox and bulk stream ("update.begin" → session, bytes, "update.finish",
// "update.status" until "Validated; awaiting commit", "update.commit"; "update.abort") or in one
// POST /api/update. A commit restarts the module (new boot id, the other slot, the envelope's
// version, a new accessory session at the panel); an envelope with the panel image over the
// network restarts the panel into its version. Faults: SetUpdateFaults; Updates() lists what
// arrived.
//
// Module calls "settings.validate" and "settings.set" take the module's settings with its
// own rules. A configuration write carries "expected_module" (the module's identity) and
// may carry "expected_panel" {serial, boot_id, ownership_epoch}; each one given must match
// (the serial ignoring case, against the module's own view of its panel), else "expected
// module mismatch" / "expected panel mismatch". Only a configuration write may set the
// ASIAIR members (air_host ...) to non-empty texts. "password" "" means an open network.
// "settings.validate" writes nothing; "settings.set" stores everything but the expected_*.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "sim/module_link.h"
#include "sim/panel.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace nx7::sim {

// How the module's firmware update misbehaves.
struct UpdateFaults {
  bool refuseEnvelope = false;  // validation fails ("signature verification failed")
  bool neverReconnect = false;  // after the commit the module stays away (network and panel)
  bool keepBootId = false;      // a restart keeps the boot id
  std::string otherVersion;     // after the commit the module runs this version instead
  bool signedOnly = false;      // signed updates required, no signed transport offered
  bool signedStream = false;    // offers "components-v2"
  // After the commit's restart:
  bool keepSlot = false;        // the slot does not change
  bool hideBootId = false;      // no boot id in the state
  std::string identityAfter;    // another module identity
  std::string bootResult;       // another boot result
  std::shared_ptr<Panel> panelAfter;  // another panel behind the module
  size_t stallAfter = 0;        // the module takes no more bulk bytes past this many (0: never stalls)
  bool failWithoutReason = false;  // POST /api/update answers 200 {"ok":false} and installs nothing
  int blankSerialSamples = 0;   // after the commit's restart, this many samples report the panel without its serial
};

// One envelope as it arrived.
struct UpdateSeen {
  std::string route;  // "usb" or "http"
  std::string format;
  unsigned flags = 0;
  std::string reinstall;  // "X-NX7-Reinstall", or "true"/"false" from "reinstall_esp"
  size_t bytes = 0;
};

struct ModuleOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string version = "2.4.1";
  std::string identity = "nx7w-3c71bf0a12e4";
  std::string name = "NX7 Flat Panel";
  std::string hostname = "nx7-panel";
  std::string ssid = "Observatory";
  std::string apPassword = "nx7-direct";
  ModuleWire wire = ModuleWire::Accessory;
  std::chrono::milliseconds poll{100};  // how often the panel is sampled
  // How long a restart after "settings.validate" keeps the module off the network
  // (Restart() and "module.restart" are instant).
  std::chrono::milliseconds restartTime{1500};
};

class Module {
 public:
  // How the module fails to answer.
  enum class Silence {
    None,
    Hang,  // connections are accepted, requests never answered (until switched off)
    Down,  // the server stops listening: connections are refused
  };

  static core::Result<std::unique_ptr<Module>> Start(std::shared_ptr<Panel> panel, ModuleOptions o = {});
  ~Module();  // Stop()
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Stops serving, ends waits in progress and joins every thread of the module.
  void Stop();

  int port() const { return port_; }
  std::string address() const;  // "HOST:PORT"
  std::string url() const;      // "http://HOST:PORT"

  // The panel behind the module; the module's link moves to it at once.
  void AttachPanel(std::shared_ptr<Panel> panel, ModuleWire wire = ModuleWire::Accessory);
  std::shared_ptr<Panel> panel();
  // Makes this module the panel's module: its USB mailbox requests reach Call.
  void InstallMailbox();

  std::string token();
  uint32_t bootId();

  // ---- faults ----
  void SetSilence(Silence s);
  void SetDelay(std::chrono::milliseconds d);  // before every answer
  void Restart();                              // new boot id and token; jobs are lost
  void RefuseNextPost();                       // the next POST answers 403 once
  void SetNanTemperature(bool on);             // "temperature":nan in the state
  void SetOldFirmware(bool on);                // no protocol v2: /api/v2/... answer 404
  void SetLooseForms(bool on);                 // answers in the other forms JSON allows
  void SetNextJobOutcomeUnknown();             // the next job ends OutcomeUnknown
  void SetJobsNeverEnd(bool on);               // jobs stay Running while on
  void SetRefusal(std::optional<std::string> error);  // operations and actions fail with it
  void SetMaintenance(bool on);
  void HoldNextState();
  bool WaitStateHeld(std::chrono::milliseconds limit);
  void ReleaseState();
  uint64_t StateReads();  // state requests received so far
  void SetScanTime(std::chrono::milliseconds d);
  // How module call answers are spoiled.
  enum class Malformed { None, NotJson, NotObject, NoOk };
  void SetMalformedReplies(Malformed m);
  // How the recording export misbehaves.
  enum class ExportFault {
    None,
    BadCursor,      // "next" runs one past the items of a page
    TooManyEvents,  // the capture reports 1001 events more than it holds
    NoExportId,     // the export begins with id 0
  };
  void SetExportFault(ExportFault f);
  void RestartAfterNextValidate(bool on);
  bool RestartAfterValidateArmed();
  bool OffNetwork();
  int ExportsEnded();  // "end" calls received
  bool ExportOpen();   // an export was begun and not ended

  void SetUpdateFaults(UpdateFaults f);
  std::vector<UpdateSeen> Updates();
  std::string version();  // the firmware it runs
  std::string slot();     // "ota_0" or "ota_1"

  // A module call document {"operation", "args"} → its reply document.
  std::string Call(const std::string& request);

  struct Impl;

 private:
  Module() = default;
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace nx7::sim
