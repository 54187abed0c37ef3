#include "backend/sim/sim.h"

#include <array>
#include <mutex>

#include "backend/ports.h"
#include "sim/panel.h"
#include "sim/panel_transport.h"

namespace nx7::backend {

namespace {

using std::chrono::milliseconds;

// One simulated USB device of the mockup world.
struct SimDevice {
  core::PortInfo port;
  sim::PanelOptions options;
  std::shared_ptr<sim::Panel> panel;
  bool plugged = false;
};

core::PortInfo simPort(const std::string& name, const std::string& serial) {
  core::PortInfo p;
  p.Name = name;
  p.Conn = "usb";
  p.NX7 = true;
  p.VID = "2E8A";
  p.PID = "000A";
  p.Product = "Velmora NX7";
  p.Serial = serial;
  return p;
}

// The mockup: simulated panels on simulated ports, and switches for the page.
class Sim final : public Backend {
 public:
  Sim() {
    main_.port = simPort("/dev/ttySIM0", "E6614C311B7A8F2D");
    main_.options.serial = main_.port.Serial;
    main_.options.product = 1;
    second_.port = simPort("/dev/ttySIM1", "E6614C311B7A9A10");
    second_.options.serial = second_.port.Serial;
    second_.options.product = 4;  // NX7+: heater and temperature sensor
    second_.options.version = "1.1.3.0";
    // A panel whose texts carry markup: the page must show them literally.
    markup_.port = simPort("/dev/ttySIM2", "E6614C311B7A<B>1");
    markup_.options.serial = markup_.port.Serial;
    // No round brackets: they would end the panel's reply early.
    markup_.options.version = "<img src=x onerror=window.nx7Pwned=1>";
    makePanel(main_);
    makePanel(second_);
    makePanel(markup_);
    markup_.panel->SetStatusLine("<script>window.nx7Pwned=1</script> LED <i>warm</i>");
    main_.plugged = true;
    setSwitch("plugged", true);
  }

  Result<std::unique_ptr<transport::Transport>> Dial(const core::PortInfo& port) override {
    if (port.Conn != "usb") return core::fail("not a serial port");
    std::shared_ptr<sim::Panel> panel;
    {
      std::lock_guard lk(mu_);
      for (SimDevice* d : devices()) {
        if (d->port.Name == port.Name && d->plugged) panel = d->panel;
      }
    }
    if (!panel) return core::fail("cannot open " + port.Name + ": no such file or directory");
    auto t = sim::PanelTransport::Open(panel, port.Name);
    if (!t) return core::fail(t.error());
    return std::unique_ptr<transport::Transport>(std::move(*t));
  }

  std::string Name() const override { return "sim"; }

  Result<std::vector<core::PortInfo>> Ports() override {
    std::lock_guard lk(mu_);
    std::vector<core::PortInfo> out;
    for (SimDevice* d : devices()) {
      if (d->plugged) out.push_back(d->port);
    }
    if (on("bootdrive")) out.push_back(bootDrivePort("/media/mockup/RPI-RP2"));
    return out;
  }

  void SetSim(const std::string& key, bool value) override {
    std::lock_guard lk(mu_);
    if (!setSwitch(key, value)) return;
    if (key == "plugged") {
      plug(main_, value);
    } else if (key == "second") {
      plug(second_, value);
    } else if (key == "markup") {
      plug(markup_, value);
    } else if (key == "presetwriter") {
      // Someone else (the panel's buttons, the module's page) edits a preset now;
      // the name must pass the panel's own rule (at most 10 characters).
      if (value) main_.panel->ExternalPresetEdit(2, true, 1234, "Elsewhere");
      setSwitch(key, false);
    } else if (key == "legacy") {
      // Other firmware means another panel: it is replugged with the new firmware.
      main_.options.legacy = value;
      main_.options.version.clear();
      bool was = main_.plugged;
      plug(main_, false);
      makePanel(main_);
      plug(main_, was);
    } else {
      applyFaults(main_);
    }
  }

  std::vector<core::SimControl> SimControls() override {
    std::lock_guard lk(mu_);
    return controls_;
  }

  Result<> Touch1200(const std::string&) override { return core::fail("the mockup has no boot loader"); }
  std::string WiFiHost(const std::string& address) override { return address; }
  std::vector<sysbundle::KeyFile> LocalKeys() const override { return MockupKeys(); }

 private:
  std::array<SimDevice*, 3> devices() { return {&main_, &second_, &markup_}; }

  bool on(const std::string& key) const {
    for (const auto& c : controls_) {
      if (c.Key == key) return c.On;
    }
    return false;
  }

  bool setSwitch(const std::string& key, bool value) {
    for (auto& c : controls_) {
      if (c.Key == key) {
        c.On = value;
        return true;
      }
    }
    return false;
  }

  void makePanel(SimDevice& d) {
    d.panel = std::make_shared<sim::Panel>(d.options);
    applyFaults(d);
  }

  // Unplugging makes the panel vanish from the bus: an open link sees write errors.
  void plug(SimDevice& d, bool in) {
    d.plugged = in;
    d.panel->SetFault(sim::Fault::Vanished, !in);
  }

  void applyFaults(SimDevice& d) {
    if (&d != &main_) return;
    d.panel->SetFault(sim::Fault::Mute, on("mute"));
    d.panel->SetReplyDelay(on("slow") ? milliseconds(400) : milliseconds(0));
    d.panel->SetObstacleAt(on("obstacle") ? std::optional<int>(150) : std::nullopt);
    d.panel->SetCalibrated(!on("uncalibrated"));
  }

  std::mutex mu_;
  SimDevice main_;
  SimDevice second_;
  SimDevice markup_;
  std::vector<core::SimControl> controls_ = {
      {"plugged", "Panel plugged in", false},
      {"second", "Second panel (NX7+)", false},
      {"legacy", "Legacy firmware", false},
      {"mute", "Panel stops answering", false},
      {"slow", "Slow answers", false},
      {"obstacle", "Cover obstacle", false},
      {"uncalibrated", "Not calibrated", false},
      {"bootdrive", "Board in update mode", false},
      {"markup", "Panel with markup in its texts", false},
      {"presetwriter", "Edit a preset elsewhere (once)", false},
  };
};

}  // namespace

std::unique_ptr<Backend> makeSim() { return std::make_unique<Sim>(); }

}  // namespace nx7::backend
