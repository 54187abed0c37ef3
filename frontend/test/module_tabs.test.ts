// @vitest-environment jsdom
import { beforeEach, describe, expect, test } from "vitest";
import type { Controller } from "../src/controller";
import { registerModule, type ModulePages } from "../src/module";
import { ALPACA_NOTE } from "../src/module/alpaca";
import { AP_SAVED_TOAST, BULLETS, CONNECT_TOAST, WIFI_NOTE } from "../src/module/wifi";
import { MAINTENANCE_TEXT, NO_BRIDGE_TEXT, READING_TEXT, USB_TEXT } from "../src/module/frame";
import type { ModuleSnapshot, Tab } from "../src/state";
import type { DeviceInfo } from "../src/types";
import type { PageUi } from "../src/ui/page";
import { bridgedUsb, button, deferred, device, FakeBridge, FakeClock, flush, hiddenUp, pageShell, status, type, wifiDev } from "./fakes";

let bridge: FakeBridge;
let c: Controller;
let ui: PageUi;
let mod: ModulePages;
let clock: FakeClock;


function snapshot(over: Partial<ModuleSnapshot> = {}): ModuleSnapshot {
  return {
    identity: "MOD1",
    boot_id: "b1",
    version: "1.4.0",
    maintenance: false,
    settings: { name: "Roof", hostname: "roofpanel", ssid: "Home", manual_ip: false, ip: "", mask: "", gateway: "", dns: "", alpaca: false },
    network: {
      ssid: "Home", connected: true, rssi: -52, bssid: "aa:bb:cc:dd:ee:ff", assignment: "", ip: "192.168.1.50",
      station_ip: "192.168.1.50", mask: "255.255.255.0", gateway: "192.168.1.1", dns: "192.168.1.1", scanning: false,
      scan_error: "", networks: [{ ssid: "Home", rssi: -52, bssid: "aa" }, { ssid: "Office", rssi: -70 }], ap_active: false,
      ap_ssid: "", ap_ip: "",
    },
    ...over,
  };
}

let module: ModuleSnapshot;

async function open(tab: Tab, dev: DeviceInfo = wifiDev()): Promise<void> {
  c.state.device = dev;
  c.state.status = status();
  await c.showDevice(tab);
  await flush();
}

const all = (sel: string) => [...document.querySelectorAll<HTMLElement>(sel)];
function row(label: string, within: ParentNode = document): string {
  const r = [...within.querySelectorAll(".mod-row")].find((e) => e.querySelector(".mod-row-label")?.textContent === label);
  return r?.querySelector(".mod-row-value")?.textContent ?? "(none)";
}
const panel = (tab: Tab) => document.getElementById("panel-" + tab)!;
const visibleText = (tab: Tab) =>
  [...panel(tab).querySelectorAll<HTMLElement>("*")]
    .filter((e) => e.children.length === 0 && !hiddenUp(e))
    .map((e) => e.textContent ?? "")
    .filter((t) => t !== "");
async function answerConfirm(label: string): Promise<void> {
  await flush();
  button(label, document.querySelector("dialog.confirm[open]")!).click();
  await flush();
}

beforeEach(() => {
  clock = new FakeClock();
  ({ bridge, c, ui } = pageShell());
  mod = registerModule(c, { clock, tick: false });
  module = snapshot();
  bridge.answers.ModuleState = () => structuredClone(module);
});

