// @vitest-environment jsdom
import { beforeEach, describe, expect, test } from "vitest";
import { Controller } from "../src/controller";
import { registerHome, type HomeScreen, type SimPanel } from "../src/home";
import type { DeviceCard } from "../src/types";
import { PageUi } from "../src/ui/page";
import { deferred, device, FakeBridge, flush, status } from "./fakes";
import { card, usb, wifi } from "./home-fixtures";

let bridge: FakeBridge;
let c: Controller;
let ui: PageUi;
let home: HomeScreen;
let sim: SimPanel;
let cards: DeviceCard[];

const A = card({ id: "panel:AAAA", label: "NX7", identity: "…AAAA", routes: [usb(true, "/dev/ttyACM0")] });
const B = card({ id: "panel:BBBB", label: "NX7+", name: "Roof", identity: "…BBBB", address: "/dev/ttyACM1", routes: [usb(true, "/dev/ttyACM1")] });
const BOTH = card({ id: "panel:CCCC", label: "SNX7", identity: "…CCCC", conn: "wifi", routes: [usb(true, "/dev/ttyACM2"), wifi(true, "nx-c.local")] });
const GONE = card({ id: "panel:DDDD", label: "RQ5", present: false, saved: true, routes: [usb(false, "/dev/ttyACM9")] });
const BOOT = card({ id: "boot:/media/RPI-RP2", conn: "boot", label: "NX7 in update mode", identity: "RPI-RP2 drive", address: "/media/RPI-RP2", routes: null, panelSerial: "" });
const NET = card({ id: "wifi:MOD1", conn: "wifi", label: "NX7", identity: "", address: "nx-d.local", routes: [wifi(true, "nx-d.local")] });

function cardEl(id: string): HTMLElement {
  const el = document.querySelector<HTMLElement>(`[data-card-id="${id}"]`);
  if (!el) throw new Error("no card " + id);
  return el;
}
const ids = (sel: string) => [...document.querySelectorAll<HTMLElement>(`${sel} [data-card-id]`)].map((e) => e.dataset.cardId);
const texts = (root: ParentNode, sel: string) => [...root.querySelectorAll(sel)].map((e) => e.textContent);
const visible = (el: Element | null) => {
  for (let e = el as HTMLElement | null; e; e = e.parentElement) if (e.hidden) return false;
  return !!el;
};
const menu = () => document.querySelector<HTMLElement>(".card-menu");
function menuItem(label: string): HTMLButtonElement {
  const b = [...document.querySelectorAll<HTMLButtonElement>(".card-menu [role=menuitem]")].find((x) => x.textContent === label);
  if (!b) throw new Error("no menu item " + label);
  return b;
}

async function showHome(list: DeviceCard[]): Promise<void> {
  cards = list;
  c.showStart();
  await flush();
}

beforeEach(() => {
  document.body.replaceChildren();
  const root = document.createElement("div");
  document.body.appendChild(root);
  bridge = new FakeBridge();
  cards = [];
  bridge.answers.Devices = () => cards;
  bridge.answers.GetStatus = () => status();
  c = new Controller(bridge, { setTimeout: () => 0, setInterval: () => 0 });
  ui = new PageUi(c, root);
  ({ home, sim } = registerHome(c, ui));
});

