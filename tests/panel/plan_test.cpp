/*
 * Checks the decisions made before a firmware install: what happens to each board, why, and what
 * blocks the start. The first test covers the version comparison for a single board. The others
 * build a package and a device description, pass them with the module version, status and user
 * choices to planOf, and compare the resulting plan. The tables hold inputs and expected results
 * side by side, so a new rule is covered by adding a row. No device is opened; the plan is
 * computed from the values passed in.
 */
#include <gtest/gtest.h>

#include "panel/install.h"

namespace nx7::panel {
namespace {

// The first three fields are the inputs of boardPlan and the other four are the plan expected from
// them.
struct BoardRow {
  const char* installed;
  const char* offered;
  bool reinstall;
  const char* action;
  const char* reason;
  bool selected;
  bool canReinstall;
};

TEST(BoardPlanRows, EachComparisonOutcomeHasItsRow) {
  const char* unknown = "Versions cannot be compared; choose Reinstall to install the packaged version";
  const char* newer = "A newer version is installed; it is kept (no downgrade)";
  // An older board is installed with or without the reinstall choice, and a newer one is kept even
  // when reinstall is asked for. The choice changes the outcome only for equal versions and for
  // versions that cannot be compared, and those are the rows where canReinstall is true. Versions
  // with the same numbers but different suffixes, such as 2.1.0-lab and 2.1.0-field, count as not
  // comparable, as do plain words and an empty version. Selected is true exactly where the action
  // is install.
  const BoardRow rows[] = {
      {"2.1.0", "2.1.0", false, "skip", "Already current", false, true},
      {"2.1.0", "2.1.0", true, "install", "Will be reinstalled", true, true},
      {"2.0.0", "2.1.0", false, "install", "Will be installed", true, false},
      {"2.0.0", "2.1.0", true, "install", "Will be installed", true, false},
      {"2.2.0", "2.1.0", false, "keep_newer", newer, false, false},
      {"2.2.0", "2.1.0", true, "keep_newer", newer, false, false},
      {"custom", "2.1.0", false, "unknown", unknown, false, true},
      {"", "2.1.0", false, "unknown", unknown, false, true},
      // Uncomparable versions installed on request stay reinstallable.
      {"2.1.0-lab", "2.1.0-field", true, "install", "Will be installed", true, true},
      {"2.1.0-lab", "2.1.0-field", false, "unknown", unknown, false, true},
  };
  for (const auto& r : rows) {
    // Adds the row's versions to a failure message, since all rows share the same assertions.
    SCOPED_TRACE(std::string(r.installed) + " -> " + r.offered + (r.reinstall ? " reinstall" : ""));
    auto p = boardPlan("panel", r.installed, r.offered, r.reinstall);
    EXPECT_EQ(p.Board, "panel");
    EXPECT_EQ(p.Installed, r.installed);
    EXPECT_EQ(p.Offered, r.offered);
    EXPECT_EQ(p.Action, r.action);
    EXPECT_EQ(p.Reason, r.reason);
    EXPECT_EQ(p.Selected, r.selected);
    EXPECT_EQ(p.CanReinstall, r.canReinstall);
  }
}

// A combined package that passes every check by default: both minimums, 2.0.0, lie below the
// offered 2.1.0, so a test only changes the value it is about.
fwpkg::Package package(const std::string& panel = "2.1.0", const std::string& module = "2.1.0") {
  fwpkg::Package p;
  p.Sys.Product = "vlm-nx7-system";
  p.Version = panel;
  p.ESPVersion = module;
  p.MinPanel = "2.0.0";
  p.MinModule = "2.0.0";
  return p;
}

// A panel whose firmware forwards module images over USB.
core::DeviceInfo usbPanel(const std::string& firmware) {
  core::DeviceInfo d;
  d.Conn = "usb";
  d.Firmware = firmware;
  d.Accessory = "WIFI";
  // The capabilities are optional as a whole, and ComponentStream within them says whether module
  // images can be forwarded; the plan cases vary the two separately.
  d.DevCaps = core::DeviceCaps{.V = 1, .Bridge = true, .Bulk = 2, .BulkWindow = 4, .ComponentStream = true};
  return d;
}

// The stage list is the same for every plan tested here, blocked or not, and its order matters
// because it is compared as a sequence.
const std::vector<std::string> kPackageStages = {"backup", "panel", "module", "verify"};

// Reduces stages to their IDs so that a comparison covers number and order without depending on
// the labels.
std::vector<std::string> ids(const std::vector<core::Stage>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.ID);
  return out;
}

TEST(InstallPlan, WithoutACombinedPackageOrADeviceTheInstallIsBlocked) {
  // The arguments are package, device, module version, status, module expectation, then the
  // reinstall choices for panel and module. With both package and device absent, the package
  // message wins, so that check comes before the device check.
  auto none = planOf(nullptr, nullptr, "", {}, "unknown", false, false);
  EXPECT_TRUE(none.System);
  EXPECT_EQ(ids(none.Stages), kPackageStages);
  EXPECT_EQ(none.Stages[2].Label, "Wi-Fi module firmware");
  EXPECT_EQ(none.Blocked, "Choose a combined firmware package first.");
  EXPECT_EQ(none.Available, "");

  auto wifiOnly = package();
  // The versions are still those of a good package; the product name alone makes the plan treat it
  // as not combined.
  wifiOnly.Sys.Product = "vlm-nx7-wifi";
  auto dev = usbPanel("2.0.0");
  EXPECT_EQ(planOf(&wifiOnly, &dev, "", {}, "unknown", false, false).Blocked,
            "Choose a combined firmware package first.");

  auto pkg = package("2.1.0");
  auto noDevice = planOf(&pkg, nullptr, "", {}, "unknown", false, false);
  EXPECT_EQ(noDevice.Blocked, "Connect a panel first.");
  // The offered version is shown even without a device, because it comes from the package.
  EXPECT_EQ(noDevice.Available, "2.1.0");
}

// One row of the plan table. Rows use designated initializers, which C++ requires in declaration
// order, so a new field must be placed with that in mind. Fields a row leaves out keep the
// defaults below, and an expected text left out means an empty string.
struct PlanCase {
  const char* name;
  // An empty moduleFw means that no module version is known.
  std::string panelFw, moduleFw;  // installed
  std::string pkgPanel = "2.1.0", pkgModule = "2.1.0";
  std::string minPanel = "2.0.0", minModule = "2.0.0";
  bool reinstallPanel = false, reinstallModule = false;
  // Decides how a silent module is read. With no accessory and no module version, and the panel at
  // 2.0.0, "unknown" gives none, "expected" gives unavailable and "not_fitted" gives not_fitted.
  // If the accessory does report, "not_fitted" is overruled and the module becomes unavailable.
  std::string expectation = "unknown";
  std::string accessory = "WIFI";
  bool forwards = true;  // the device capabilities carry module images
  bool devCaps = true;   // the firmware reported device capabilities at all
  std::string conn = "usb";
  bool moving = false, light = false;
  // expected
  std::string panelAction, moduleAction, moduleReason, blocked;
  // Selected means the board would be installed, and it stays true when the plan is blocked for
  // another reason.
  bool panelSelected = false, moduleSelected = false;
};

TEST(InstallPlan, CasesOfTheComparisonAndTheBoardRules) {
  const std::string current = "Already current";
  const std::string installed = "Will be installed";
  const std::string unreachable = "The Wi-Fi module is not reachable now — its update stays unresolved";
  const std::string silent = "No Wi-Fi module answered; only the panel is updated";
  // Starts with a space because it is appended to the blocked text. It appears only if at least
  // one board could be reinstalled: a newer panel with no module gets no hint, while a newer panel
  // with a current module does.
  const std::string reinstallHint = " Choose Reinstall to install the same version again.";
  // When neither board is selected, the blocked text joins both reasons in lower case, which also
  // turns USB into usb and Wi-Fi into wi-fi inside them.
  const PlanCase cases[] = {
      {.name = "same versions skip", .panelFw = "2.1.0", .moduleFw = "2.1.0", .panelAction = "skip",
       .moduleAction = "skip", .moduleReason = current,
       .blocked = "Nothing to install — panel: already current; Wi-Fi module: already current." + reinstallHint},
      {.name = "reinstall panel", .panelFw = "2.1.0", .moduleFw = "2.1.0", .reinstallPanel = true,
       .panelAction = "install", .moduleAction = "skip", .moduleReason = current, .panelSelected = true},
      {.name = "reinstall module", .panelFw = "2.1.0", .moduleFw = "2.1.0", .reinstallModule = true,
       .panelAction = "skip", .moduleAction = "install", .moduleReason = "Will be reinstalled",
       .moduleSelected = true},
      {.name = "newer panel kept", .panelFw = "2.2.0", .moduleFw = "2.1.0", .panelAction = "keep_newer",
       .moduleAction = "skip", .moduleReason = current,
       .blocked = "Nothing to install — panel: a newer version is installed; it is kept (no downgrade); Wi-Fi module: "
                  "already current." + reinstallHint},
      {.name = "newer panel, no module: nothing reinstallable", .panelFw = "2.2.0", .accessory = "",
       .panelAction = "keep_newer", .moduleAction = "none", .moduleReason = silent,
       .blocked = "Nothing to install — panel: a newer version is installed; it is kept (no downgrade); Wi-Fi module: "
                  "no wi-fi module answered; only the panel is updated."},
      {.name = "both updated", .panelFw = "2.0.0", .moduleFw = "2.0.0", .panelAction = "install",
       .moduleAction = "install", .moduleReason = installed, .panelSelected = true, .moduleSelected = true},
      {.name = "minimum panel above both", .panelFw = "2.0.0", .moduleFw = "2.0.0", .minPanel = "2.5.0",
       .panelAction = "install", .moduleAction = "install", .moduleReason = installed,
       .blocked = "The Wi-Fi module needs panel firmware 2.5.0 or newer; the panel would run 2.1.0.",
       .panelSelected = true, .moduleSelected = true},
      {.name = "minimum panel against the kept panel", .panelFw = "2.1.0", .moduleFw = "2.0.0", .minPanel = "2.1.1",
       .panelAction = "skip", .moduleAction = "install", .moduleReason = installed,
       .blocked = "The Wi-Fi module needs panel firmware 2.1.1 or newer; the panel would run 2.1.0.",
       .moduleSelected = true},
      {.name = "minimum module above the kept module", .panelFw = "2.0.0", .moduleFw = "2.3.0", .minModule = "2.4.0",
       .panelAction = "install", .moduleAction = "keep_newer",
       .moduleReason = "A newer version is installed; it is kept (no downgrade)",
       .blocked = "The panel firmware needs Wi-Fi module 2.4.0 or newer; the module would run 2.3.0.",
       .panelSelected = true},
      {.name = "no module version: minimums not checked", .panelFw = "2.0.0", .minModule = "9.0.0",
       .accessory = "", .panelAction = "install", .moduleAction = "none", .moduleReason = silent,
       .panelSelected = true},
      {.name = "not fitted", .panelFw = "2.0.0", .expectation = "not_fitted", .accessory = "",
       .panelAction = "install", .moduleAction = "not_fitted",
       .moduleReason = "Wi-Fi module not fitted — the panel is updated on its own", .panelSelected = true},
      {.name = "not fitted, yet the accessory reports", .panelFw = "2.0.0", .expectation = "not_fitted",
       .panelAction = "install", .moduleAction = "unavailable", .moduleReason = unreachable, .panelSelected = true},
      {.name = "old firmware: checked later", .panelFw = "1.9.0", .devCaps = false, .panelAction = "install",
       .moduleAction = "later",
       .moduleReason = "Checked after the panel update (this panel firmware cannot reach the module)",
       .panelSelected = true},
      {.name = "old firmware kept: not later", .panelFw = "2.1.0", .expectation = "expected", .accessory = "",
       .devCaps = false, .panelAction = "skip", .moduleAction = "unavailable", .moduleReason = unreachable,
       .blocked = "Nothing to install — panel: already current; Wi-Fi module: the wi-fi module is not reachable now "
                  "— its update stays unresolved." + reinstallHint},
      {.name = "expected but silent", .panelFw = "2.0.0", .expectation = "expected", .accessory = "",
       .panelAction = "install", .moduleAction = "unavailable", .moduleReason = unreachable, .panelSelected = true},
      {.name = "no module anywhere", .panelFw = "2.0.0", .accessory = "", .panelAction = "install",
       .moduleAction = "none", .moduleReason = silent, .panelSelected = true},
      {.name = "no forwarding, panel current", .panelFw = "2.1.0", .moduleFw = "2.0.0", .forwards = false,
       .panelAction = "skip", .moduleAction = "unavailable",
       .moduleReason = "This panel firmware cannot forward module updates over USB",
       .blocked = "Nothing to install — panel: already current; Wi-Fi module: this panel firmware cannot forward "
                  "module updates over usb." + reinstallHint},
      {.name = "no capabilities, panel current", .panelFw = "2.1.0", .moduleFw = "2.0.0", .devCaps = false,
       .panelAction = "skip", .moduleAction = "unavailable",
       .moduleReason = "This panel firmware cannot forward module updates over USB",
       .blocked = "Nothing to install — panel: already current; Wi-Fi module: this panel firmware cannot forward "
                  "module updates over usb." + reinstallHint},
      {.name = "no forwarding, panel updated too", .panelFw = "2.0.0", .moduleFw = "2.0.0", .forwards = false,
       .panelAction = "install", .moduleAction = "install", .moduleReason = installed, .panelSelected = true,
       .moduleSelected = true},
      {.name = "no forwarding rule over Wi-Fi", .panelFw = "2.1.0", .moduleFw = "2.0.0", .forwards = false,
       .conn = "wifi", .panelAction = "skip", .moduleAction = "install", .moduleReason = installed,
       .moduleSelected = true},
      {.name = "cover moving", .panelFw = "2.0.0", .moduleFw = "2.1.0", .moving = true, .light = true,
       .panelAction = "install", .moduleAction = "skip", .moduleReason = current,
       .blocked = "Wait until the cover has stopped.", .panelSelected = true},
      {.name = "light on", .panelFw = "2.0.0", .moduleFw = "2.1.0", .light = true, .panelAction = "install",
       .moduleAction = "skip", .moduleReason = current, .blocked = "Turn the flat light off first.",
       .panelSelected = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkg = package(c.pkgPanel, c.pkgModule);
    // Minimums are checked against the version each board would run afterwards: the offered one if
    // it is selected, otherwise the installed one. A panel going from 2.0.0 to 2.1.0 fails a
    // minimum of 2.5.0 as 2.1.0, and a kept module 2.3.0 fails a minimum of 2.4.0. Without a
    // module version the check is skipped, so even a minimum of 9.0.0 does not block.
    pkg.MinPanel = c.minPanel;
    pkg.MinModule = c.minModule;
    auto dev = usbPanel(c.panelFw);
    dev.Conn = c.conn;
    dev.Accessory = c.accessory;
    // Missing forwarding stops a module update only over USB with a panel that is not being
    // updated. With the panel at 2.1.0 the module is unavailable, but with the panel going from
    // 2.0.0 to 2.1.0, or over Wi-Fi, it is installed.
    if (!c.forwards) dev.DevCaps->ComponentStream = false;
    // Must follow the line above, which dereferences the capabilities. A panel without any, such
    // as 1.9.0, gets its module checked later if the panel itself is updated; if the panel is
    // already current there is no later, and the module is unavailable.
    if (!c.devCaps) dev.DevCaps.reset();
    core::Status st;
    // The row with both the cover moving and the light on expects the cover message, so movement
    // is checked first.
    st.Moving = c.moving;
    st.Light = c.light;
    // The module version is passed on its own because the device description's firmware field is
    // the panel's.
    auto t = planOf(&pkg, &dev, c.moduleFw, st, c.expectation, c.reinstallPanel, c.reinstallModule);
    EXPECT_TRUE(t.System);
    EXPECT_EQ(ids(t.Stages), kPackageStages);
    EXPECT_EQ(t.Route, c.conn);
    // Current and Available describe the panel; the module's versions are in its own board plan.
    EXPECT_EQ(t.Current, c.panelFw);
    EXPECT_EQ(t.Available, c.pkgPanel);
    EXPECT_EQ(t.Panel.Action, c.panelAction);
    EXPECT_EQ(t.Panel.Selected, c.panelSelected);
    EXPECT_EQ(t.Module.Board, "module");
    EXPECT_EQ(t.Module.Offered, c.pkgModule);
    EXPECT_EQ(t.Module.Action, c.moduleAction);
    EXPECT_EQ(t.Module.Reason, c.moduleReason);
    EXPECT_EQ(t.Module.Selected, c.moduleSelected);
    // An empty text means the install may start, so rows that expect none also catch a block that
    // should not be there.
    EXPECT_EQ(t.Blocked, c.blocked);
  }
}

}  // namespace
}  // namespace nx7::panel