describe("module tab frame", () => {
  test("over USB without the module bridge: one notice and no read", async () => {
    await open("wifi", device({ accessory: "WIFI" }));
    expect(visibleText("wifi")).toEqual(["Wi-Fi", NO_BRIDGE_TEXT]);
    expect(bridge.called("ModuleState")).toEqual([]);
  });

  test("reading, then the error, then the tab", async () => {
    const d = deferred<ModuleSnapshot>();
    bridge.answers.ModuleState = () => d.promise;
    await open("alpaca");
    expect(visibleText("alpaca")).toEqual(["Alpaca", READING_TEXT]);
    d.reject(new Error("Error: the Wi-Fi module sent an invalid answer; the outcome is unknown"));
    await flush();
    expect(visibleText("alpaca")).toEqual([
      "Alpaca", "The Wi-Fi module could not be read: the Wi-Fi module sent an invalid answer; the outcome is unknown", "Read again",
    ]);
    expect(ui.bannerShown).toBeNull();
    bridge.answers.ModuleState = () => structuredClone(module);
    await c.selectTab("alpaca");
    await flush();
    expect(visibleText("alpaca")).toContain("Connection details");
  });

  test("a failed read over USB offers Read again, which reads at once", async () => {
    bridge.answers.ModuleState = () => {
      throw new Error("the module did not answer through the panel");
    };
    await open("asiair", bridgedUsb());
    expect(visibleText("asiair")).toEqual(expect.arrayContaining(["The Wi-Fi module could not be read: the module did not answer through the panel", "Read again"]));
    const again = button("Read again", panel("asiair"));
    again.focus();
    const d = deferred<ModuleSnapshot>();
    bridge.answers.ModuleState = () => d.promise;
    again.click();
    expect(bridge.called("ModuleState")).toHaveLength(2);
    expect(document.activeElement).toBe(again);
    d.resolve({ ...structuredClone(module), asiair: { connection: "Disconnected" } });
    await flush();
    expect(visibleText("asiair")).toContain("ASIAIR connection");
    expect(ui.bannerShown).toBeNull();
  });

  test.each<[string, DeviceInfo]>([["USB", bridgedUsb()], ["Wi-Fi", wifiDev()]])(
    "over %s the tick tries a failed read again 5 s after it started, until one succeeds",
    async (_route, dev) => {
      let fail = true;
      bridge.answers.ModuleState = () => {
        if (fail) throw new Error("the module did not answer");
        return structuredClone(module);
      };
      await open("wifi", dev);
      const start = c.state.moduleAt;
      const seen: number[] = [];
      for (let t = 500; t <= 15000; t += 500) {
        clock.t = start + t;
        if (t === 10000) fail = false;
        const n = bridge.called("ModuleState").length;
        mod.store.tick();
        await flush();
        if (bridge.called("ModuleState").length > n) seen.push(t);
      }
      // Over USB nothing is read once the tab shows; over Wi-Fi the usual 5 s refresh goes on.
      expect(seen).toEqual(dev.conn === "usb" ? [5000, 10000] : [5000, 10000, 15000]);
      expect(visibleText("wifi")).toContain("Current network");
    },
  );

  test("each tab asks for its sections", async () => {
    await open("wifi");
    await c.selectTab("alpaca");
    await flush();
    expect(bridge.called("ModuleState").map((x) => x.args)).toEqual([[["settings", "network"]], [["settings", "network"]]]);
  });

  test.each<[string, DeviceInfo, Partial<ModuleSnapshot>, string[]]>([
    ["maintenance", wifiDev(), { maintenance: true }, [MAINTENANCE_TEXT]],
    ["over USB through the panel", bridgedUsb(), {}, [USB_TEXT]],
    ["over Wi-Fi", wifiDev(), {}, []],
  ])("notices: %s", async (_what, dev, over, want) => {
    module = snapshot(over);
    await open("wifi", dev);
    expect(all("#panel-wifi .notice").map((e) => e.textContent)).toEqual(want);
  });

  test("a snapshot without the tab's section reads again once the last read is 1.5 s old", async () => {
    module = snapshot();
    delete module.network;
    await open("wifi");
    expect(visibleText("wifi")).toEqual(["Wi-Fi", READING_TEXT]);
    const reads = bridge.called("ModuleState").length;
    c.render();
    expect(bridge.called("ModuleState").length).toBe(reads);
    clock.t += 1501;
    module = snapshot();
    c.render();
    await flush();
    expect(bridge.called("ModuleState").length).toBe(reads + 1);
    expect(visibleText("wifi")).toContain("Current network");
  });

  test("the tab is built once; refreshes and its own changes update it in place", async () => {
    await open("wifi");
    const card = panel("wifi").querySelector(".mod-card");
    module.network!.ssid = "Other";
    await mod.store.read(true);
    expect(panel("wifi").querySelector(".mod-card")).toBe(card);
    expect(panel("wifi").querySelector(".mod-net-name")?.textContent).toBe("Other");
    module.maintenance = true;
    await mod.store.read(true);
    expect(panel("wifi").querySelector(".mod-card")).not.toBe(card);
  });
});

describe("module reads", () => {
  test("an answer from before a context change is dropped, its failure too", async () => {
    await open("wifi");
    for (const how of ["resolve", "reject"] as const) {
      const d = deferred<ModuleSnapshot>();
      bridge.answers.ModuleState = () => d.promise;
      const before = c.state.module;
      const p = mod.store.read(false);
      c.state.ctxGen++;
      if (how === "resolve") d.resolve(snapshot({ identity: "OTHER" }));
      else d.reject(new Error("boom"));
      await p;
      expect(c.state.module).toBe(before);
      expect(c.state.moduleError).toBe("");
      expect(ui.bannerShown).toBeNull();
    }
  });

  test("a failure shows the banner unless quiet, and the error is kept", async () => {
    await open("wifi");
    bridge.answers.ModuleState = () => {
      throw new Error("busy");
    };
    await mod.store.read(true);
    expect(ui.bannerShown).toBeNull();
    expect(c.state.moduleError).toBe("busy");
    await mod.store.read(false);
    expect(ui.bannerShown).toBe("busy");
  });

  test("a slow Alpaca read finishing after a faster ASIAIR read keeps the newer settings", async () => {
    await open("alpaca");
    const slow = deferred<ModuleSnapshot>();
    const fast = deferred<ModuleSnapshot>();
    const order = [slow, fast];
    bridge.answers.ModuleState = () => order.shift()!.promise;
    const a = mod.store.read(true);
    c.state.tab = "asiair";
    clock.t += 100;
    const b = mod.store.read(true);
    const quick = snapshot({ settings: { name: "new", alpaca: true }, asiair: { connection: "Connected" } });
    delete quick.network;
    fast.resolve(quick);
    await b;
    slow.resolve(snapshot({ settings: { name: "old", alpaca: false } }));
    await a;
    expect(c.state.module!.settings).toEqual({ name: "new", alpaca: true });
    expect(c.state.module!.asiair).toEqual({ connection: "Connected" });
    expect(c.state.module!.network?.ssid).toBe("Home");
    expect(mod.store.settingsReadAt()).toBe(clock.t);
  });
});