describe("cards", () => {
  test("local and network sections in the back end's order, with their texts", async () => {
    await showHome([NET, B, BOTH, BOOT, A, GONE]);
    expect(ids(".home-body section:first-child")).toEqual(["panel:BBBB", "panel:CCCC", "boot:/media/RPI-RP2", "panel:AAAA", "panel:DDDD"]);
    expect(ids("section[aria-labelledby=net-title]")).toEqual(["wifi:MOD1"]);
    expect(texts(document, ".devsec-head h2")).toEqual(["Local devices", "Network devices"]);
    expect(document.querySelector(".devsec-note")?.textContent).toBe("Connected by USB");

    const b = cardEl("panel:BBBB");
    expect(b.querySelector(".card-title")?.textContent).toBe("NX7+");
    expect(b.querySelector(".card-line")?.textContent).toBe("Roof · …BBBB");
    expect(texts(b, ".badge")).toEqual(["/dev/ttyACM1"]);
    expect(texts(cardEl("panel:CCCC"), ".badge")).toEqual(["/dev/ttyACM2", "WiFi nx-c.local"]);
    const boot = cardEl("boot:/media/RPI-RP2");
    expect(boot.classList.contains("boot")).toBe(true);
    expect(texts(boot, ".badge")).toEqual(["/media/RPI-RP2", "Recovery install"]);
    const gone = cardEl("panel:DDDD");
    expect(gone.classList.contains("absent")).toBe(true);
    expect(texts(gone, ".badge")).toEqual(["/dev/ttyACM9", "Not connected"]);
    expect(gone.querySelector(".card-main")?.getAttribute("tabindex")).toBe("-1");
    expect(b.querySelector(".card-main")?.getAttribute("tabindex")).toBeNull();
    // More only where the menu has items.
    expect(["panel:AAAA", "panel:CCCC", "panel:DDDD", "boot:/media/RPI-RP2"].map((id) => !!cardEl(id).querySelector(".card-more"))).toEqual([
      false, true, true, false,
    ]);
    expect(cardEl("panel:CCCC").querySelector(".card-more")?.getAttribute("aria-label")).toBe("More actions");
  });

  test("a panel also on USB gets a jump button in the network section, which focuses its card", async () => {
    await showHome([A, card({ ...BOTH, name: "Dome" })]);
    const net = document.querySelector<HTMLElement>("section[aria-labelledby=net-title]")!;
    expect(visible(net)).toBe(true);
    expect(ids("section[aria-labelledby=net-title]")).toEqual([]);
    expect(net.querySelector(".empty-title")?.textContent).toBe("Found on the network — also connected by USB");
    const jump = net.querySelector<HTMLButtonElement>(".jumps button")!;
    expect(jump.textContent).toBe("SNX7 “Dome”");
    jump.click();
    expect(document.activeElement).toBe(cardEl("panel:CCCC").querySelector(".card-main"));
    expect(cardEl("panel:CCCC").classList.contains("highlight")).toBe(true);
  });

  test("empty sections: a placeholder in each", async () => {
    await showHome([]);
    const local = document.querySelector("section[aria-labelledby=local-title]")!;
    expect(local.querySelector(".cards-empty .empty-title")?.textContent).toBe("No panel on USB");
    expect(local.querySelector(".cards-empty .empty-text")?.textContent).toBe("Connect the NX7 with a USB cable.");
    const net = document.querySelector("section[aria-labelledby=net-title]")!;
    expect(visible(net)).toBe(true);
    expect(net.querySelector(".cards-empty .empty-title")?.textContent).toBe("Searching the network…");
  });

  test("texts from devices stay text", async () => {
    const evil = card({ id: "panel:<b>X</b>", label: "<img src=x onerror=alert(1)>", name: "<script>alert(2)</script>", identity: "…<b>1</b>", firmware: "<i>2</i>", routes: [usb(true, "<svg onload=alert(3)>")] });
    await showHome([evil]);
    const el = document.querySelector<HTMLElement>(".card")!;
    expect(el.querySelectorAll("img, script, b, i").length).toBe(0);
    expect(el.querySelector(".card-title")?.textContent).toBe("<img src=x onerror=alert(1)>");
    expect(el.querySelector(".card-line")?.textContent).toBe("<script>alert(2)</script> · …<b>1</b>");
    expect(texts(el, ".badge")).toEqual(["<svg onload=alert(3)>", "Firmware <i>2</i>"]);
    expect(el.dataset.cardId).toBe("panel:<b>X</b>");
  });
});

