#include "backend/sim/sim.h"

namespace nx7::backend {

namespace {

// The mockup world. Simulated panels join it with the device list work; until
// then it offers no ports and no switches.
class Sim final : public Backend {
 public:
  Result<std::unique_ptr<transport::Transport>> Dial(const core::PortInfo&) override {
    return core::fail("not a serial port");
  }
  std::string Name() const override { return "sim"; }
  Result<std::vector<core::PortInfo>> Ports() override { return std::vector<core::PortInfo>{}; }
  void SetSim(const std::string&, bool) override {}
  std::vector<core::SimControl> SimControls() override { return {}; }
  Result<> Touch1200(const std::string&) override { return core::fail("not a serial port"); }
  std::string WiFiHost(const std::string& address) override { return address; }
};

}  // namespace

std::unique_ptr<Backend> makeSim() { return std::make_unique<Sim>(); }

}  // namespace nx7::backend