describe("refresh tick", () => {
  type Case = [string, DeviceInfo, Tab, () => void, number[]];
  // The reads seen at 0.5 s steps over 6 s, counted from the entry read.
  test.each<Case>([
    ["Wi-Fi tab over Wi-Fi reads every 5 s", wifiDev(), "wifi", () => {}, [5000]],
    ["Wi-Fi tab over USB stays idle", bridgedUsb(), "wifi", () => {}, []],
    ["a scan over USB is followed every second", bridgedUsb(), "wifi", () => (module.network!.scanning = true), [1000, 2000, 3000, 4000, 5000, 6000]],
    ["the cover moves: nothing", wifiDev(), "wifi", () => (c.state.status = status({ moving: true })), []],
    ["an action is outstanding: nothing", wifiDev(), "wifi", () => (c.outstanding = 1), []],
    ["a firmware update runs: nothing", wifiDev(), "wifi", () => (c.state.status = status({ busy: "firmware update" })), []],
    ["a recovery runs: nothing", wifiDev(), "wifi", () => (c.state.status = status({ busy: "recovery install" })), []],
    ["ASIAIR tab over USB stays idle", bridgedUsb(), "asiair", () => (module.asiair = { connection: "Connected" }), []],
    ["ASIAIR tab over USB while connecting", bridgedUsb(), "asiair", () => (module.asiair = { connection: "Connecting" }), [1000, 2000, 3000, 4000, 5000, 6000]],
    ["ASIAIR tab over USB while retrying", bridgedUsb(), "asiair", () => (module.asiair = { connection: "Retrying" }), [1000, 2000, 3000, 4000, 5000, 6000]],
    ["ASIAIR tab over USB while scanning", bridgedUsb(), "asiair", () => (module.asiair = { scanning: true }), [1000, 2000, 3000, 4000, 5000, 6000]],
    ["a scan shown on the Wi-Fi tab does not speed up the ASIAIR tab", bridgedUsb(), "asiair", () => (module.network!.scanning = true), []],
    ["Control over Wi-Fi: only after 10 s", wifiDev(), "control", () => {}, []],
    ["Control over Wi-Fi, panel not answering: every 2 s", wifiDev(), "control", () => (c.state.status = status({ healthy: false })), [2000, 4000, 6000]],
    ["Control over USB: entry only", bridgedUsb(), "control", () => (c.state.status = status({ healthy: false })), []],
    ["the Device tab: nothing", wifiDev(), "device", () => {}, []],
  ])("%s", async (_what, dev, tab, prime, want) => {
    await open(tab, dev);
    if (tab !== "device") await mod.store.read(true);
    prime();
    if (tab !== "device") await mod.store.read(true);
    const start = clock.t;
    const base = bridge.called("ModuleState").length;
    const seen: number[] = [];
    for (let t = 500; t <= 6000; t += 500) {
      clock.t = start + t;
      const n = bridge.called("ModuleState").length;
      mod.store.tick();
      await flush();
      if (bridge.called("ModuleState").length > n) seen.push(t);
    }
    expect(seen).toEqual(want);
    expect(bridge.called("ModuleState").length - base).toBe(want.length);
  });

  test("over USB a scan started from the Wi-Fi tab is followed every second until it ends", async () => {
    let answers = 0;
    bridge.answers.ModuleState = () => {
      answers++;
      // The scan runs for the first two reads after it was started.
      return structuredClone({ ...module, network: { ...module.network, scanning: answers >= 2 && answers <= 3 } });
    };
    bridge.answers.ModuleOp = () => ({ ok: true });
    await open("wifi", bridgedUsb());
    const start = clock.t;
    button("Change network").click();
    await flush();
    clock.advance(600);
    await flush();
    const seen: number[] = [];
    for (let t = 1000; t <= 8000; t += 500) {
      clock.t = start + t;
      const n = bridge.called("ModuleState").length;
      mod.store.tick();
      await flush();
      if (bridge.called("ModuleState").length > n) seen.push(t);
    }
    // The re-read 600 ms after the scan saw it running; each later read a second after the one before.
    expect(seen).toEqual([2000, 3000]);
  });

  test("Control over Wi-Fi reads 10 s after the last read", async () => {
    await open("control");
    await mod.store.read(true);
    clock.t += 9999;
    expect(mod.store.due()).toBe(false);
    clock.t += 1;
    expect(mod.store.due()).toBe(true);
    c.state.device = wifiDev({ accessory: "" });
    c.state.device = { ...c.state.device };
    expect(mod.store.due()).toBe(true);
  });

  test("no read while a dialog is open", async () => {
    await open("wifi");
    clock.t += 6000;
    expect(mod.store.due()).toBe(true);
    void c.confirm("Q", "T", "OK");
    expect(mod.store.due()).toBe(false);
  });
});

describe("module writes", () => {
  test("a save toasts in its context and reads again 600 ms later", async () => {
    await open("wifi");
    const reads = bridge.called("ModuleState").length;
    await c.act(() => mod.store.save({ alpaca: true }));
    expect(bridge.called("ModuleSettings").map((x) => x.args)).toEqual([[{ alpaca: true }]]);
    expect(all(".toast-text").map((e) => e.textContent)).toEqual(["Saved to the Wi-Fi module"]);
    clock.advance(599);
    expect(bridge.called("ModuleState").length).toBe(reads);
    clock.advance(1);
    expect(bridge.called("ModuleState").length).toBe(reads + 1);
  });

  test("an operation answers its result; after a context change no toast and no re-read", async () => {
    await open("wifi");
    bridge.answers.ModuleOp = () => ({ ok: true, started: true });
    expect(await mod.store.op("wifi.scan", {}, "Scanning")).toEqual({ ok: true, started: true });
    expect(bridge.called("ModuleOp").map((x) => x.args)).toEqual([["wifi.scan", {}]]);
    const d = deferred();
    bridge.answers.ModuleOp = () => d.promise;
    const p = c.act(() => mod.store.op("module.restart", { confirm: true }, "Restarting"));
    c.state.ctxGen++;
    d.resolve({ ok: true });
    await p;
    const reads = bridge.called("ModuleState").length;
    clock.advance(600);
    expect(all(".toast-text").map((e) => e.textContent)).toEqual(["Scanning"]);
    expect(bridge.called("ModuleState").length).toBe(reads);
  });
});