describe("refresh rules", () => {
  test("skipped outside the start screen, while flashing, while a menu is open or a card connects", async () => {
    await showHome([BOTH, A]);
    const reads = () => bridge.called("Devices").length;
    let n = reads();

    c.state.view = "device";
    await c.refreshCards();
    expect(reads()).toBe(n);
    c.state.view = "home";

    c.state.status = status({ busy: "recovery install" });
    await c.refreshCards();
    expect(reads()).toBe(n);
    c.state.status = status();

    cardEl("panel:CCCC").querySelector<HTMLButtonElement>(".card-more")!.click();
    expect(menu()).not.toBeNull();
    await c.refreshCards();
    expect(reads()).toBe(n);
    c.onEscape();
    expect(menu()).toBeNull();

    const open = deferred<unknown>();
    bridge.answers.ConnectDevice = () => open.promise;
    cardEl("panel:AAAA").querySelector<HTMLButtonElement>(".card-main")!.click();
    await flush();
    await c.refreshCards();
    expect(reads()).toBe(n);
    open.reject(new Error("port busy"));
    await flush();
    // The failed connect refreshes at once.
    expect(reads()).toBe(n + 1);
    n = reads();
    await c.refreshCards();
    expect(reads()).toBe(n + 1);
  });

  test("an answer that arrives after a menu opened or the view changed is dropped", async () => {
    await showHome([BOTH]);
    const late = deferred<DeviceCard[]>();
    bridge.answers.Devices = () => late.promise;
    const r = c.refreshCards();
    cardEl("panel:CCCC").querySelector<HTMLButtonElement>(".card-more")!.click();
    late.resolve([BOTH, A]);
    await r;
    expect(c.state.cards?.map((x) => x.id)).toEqual(["panel:CCCC"]);
    expect(menu()).not.toBeNull();
    c.onEscape();

    const later = deferred<DeviceCard[]>();
    bridge.answers.Devices = () => later.promise;
    const r2 = c.refreshCards();
    c.state.view = "device";
    later.resolve([A]);
    await r2;
    expect(c.state.cards?.map((x) => x.id)).toEqual(["panel:CCCC"]);
  });

  test("a failed read changes nothing and shows no banner", async () => {
    await showHome([A]);
    bridge.answers.Devices = () => {
      throw new Error("port listing failed");
    };
    await c.refreshCards();
    expect(ids(".home-body")).toEqual(["panel:AAAA"]);
    expect(ui.bannerShown).toBeNull();
  });

  test("a failed first read keeps the waiting text and says nothing of the failure", async () => {
    bridge.answers.Devices = () => {
      throw new Error("not available yet: Devices");
    };
    await showHome([]);
    const local = document.querySelector(".home-body section")!;
    expect(texts(local, ".empty-title")).toEqual(["Looking for devices…"]);
    expect(texts(local, ".empty-text")).toEqual(["Panels connected by USB appear here."]);
    expect(document.body.textContent).not.toMatch(/not available/i);
    expect(ui.bannerShown).toBeNull();
    bridge.answers.Devices = () => [A];
    await c.refreshCards();
    expect(ids(".home-body")).toEqual(["panel:AAAA"]);
  });

  test("a refresh asked for while one is on its way runs again afterwards", async () => {
    await showHome([A]);
    const first = deferred<DeviceCard[]>();
    let n = 0;
    bridge.answers.Devices = () => (++n === 1 ? first.promise : [A, B]);
    const r = c.refreshCards();
    void c.refreshCards(); // e.g. after Forget: the first answer may predate it
    first.resolve([A]);
    await r;
    await flush();
    expect(n).toBe(2);
    expect(ids(".home-body")).toEqual(["panel:AAAA", "panel:BBBB"]);
  });
});

