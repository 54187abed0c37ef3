#pragma once
// The seam between the panel service and everything that touches hardware or the
// network. `real` drives the machine; `sim` is the mockup.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/records.h"
#include "sysbundle/signature.h"
#include "transport/transport.h"

namespace nx7::backend {

using core::Result;

class Backend {
 public:
  virtual ~Backend() = default;
  // Later work adds: CheckAppUpdate, CheckUpdates, CopyUF2, Discover, Download,
  // ESPOpen, ESPReady.
  virtual Result<std::unique_ptr<transport::Transport>> Dial(const core::PortInfo& port) = 0;
  virtual std::string Name() const = 0;
  virtual Result<std::vector<core::PortInfo>> Ports() = 0;
  virtual void SetSim(const std::string& key, bool on) = 0;
  virtual std::vector<core::SimControl> SimControls() = 0;
  virtual Result<> Touch1200(const std::string& portName) = 0;
  virtual std::string WiFiHost(const std::string& address) = 0;
  // Keys this backend trusts beyond the production store (the mockup's own); none by
  // default.
  virtual std::vector<sysbundle::KeyFile> LocalKeys() const { return {}; }
};

// Every key a signature may be proven with through this backend.
inline sysbundle::KeyStore Keys(const Backend& be) {
  auto keys = sysbundle::CompiledKeys();
  keys.local = be.LocalKeys();
  return keys;
}

}  // namespace nx7::backend