describe("Alpaca tab", () => {
  test.each<[string, boolean, string, string[]]>([
    [
      "enabled with a name", true, "Roof",
      [
        "Alpaca", ALPACA_NOTE, "Alpaca service", "Enabled", "Enabled. The panel is discoverable on your network.",
        "Connection details", "Enabled", "Device", "Velmora NX7 Roof", "Device type", "CoverCalibrator", "IP address",
        "192.168.1.50", "HTTP port", "80", "Device number", "0", "Connect an application", "01 · Same network",
        "Connect your computer and panel to the same Wi-Fi network.", "02 · Discover the panel",
        "Velmora NX7 Roof", "03 · Connect", "Choose the CoverCalibrator device to control the cover and flat light.",
        "If discovery is unavailable, enter the IP address and port shown here.",
      ],
    ],
    [
      "disabled without a name", false, "",
      [
        "Alpaca", ALPACA_NOTE, "Alpaca service", "Disabled", "Disabled.", "Connection details", "Disabled", "Device",
        "Velmora NX7", "Device type", "CoverCalibrator", "IP address", "192.168.1.50", "HTTP port", "80", "Device number",
        "0", "Connect an application", "01 · Same network", "Connect your computer and panel to the same Wi-Fi network.",
        "02 · Discover the panel", "Velmora NX7", "03 · Connect",
        "Choose the CoverCalibrator device to control the cover and flat light.",
        "If discovery is unavailable, enter the IP address and port shown here.",
      ],
    ],
  ])("texts: %s", async (_what, on, name, want) => {
    module.settings = { ...module.settings, alpaca: on, name };
    await open("alpaca");
    expect(visibleText("alpaca")).toEqual(want);
    expect(all("#panel-alpaca .mod-step-text")[1].textContent).toBe(
      "In your application's Alpaca device setup, discover and select " + (name ? "Velmora NX7 " + name : "Velmora NX7") + ".",
    );
    const config = panel("alpaca").querySelector<HTMLElement>(".mod-config")!;
    expect(config.classList.contains("dim")).toBe(!on);
    expect(config.inert).toBe(!on);
  });

  test("no IP address reads a dash", async () => {
    module.network!.ip = "";
    await open("alpaca");
    expect(row("IP address")).toBe("—");
  });

  test("the switch saves at once; the change round-trips through the module", async () => {
    let stored = false;
    bridge.answers.ModuleState = () => structuredClone({ ...module, settings: { ...module.settings, alpaca: stored } });
    bridge.answers.ModuleSettings = (p) => {
      stored = (p as { alpaca: boolean }).alpaca;
      return null;
    };
    await open("alpaca");
    const sw = panel("alpaca").querySelector<HTMLInputElement>('input[aria-label="Enable Alpaca service"]')!;
    expect(sw.checked).toBe(false);
    sw.click();
    await flush();
    expect(bridge.called("ModuleSettings").map((x) => x.args)).toEqual([[{ alpaca: true }]]);
    expect(all(".toast-text").map((e) => e.textContent)).toEqual(["Saved to the Wi-Fi module"]);
    // Until the re-read, the switch keeps what was saved.
    await mod.store.tick();
    expect(sw.checked).toBe(true);
    clock.advance(600);
    await flush();
    expect(sw.checked).toBe(true);
    expect(c.state.module!.settings!.alpaca).toBe(true);
    expect(visibleText("alpaca")).toContain("Enabled. The panel is discoverable on your network.");
  });

  test("a refresh while the click is on its way does not overwrite it", async () => {
    const d = deferred();
    bridge.answers.ModuleSettings = () => d.promise;
    await open("alpaca");
    const sw = panel("alpaca").querySelector<HTMLInputElement>('input[role="switch"]')!;
    sw.click();
    await mod.store.read(true);
    expect(sw.checked).toBe(true);
    expect(sw.disabled).toBe(true);
    d.resolve(null);
    await flush();
  });

  test("a failed change puts the switch back and shows the banner", async () => {
    bridge.answers.ModuleSettings = () => {
      throw new Error("Error: the Wi-Fi module refused the operation");
    };
    await open("alpaca");
    const sw = panel("alpaca").querySelector<HTMLInputElement>('input[role="switch"]')!;
    sw.click();
    await flush();
    expect(sw.checked).toBe(false);
    expect(ui.bannerShown).toBe("the Wi-Fi module refused the operation");
    expect(visibleText("alpaca")).toContain("Disabled.");
  });

  test.each<[string, () => void]>([
    ["maintenance", () => (module.maintenance = true)],
    ["a panel firmware update", () => (c.state.status = status({ busy: "firmware update" }))],
  ])("the switch is off limits during %s", async (_what, prime) => {
    await open("alpaca");
    prime();
    await mod.store.read(true);
    expect(panel("alpaca").querySelector<HTMLInputElement>('input[role="switch"]')!.disabled).toBe(true);
  });
});