describe("keyed rendering", () => {
  test("only changed cards are rebuilt and the keyboard focus stays on its card", async () => {
    await showHome([A, B, BOTH]);
    const aEl = cardEl("panel:AAAA");
    const bEl = cardEl("panel:BBBB");
    cardEl("panel:BBBB").querySelector<HTMLButtonElement>(".card-main")!.focus();

    // B changes and moves to the front; A is untouched.
    await showHome([card({ ...B, firmware: "2.1.0" }), A, BOTH]);
    expect(ids(".home-body")).toEqual(["panel:BBBB", "panel:AAAA", "panel:CCCC"]);
    expect(cardEl("panel:AAAA")).toBe(aEl);
    expect(cardEl("panel:BBBB")).not.toBe(bEl);
    expect(texts(cardEl("panel:BBBB"), ".badge")).toContain("Firmware 2.1.0");
    expect(document.activeElement).toBe(cardEl("panel:BBBB").querySelector(".card-main"));

    // The focus on a More button stays on that card's More button.
    cardEl("panel:CCCC").querySelector<HTMLButtonElement>(".card-more")!.focus();
    await showHome([B, A, card({ ...BOTH, name: "Dome" })]);
    expect(document.activeElement).toBe(cardEl("panel:CCCC").querySelector(".card-more"));
  });

  test("an unchanged list leaves the DOM alone", async () => {
    await showHome([A, BOTH]);
    const list = document.querySelector(".home-body")!;
    const seen: MutationRecord[] = [];
    const mo = new MutationObserver((r) => seen.push(...r));
    mo.observe(list, { subtree: true, childList: true, attributes: true, characterData: true });
    await showHome([{ ...A }, { ...BOTH }]);
    await flush();
    expect(seen).toEqual([]);
    mo.disconnect();
  });

  test("a card that is gone takes nobody's focus", async () => {
    await showHome([A, B]);
    cardEl("panel:BBBB").querySelector<HTMLButtonElement>(".card-main")!.focus();
    await showHome([A]);
    expect(ids(".home-body")).toEqual(["panel:AAAA"]);
    expect(document.activeElement).toBe(document.body);
  });
});

describe("opening a card", () => {
  test("default route: connecting badge, connect, status, package, then the Control tab", async () => {
    await showHome([A]);
    const open = deferred<unknown>();
    bridge.answers.ConnectDevice = () => open.promise;
    bridge.answers.Package = () => ({ name: "nx7-2.1.0.vlm" });
    const ext = { checkFirmwareRelease: 0, readPresets: 0 };
    c.pages.provide("offers", { checkApp: () => {}, checkFirmware: () => void ext.checkFirmwareRelease++, context: () => "" });
    c.pages.provide("settings", { read: () => {}, readPresets: () => void ext.readPresets++, editPreset: () => {} });
    c.state.settings = {} as never;
    c.state.settingsError = "old";
    const gen = c.state.ctxGen;

    const main = cardEl("panel:AAAA").querySelector<HTMLButtonElement>(".card-main")!;
    main.click();
    await flush();
    expect(texts(cardEl("panel:AAAA"), ".badge")).toContain("Connecting…");
    expect(cardEl("panel:AAAA").querySelector(".badge.pulse")?.textContent).toBe("Connecting…");
    main.click(); // ignored while it connects
    cardEl("panel:AAAA").querySelector<HTMLButtonElement>(".card-main")!.click();
    expect(bridge.called("ConnectDevice")).toHaveLength(1);
    expect(bridge.called("ConnectDevice")[0].args).toEqual(["panel:AAAA"]);

    open.resolve(device({ cardId: "panel:AAAA" }));
    await flush();
    await flush();
    expect(c.state.view).toBe("device");
    expect(c.state.tab).toBe("control");
    expect(c.state.device?.cardId).toBe("panel:AAAA");
    expect(c.state.status?.connected).toBe(true);
    expect(c.state.pkg?.name).toBe("nx7-2.1.0.vlm");
    expect(c.state.ctxGen).toBe(gen + 1);
    expect([c.state.settings, c.state.settingsError]).toEqual([null, ""]);
    expect(ext).toEqual({ checkFirmwareRelease: 1, readPresets: 1 });
    expect(bridge.calls.map((x) => x.method).filter((m) => m !== "Devices" && m !== "NetSearchState" && m !== "UILog")).toEqual(["ConnectDevice", "GetStatus", "Package"]);
    expect(home.connecting.size).toBe(0);
  });

  test("a failed connect shows the banner, drops the mark and refreshes", async () => {
    await showHome([A]);
    bridge.answers.ConnectDevice = () => {
      throw new Error("Error: this panel is not reachable now (USB or network)");
    };
    const before = bridge.called("Devices").length;
    cardEl("panel:AAAA").querySelector<HTMLButtonElement>(".card-main")!.click();
    await flush();
    await flush();
    expect(c.state.view).toBe("home");
    expect(ui.bannerShown).toBe("this panel is not reachable now (USB or network)");
    expect(texts(cardEl("panel:AAAA"), ".badge")).not.toContain("Connecting…");
    expect(bridge.called("Devices").length).toBe(before + 1);
    expect(c.state.device).toBeNull();
  });

  test("the package being unavailable does not stop the opening", async () => {
    await showHome([A]);
    bridge.answers.ConnectDevice = () => device();
    bridge.answers.Package = () => {
      throw new Error("not available yet: Package");
    };
    cardEl("panel:AAAA").querySelector<HTMLButtonElement>(".card-main")!.click();
    await flush();
    await flush();
    expect(c.state.view).toBe("device");
    expect(ui.bannerShown).toBeNull();
  });

  test("absent cards and cards with a note do not open; the note is the tooltip", async () => {
    const noted = card({ id: "wifi:OLD", conn: "wifi", note: "update the WiFi module first", routes: [wifi(true, "nx-o.local", "update the WiFi module first")] });
    await showHome([GONE, noted]);
    for (const id of ["panel:DDDD", "wifi:OLD"]) cardEl(id).querySelector<HTMLButtonElement>(".card-main")!.click();
    await flush();
    expect(bridge.called("ConnectDevice")).toEqual([]);
    const main = cardEl("wifi:OLD").querySelector(".card-main")!;
    expect(main.getAttribute("title")).toBe("update the WiFi module first");
    expect(main.getAttribute("aria-disabled")).toBe("true");
    expect(texts(cardEl("wifi:OLD"), ".badge")).toEqual(["WiFi nx-o.local", "Module update needed"]);
  });

  test("a boot card opens update mode on the Device tab without connecting", async () => {
    await showHome([BOOT]);
    cardEl("boot:/media/RPI-RP2").querySelector<HTMLButtonElement>(".card-main")!.click();
    await flush();
    expect(c.state.fwOnly).toBe("/media/RPI-RP2");
    expect(c.state.device).toBeNull();
    expect([c.state.view, c.state.tab, c.state.sec]).toEqual(["device", "device", "support"]);
    expect(document.querySelector(".devline")?.textContent).toBe("NX7 · update mode");
    expect(bridge.called("ConnectDevice")).toEqual([]);
    expect(bridge.called("ConnectRoute")).toEqual([]);
  });
});

describe("card menu", () => {
  test("route chooser: the chosen route is connected; the menu closes first", async () => {
    await showHome([BOTH]);
    bridge.answers.ConnectRoute = () => device({ conn: "wifi", cardId: "panel:CCCC" });
    const more = cardEl("panel:CCCC").querySelector<HTMLButtonElement>(".card-more")!;
    more.click();
    expect(more.getAttribute("aria-expanded")).toBe("true");
    expect(texts(menu()!, "[role=menuitem]")).toEqual(["Connect over USB", "Connect over the network"]);
    expect(document.activeElement).toBe(menuItem("Connect over USB"));
    menu()!.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true }));
    expect(document.activeElement).toBe(menuItem("Connect over the network"));
    menuItem("Connect over the network").click();
    expect(menu()).toBeNull();
    await flush();
    await flush();
    expect(bridge.called("ConnectRoute").map((x) => x.args)).toEqual([["panel:CCCC", "wifi"]]);
    expect(bridge.called("ConnectDevice")).toEqual([]);
    expect(c.state.view).toBe("device");
  });

  test("USB from the chooser", async () => {
    await showHome([BOTH]);
    bridge.answers.ConnectRoute = () => device({ cardId: "panel:CCCC" });
    cardEl("panel:CCCC").querySelector<HTMLButtonElement>(".card-more")!.click();
    menuItem("Connect over USB").click();
    await flush();
    expect(bridge.called("ConnectRoute").map((x) => x.args)).toEqual([["panel:CCCC", "usb"]]);
  });

  test("Escape, a click outside, a resize or the button again close it; one menu at a time", async () => {
    await showHome([BOTH, GONE]);
    const more = cardEl("panel:CCCC").querySelector<HTMLButtonElement>(".card-more")!;
    more.click();
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    expect(menu()).toBeNull();
    expect(document.activeElement).toBe(more);
    expect(more.getAttribute("aria-expanded")).toBe("false");

    more.click();
    document.body.dispatchEvent(new Event("pointerdown", { bubbles: true }));
    expect(menu()).toBeNull();

    more.click();
    window.dispatchEvent(new Event("resize"));
    expect(menu()).toBeNull();

    more.click();
    more.click();
    expect(menu()).toBeNull();

    more.click();
    cardEl("panel:DDDD").querySelector<HTMLButtonElement>(".card-more")!.click();
    expect(document.querySelectorAll(".card-menu")).toHaveLength(1);
    expect(texts(menu()!, "[role=menuitem]")).toEqual(["Forget device"]);
    expect(home.menuOpenFor()).toBe("panel:DDDD");
  });

  test.each([
    [true, 1],
    [false, 0],
  ])("Forget asks first (confirmed: %s)", async (yes, forgets) => {
    await showHome([GONE]);
    cardEl("panel:DDDD").querySelector<HTMLButtonElement>(".card-more")!.click();
    menuItem("Forget device").click();
    await flush();
    const dlg = document.querySelector<HTMLElement>("dialog.confirm")!;
    expect(dlg.querySelector(".modal-title")?.textContent).toBe("Forget RQ5?");
    expect(dlg.querySelector(".modal-text")?.textContent).toBe("It is removed from the device list. It appears again when it is connected.");
    const reads = bridge.called("Devices").length;
    if (yes) cards = [];
    [...dlg.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === (yes ? "Forget" : "Cancel"))!.click();
    await flush();
    await flush();
    expect(bridge.called("Forget").map((x) => x.args)).toEqual(forgets ? [["panel:DDDD"]] : []);
    expect(bridge.called("Devices").length).toBe(reads + forgets);
    if (yes) expect(ids(".home-body")).toEqual([]);
  });
});