describe("Wi-Fi tab", () => {
  const wifiPanel = () => panel("wifi");
  const pw = () => mod.wifi.password;
  const rowsText = () => all("#panel-wifi .mod-netrow").map((r) => [...r.querySelectorAll(".mod-netrow-text > span")].map((e) => e.textContent));
  async function startSetup(): Promise<void> {
    bridge.answers.ModuleOp = () => ({ ok: true });
    button("Change network").click();
    await flush();
  }
  function choose(name: string, keyboard = false): void {
    const r = all("#panel-wifi .mod-netrow").find((e) => e.querySelector(".mod-netrow-name")?.textContent === name)!;
    const b = r.querySelector("button")!;
    b.dispatchEvent(new MouseEvent("click", { bubbles: true, detail: keyboard ? 0 : 1 }));
  }
  const formErr = () => mod.wifi.form.querySelector(".err-line")!.textContent;

  test.each<[string, Partial<ModuleSnapshot>, Record<string, string>, string, string]>([
    [
      "connected", {},
      { "IP assignment": "Automatic (DHCP)", "IP address": "192.168.1.50", "Subnet mask": "255.255.255.0", Gateway: "192.168.1.1", "DNS server": "192.168.1.1", "Local address": "roofpanel.local" },
      "Home", "2.4 GHz · -52 dBm · BSSID: aa:bb:cc:dd:ee:ff",
    ],
    [
      "not connected: no stale lease",
      { network: { ...snapshot().network, connected: false, assignment: "DHCP" }, settings: { manual_ip: true } },
      { "IP assignment": "DHCP", "IP address": "—", "Subnet mask": "—", Gateway: "—", "DNS server": "—", "Local address": "vlm-nx.local" },
      "Home", "Direct access is available",
    ],
    [
      "manual, no saved network, station address missing",
      { network: { connected: true, rssi: -60, ip: "10.0.0.9", mask: "", scan_error: "" }, settings: { manual_ip: true, hostname: "" } },
      { "IP assignment": "Manual", "IP address": "10.0.0.9", "Subnet mask": "—", Gateway: "—", "DNS server": "—", "Local address": "vlm-nx.local" },
      "No saved network", "2.4 GHz · -60 dBm",
    ],
  ])("current network: %s", async (_what, over, rows, name, quality) => {
    module = snapshot(over);
    await open("wifi");
    for (const [label, value] of Object.entries(rows)) expect([label, row(label, wifiPanel())]).toEqual([label, value]);
    expect(wifiPanel().querySelector(".mod-net-name")!.textContent).toBe(name);
    expect(wifiPanel().querySelector(".mod-net-quality")!.textContent).toBe(quality);
    const b = wifiPanel().querySelector(".mod-card .badge")!;
    expect([b.textContent, b.className]).toEqual(module.network!.connected ? ["Connected", "badge lit"] : ["Disconnected", "badge warn"]);
  });

  test.each<[string, Partial<ModuleSnapshot>, string[]]>([
    ["standby, defaults", {}, ["Standby", "vlmnx-Roof", "192.168.4.1", "••••••••"]],
    [
      "active, reported",
      { network: { ...snapshot().network, ap_active: true, ap_ssid: "NX7-AP", ap_ip: "192.168.5.1" } },
      ["Active", "NX7-AP", "192.168.5.1", "••••••••"],
    ],
  ])("direct access: %s", async (_what, over, want) => {
    module = snapshot(over);
    await open("wifi");
    const cardEl = all("#panel-wifi .mod-card")[1];
    expect([cardEl.querySelector(".badge")!.textContent, row("Network name", cardEl), row("Direct address", cardEl), row("Password", cardEl)]).toEqual(want);
    expect(visibleText("wifi")).toEqual(expect.arrayContaining([
      "Direct access", "Turns on automatically when your Wi-Fi network is unavailable.",
      "The direct network turns off when the panel joins your Wi-Fi.", "Change password", WIFI_NOTE,
    ]));
  });

  test("Change network scans; the list shows names as text, one row per name", async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    module.network!.networks = [
      { ssid: evil, rssi: -40, bssid: "11" }, { ssid: "Office", rssi: -70 }, { ssid: evil, rssi: -30, bssid: "22" }, { ssid: "", rssi: -20 },
    ];
    await open("wifi");
    expect(hiddenUp(mod.wifi.setup)).toBe(true);
    await startSetup();
    expect(bridge.called("ModuleOp").map((x) => x.args)).toEqual([["wifi.scan", {}]]);
    expect(hiddenUp(mod.wifi.setup)).toBe(false);
    expect(wifiPanel().querySelector(".mod-scan-status")!.textContent).toBe("Scanning…");
    expect(rowsText()).toEqual([
      [evil, "Signal: -40 dBm · BSSID: 11"],
      ["Office", "Signal: -70 dBm"],
      ["Can’t find your network?", "Enter the name of a hidden or unlisted network."],
    ]);
    expect(wifiPanel().querySelector("img")).toBeNull();
    expect(all("#panel-wifi .mod-netrow button").map((b) => b.textContent)).toEqual(["Select", "Select", "Enter name"]);
  });

  test.each<[string, Partial<{ scanning: boolean; scan_error: string }>, string | null]>([
    ["a failed scan", { scan_error: "Scan failed: radio busy" }, "Scan failed — radio busy"],
    ["a running scan", { scanning: true }, "Scanning…"],
    ["nothing to say", {}, null],
  ])("scan status: %s", async (_what, over, want) => {
    await open("wifi");
    await startSetup();
    clock.t += 10;
    Object.assign(module.network!, over);
    await mod.store.read(true);
    const st = wifiPanel().querySelector<HTMLElement>(".mod-scan-status")!;
    expect(st.hidden ? null : st.textContent).toBe(want);
    expect(button("Scan again").disabled).toBe(want === "Scanning…");
  });

  test.each<[string, Record<string, unknown>, string, string | null, string[][]]>([
    ["a numeric scan error", { scan_error: 7 }, "2.4 GHz · -52 dBm · BSSID: aa:bb:cc:dd:ee:ff", null, [["Home", "Signal: -52 dBm"]]],
    ["an object scan error", { scan_error: { code: 7 } }, "2.4 GHz · -52 dBm · BSSID: aa:bb:cc:dd:ee:ff", null, [["Home", "Signal: -52 dBm"]]],
    ["networks as an object", { networks: { ssid: "Home" } }, "2.4 GHz · -52 dBm · BSSID: aa:bb:cc:dd:ee:ff", null, []],
    ["networks as a number", { networks: 3 }, "2.4 GHz · -52 dBm · BSSID: aa:bb:cc:dd:ee:ff", null, []],
    ["networks as text", { networks: "Home" }, "2.4 GHz · -52 dBm · BSSID: aa:bb:cc:dd:ee:ff", null, []],
    [
      "odd records in the list",
      { networks: [null, 4, "Home", { ssid: 5 }, { ssid: "Attic", rssi: "-40", bssid: 9 }, { ssid: "Loft", rssi: -61, bssid: "cc" }] },
      "2.4 GHz · -52 dBm · BSSID: aa:bb:cc:dd:ee:ff", null, [["Attic", "Signal: -40 dBm"], ["Loft", "Signal: -61 dBm · BSSID: cc"]],
    ],
    ["no signal strength", { rssi: undefined, bssid: undefined, networks: [{ ssid: "Home" }, { ssid: "Barn", bssid: "dd" }] }, "2.4 GHz", null, [["Home", ""], ["Barn", "BSSID: dd"]]],
    ["a signal strength as text", { rssi: " -50 ", bssid: 12 }, "2.4 GHz · -50 dBm", null, [["Home", "Signal: -52 dBm"]]],
    ["a signal strength that is no number", { rssi: "weak" }, "2.4 GHz · BSSID: aa:bb:cc:dd:ee:ff", null, [["Home", "Signal: -52 dBm"]]],
    ["a text scan error still shows", { scan_error: "radio busy" }, "radio busy", "Scan failed — radio busy", [["Home", "Signal: -52 dBm"]]],
  ])("an odd network section (%s) still renders the whole tab", async (_what, over, quality, scanStatus, rows) => {
    module.network!.networks = [{ ssid: "Home", rssi: -52 }];
    await open("wifi");
    await startSetup();
    clock.t += 10;
    module.network = { ...module.network!, ap_active: true, ap_ssid: "NX7-AP", ...over } as never;
    await mod.store.read(true);
    expect(wifiPanel().querySelector(".mod-net-quality")!.textContent).toBe(quality);
    const st = wifiPanel().querySelector<HTMLElement>(".mod-scan-status")!;
    expect(st.hidden ? null : st.textContent).toBe(scanStatus);
    expect(rowsText().slice(0, -1)).toEqual(rows);
    const direct = all("#panel-wifi .mod-card")[1];
    expect([direct.querySelector(".badge")!.textContent, row("Network name", direct)]).toEqual(["Active", "NX7-AP"]);
  });

  test("a typed password survives a refresh with a changed scan list, keeping focus and selection", async () => {
    await open("wifi");
    await startSetup();
    choose("Office", true);
    expect(document.activeElement).toBe(pw());
    type(pw(), "hunter22");
    pw().setSelectionRange(2, 5);
    module.network!.networks = [{ ssid: "Cafe", rssi: -80 }, { ssid: "Office", rssi: -65 }];
    await mod.store.read(true);
    expect(rowsText()[0]).toEqual(["Cafe", "Signal: -80 dBm"]);
    const officeRow = all("#panel-wifi .mod-netrow")[1];
    expect(officeRow.contains(mod.wifi.form)).toBe(true);
    expect(officeRow.classList.contains("selected")).toBe(true);
    expect(pw().value).toBe("hunter22");
    expect(document.activeElement).toBe(pw());
    expect([pw().selectionStart, pw().selectionEnd]).toEqual([2, 5]);
  });

  test("a chosen network that left the scan keeps its row while the form is open", async () => {
    await open("wifi");
    await startSetup();
    choose("Office");
    module.network!.networks = [{ ssid: "Home", rssi: -50 }];
    await mod.store.read(true);
    expect(rowsText()).toEqual([
      ["Home", "Signal: -50 dBm"],
      ["Office", "Not found in the latest scan"],
      ["Can’t find your network?", "Enter the name of a hidden or unlisted network."],
    ]);
    button("Cancel", mod.wifi.form).click();
    c.render();
    expect(rowsText().map((r) => r[0])).toEqual(["Home", "Can’t find your network?"]);
  });

  test.each<[string, (() => Promise<void>)]>([
    ["Cancel", async () => button("Cancel", mod.wifi.form).click()],
    ["switching to the Alpaca tab", async () => c.selectTab("alpaca")],
    ["Disconnect", async () => c.disconnect()],
  ])("the typed password is gone after %s", async (_what, leave) => {
    await open("wifi");
    await startSetup();
    choose("Office");
    type(pw(), "secret-wifi");
    mod.wifi.form.querySelector<HTMLButtonElement>(".mod-eye")!.click();
    expect(pw().type).toBe("text");
    await leave();
    await flush();
    expect(pw().value).toBe("");
    expect(pw().type).toBe("password");
    expect(mod.wifi.form.hidden).toBe(true);
    expect(all(".mod-netrow.selected")).toEqual([]);
  });

  test("password fields are never remembered by the browser", async () => {
    await open("wifi");
    const inputs = all("#panel-wifi input[type=password]") as HTMLInputElement[];
    expect(inputs.length).toBe(2);
    for (const i of inputs) expect(i.autocomplete).toBe("new-password");
  });

  test("Connect over Wi-Fi asks, saves the change and closes; no password in page state or the log", async () => {
    await open("wifi");
    await startSetup();
    choose("Office");
    type(pw(), "pässwörd-42");
    button("Connect").click();
    await flush();
    const dlg = document.querySelector("dialog.confirm[open]")!;
    expect(dlg.querySelector(".modal-title")!.textContent).toBe("Change the Wi-Fi network?");
    expect(dlg.querySelector(".modal-text")!.textContent).toBe(
      "The module joins Office; this connection will drop. Reconnect from the device list afterwards (or over USB). If joining fails, the module offers its direct network.",
    );
    expect(JSON.stringify(c.state)).not.toContain("pässwörd");
    await answerConfirm("Connect");
    expect(bridge.called("ModuleSettings").map((x) => x.args)).toEqual([[{ ssid: "Office", password: "pässwörd-42", manual_ip: false }]]);
    expect(all(".toast-text").map((e) => e.textContent)).toEqual([CONNECT_TOAST]);
    expect(pw().value).toBe("");
    expect(hiddenUp(mod.wifi.setup)).toBe(true);
    expect(JSON.stringify(c.state)).not.toContain("pässwörd");
    expect(JSON.stringify(bridge.called("UILog"))).not.toContain("pässwörd");
  });

  test("a refused save keeps the form and logs no password", async () => {
    bridge.answers.ModuleSettings = () => {
      throw new Error("the Wi-Fi password is too long");
    };
    await open("wifi", bridgedUsb());
    await startSetup();
    choose("Office");
    type(pw(), "topsecret1");
    button("Connect").click();
    await flush();
    expect(document.querySelector("dialog.confirm[open]")).toBeNull();
    expect(ui.bannerShown).toBe("the Wi-Fi password is too long");
    expect(pw().value).toBe("topsecret1");
    expect(JSON.stringify(bridge.called("UILog"))).not.toContain("topsecret1");
    expect(JSON.stringify(c.state)).not.toContain("topsecret1");
  });

  test.each<[string, string, string, [string, string, string, string] | null, string | null]>([
    ["a hidden network of 33 bytes", "語".repeat(11), "", null, "The network name has at most 32 bytes."],
    ["a hidden network without a name", "   ", "", null, "Enter the network name."],
    ["a password of 64 bytes", "Attic", "ü".repeat(32), null, "The Wi-Fi password has at most 63 bytes."],
    ["a manual address 192.168.1.256", "Attic", "", ["192.168.1.256", "255.255.255.0", "192.168.1.1", "192.168.1.1"], "Enter a valid IP address, subnet mask, gateway and DNS server."],
    ["a manual address 10.0.0.1", "Attic", "", ["10.0.0.1", "255.0.0.0", "10.0.0.254", "10.0.0.254"], null],
  ])("%s", async (_what, name, password, manual, err) => {
    await open("wifi", bridgedUsb());
    await startSetup();
    choose("Can’t find your network?", true);
    expect(document.activeElement).toBe(mod.wifi.nameInput);
    type(mod.wifi.nameInput, name);
    type(pw(), password);
    if (manual) {
      const radio = mod.wifi.form.querySelector<HTMLInputElement>('input[value="manual"]')!;
      radio.click();
      const inputs = [...mod.wifi.form.querySelectorAll<HTMLInputElement>(".mod-addr input")];
      expect(hiddenUp(inputs[0])).toBe(false);
      inputs.forEach((i, n) => type(i, manual[n]));
    }
    button("Connect").click();
    await flush();
    expect(formErr()).toBe(err ?? "");
    expect(bridge.called("ModuleSettings").length).toBe(err ? 0 : 1);
    if (!err) expect(bridge.called("ModuleSettings")[0].args[0]).toMatchObject({ ssid: "Attic", manual_ip: true, ip: "10.0.0.1" });
  });

  test("choosing a network presets the address fields from the module's settings", async () => {
    module.settings = { ...module.settings, manual_ip: true, ip: "192.168.1.77", mask: "255.255.255.0", gateway: "192.168.1.1", dns: "1.1.1.1" };
    await open("wifi");
    await startSetup();
    choose("Office");
    expect(hiddenUp(mod.wifi.nameField)).toBe(true);
    const inputs = [...mod.wifi.form.querySelectorAll<HTMLInputElement>(".mod-addr input")];
    expect(inputs.map((i) => i.value)).toEqual(["192.168.1.77", "255.255.255.0", "192.168.1.1", "1.1.1.1"]);
    expect(hiddenUp(inputs[0])).toBe(false);
  });

  test.each<[string, DeviceInfo, string]>([
    ["over Wi-Fi", wifiDev(), "The direct access network will become available. This connection will drop."],
    ["over USB", bridgedUsb(), "The direct access network will become available."],
  ])("Forget %s", async (_what, dev, text) => {
    await open("wifi", dev);
    button("Forget").click();
    await flush();
    const dlg = document.querySelector("dialog.confirm[open]")!;
    expect([dlg.querySelector(".modal-title")!.textContent, dlg.querySelector(".modal-text")!.textContent]).toEqual(["Forget Wi-Fi network?", text]);
    await answerConfirm("Forget");
    expect(bridge.called("ModuleSettings").map((x) => x.args)).toEqual([[{ ssid: "", password: "", manual_ip: false }]]);
    expect(all(".toast-text").map((e) => e.textContent)).toEqual(["Network forgotten"]);
  });

  test("Forget needs a saved network", async () => {
    module.settings = { ...module.settings, ssid: "" };
    await open("wifi");
    expect(button("Forget").disabled).toBe(true);
  });

  describe("direct-access password", () => {
    async function openForm(): Promise<void> {
      await open("wifi");
      button("Change password").click();
    }
    const save = async (value: string) => {
      type(mod.wifi.apInput, value);
      button("Save password").click();
      await flush();
    };
    const apErr = () => mod.wifi.apForm.querySelector(".err-line")!.textContent;

    test.each<[string, string, string]>([
      ["7 characters", "1234567", "Use 8–63 characters."],
      ["64 characters", "x".repeat(64), "Use 8–63 characters."],
      ["32 two-byte letters (64 bytes)", "ä".repeat(32), "The password has at most 63 bytes."],
    ])("%s is refused before anything is sent", async (_what, value, err) => {
      await openForm();
      await save(value);
      expect(apErr()).toBe(err);
      expect(bridge.called("ModuleSettings")).toEqual([]);
    });

    test("a valid password is saved; the form closes empty", async () => {
      await openForm();
      expect(hiddenUp(button("Save password"))).toBe(false);
      expect(mod.wifi.apInput.autocomplete).toBe("new-password");
      await save("ä".repeat(31));
      expect(bridge.called("ModuleSettings").map((x) => x.args)).toEqual([[{ ap_password: "ä".repeat(31) }]]);
      expect(all(".toast-text").map((e) => e.textContent)).toEqual([AP_SAVED_TOAST]);
      expect(mod.wifi.apInput.value).toBe("");
      expect(mod.wifi.apForm.hidden).toBe(true);
      expect(hiddenUp(button("Change password"))).toBe(false);
      expect(JSON.stringify(c.state)).not.toContain("ä".repeat(31));
    });

    test.each<[string, () => Promise<void>]>([
      ["Cancel", async () => button("Cancel", mod.wifi.apForm).click()],
      ["leaving the tab", async () => c.selectTab("control")],
    ])("%s clears the field", async (_what, close) => {
      await openForm();
      type(mod.wifi.apInput, "abcdefgh9");
      await close();
      expect(mod.wifi.apInput.value).toBe("");
      expect(mod.wifi.apForm.hidden).toBe(true);
    });
  });

  describe("revealed direct-access password", () => {
    const pwRow = () => row("Password", all("#panel-wifi .mod-card")[1]);
    async function reveal(): Promise<void> {
      bridge.answers.RevealAPPassword = () => "apsecret99";
      await open("wifi");
      wifiPanel().querySelector<HTMLButtonElement>('button[aria-label="Show direct-access password"]')!.click();
      await flush();
      expect(pwRow()).toBe("apsecret99");
    }

    test("the eye shows and hides it", async () => {
      await reveal();
      wifiPanel().querySelector<HTMLButtonElement>('button[aria-label="Show direct-access password"]')!.click();
      expect(pwRow()).toBe(BULLETS);
      expect(JSON.stringify(c.state)).not.toContain("apsecret99");
      expect(JSON.stringify(bridge.called("UILog"))).not.toContain("apsecret99");
    });

    test.each<[string, () => Promise<void>]>([
      ["the module restarts", async () => {
        module.boot_id = "b2";
        await mod.store.read(true);
      }],
      ["the tab is left and shown again", async () => {
        await c.selectTab("alpaca");
        await c.selectTab("wifi");
        await flush();
      }],
      ["the connection is lost", async () => {
        bridge.emit("lost", "cable");
        c.state.device = wifiDev();
        c.state.status = status();
        await c.showDevice("wifi");
        await flush();
      }],
    ])("it is forgotten when %s", async (_what, then) => {
      await reveal();
      await then();
      expect(pwRow()).toBe(BULLETS);
    });

    test("an answer arriving after the tab was left is not kept", async () => {
      const d = deferred<string>();
      bridge.answers.RevealAPPassword = () => d.promise;
      await open("wifi");
      wifiPanel().querySelector<HTMLButtonElement>('button[aria-label="Show direct-access password"]')!.click();
      await c.selectTab("alpaca");
      d.resolve("late-secret");
      await flush();
      await c.selectTab("wifi");
      await flush();
      expect(pwRow()).toBe(BULLETS);
    });
  });
});