describe("simulator panel", () => {
  const controls = [
    { key: "plugged", label: "Panel plugged in", on: true },
    { key: "bootdrive", label: "Board in update mode", on: false },
  ];

  test("hidden unless the program runs the mockup", async () => {
    bridge.answers.Info = () => ({ sim: false });
    await c.start();
    expect(sim.button.hidden).toBe(true);
    expect(bridge.called("SimControls")).toEqual([]);
  });

  test("switches set the backend, are read back and refresh the cards", async () => {
    let state = controls.map((x) => ({ ...x }));
    bridge.answers.Info = () => ({ sim: true });
    bridge.answers.SimControls = () => state.map((x) => ({ ...x }));
    bridge.answers.SetSim = (key, on) => {
      state = state.map((x) => (x.key === key ? { ...x, on: on as boolean } : x));
      if (key === "bootdrive") cards = [BOOT];
      return null;
    };
    await c.start();
    await flush();
    expect(visible(sim.button)).toBe(true);
    sim.button.click();
    await flush();
    expect(sim.button.getAttribute("aria-expanded")).toBe("true");
    const region = document.querySelector<HTMLElement>("[role=region][aria-label=Simulator]")!;
    expect(visible(region)).toBe(true);
    const sw = [...region.querySelectorAll<HTMLButtonElement>("[role=switch]")];
    expect(sw.map((b) => [b.textContent, b.getAttribute("aria-checked")])).toEqual([
      ["Panel plugged in", "true"],
      ["Board in update mode", "false"],
    ]);

    sw[1].click();
    await flush();
    await flush();
    expect(bridge.called("SetSim").map((x) => x.args)).toEqual([["bootdrive", true]]);
    const order = bridge.calls.map((x) => x.method);
    expect(order.lastIndexOf("SimControls")).toBeGreaterThan(order.indexOf("SetSim"));
    expect(order.lastIndexOf("Devices")).toBeGreaterThan(order.lastIndexOf("SimControls"));
    expect(region.querySelector('[data-sim-key="bootdrive"]')?.getAttribute("aria-checked")).toBe("true");
    expect(ids(".home-body")).toEqual(["boot:/media/RPI-RP2"]);

    region.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    expect(visible(region)).toBe(false);
    expect(document.activeElement).toBe(sim.button);
  });
});
