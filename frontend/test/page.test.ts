// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { Controller } from "../src/controller";
import { HostDialogs } from "../src/ui/hostdialogs";
import { LATER_TEXT, PageUi } from "../src/ui/page";
import { device, FakeBridge, flush, status } from "./fakes";

let bridge: FakeBridge;
let c: Controller;
let ui: PageUi;

function byText(sel: string, text: string): HTMLElement {
  const el = [...document.querySelectorAll<HTMLElement>(sel)].find((e) => e.textContent?.trim() === text);
  if (!el) throw new Error(`no ${sel} with text ${text}`);
  return el;
}
const visible = (el: Element | null) => {
  for (let e = el as HTMLElement | null; e; e = e.parentElement) if (e.hidden) return false;
  return !!el;
};

async function openDevice(d = device(), st = status()): Promise<void> {
  c.state.device = d;
  c.state.status = st;
  await c.showDevice();
}

beforeEach(() => {
  document.body.replaceChildren();
  const root = document.createElement("div");
  document.body.appendChild(root);
  bridge = new FakeBridge();
  c = new Controller(bridge, { setTimeout: () => 0, setInterval: () => 0 });
  ui = new PageUi(c, root);
});
afterEach(() => vi.useRealTimers());

describe("start screen", () => {
  test("shows Devices and keeps waiting quietly while the list cannot be read", async () => {
    bridge.answers.Devices = () => {
      throw new Error("not available yet: Devices");
    };
    c.showStart();
    await flush();
    expect(document.querySelector("h1")?.textContent).toBe("Devices");
    expect(document.querySelector(".empty-title")?.textContent).toBe("Looking for devices…");
    expect(document.querySelector(".empty-text")?.textContent).toBe("Panels connected by USB appear here.");
    expect(document.body.textContent).not.toMatch(/not available/i);
    expect(visible(byText("button", "Close"))).toBe(true);
    expect(visible(byText("button", "Disconnect"))).toBe(false);
    expect(ui.bannerShown).toBeNull();
  });

  test("Close quits", () => {
    c.render();
    byText("button", "Close").click();
    expect(bridge.called("Quit")).toHaveLength(1);
  });
});

describe("device view", () => {
  test("header, badge and later-version placeholders", async () => {
    await openDevice(device({ name: "Scope A" }));
    expect(document.querySelector(".devline")?.textContent).toBe("NX7 · Scope A");
    expect(document.querySelector(".badge")?.textContent).toBe("USB");
    expect(visible(byText("button", "STOP"))).toBe(true);
    expect(visible(byText("button", "Disconnect"))).toBe(true);
    expect(visible(byText("button", "Close"))).toBe(false);
    expect(visible(document.getElementById("panel-control"))).toBe(true);
    expect(document.getElementById("panel-control")?.textContent).toContain(LATER_TEXT);
    // Module tabs stay hidden without a Wi-Fi module.
    for (const t of ["asiair", "alpaca", "wifi"]) expect(document.getElementById("tab-" + t)?.hidden).toBe(true);
  });

  test("device text reaches the page as text, never as markup", async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    await openDevice(device({ label: evil, name: "<b>x</b>", address: "<script>1</script>" }));
    bridge.emit("notice", evil);
    c.showError(evil);
    expect(document.querySelector("img, b:not(.update-note b), script")).toBeNull();
    expect(document.querySelector(".devline")?.textContent).toBe(evil + " · <b>x</b>");
    expect(document.querySelector(".toast-text")?.textContent).toBe(evil);
  });

  test("a status event rewrites only what changed", async () => {
    await openDevice();
    await c.selectTab("device");
    const menu = document.querySelector(".secmenu.side")!;
    const tabbar = document.querySelector(".tabbar")!;
    const header = document.querySelector(".top")!;
    const items = [...menu.querySelectorAll("button")];
    const seen: MutationRecord[] = [];
    const mo = new MutationObserver((r) => seen.push(...r));
    for (const el of [menu, tabbar, header]) mo.observe(el, { subtree: true, childList: true, attributes: true, characterData: true });
    bridge.emit("status", status({ brightness: 1500, light: true, sampleMs: 2000 }));
    await flush();
    expect(seen.splice(0)).toEqual([]);
    expect([...menu.querySelectorAll("button")]).toEqual(items);
    bridge.emit("status", status({ moving: true, direction: -1 }));
    await flush();
    expect(seen.length).toBeGreaterThan(0);
    expect(seen.every((r) => header.contains(r.target))).toBe(true);
    expect(document.querySelector(".badge")?.textContent).toBe("Opening");
    mo.disconnect();
  });

  test.each<[string, () => void, boolean]>([
    ["Disconnect fails", () => (bridge.answers.Disconnect = () => { throw new Error("Error: the panel is busy"); }), false],
    ["the status read after it fails", () => (bridge.answers.GetStatus = () => { throw new Error("Error: the panel is busy"); }), true],
  ])("when %s the error shows, and the start screen only once the panel is closed", async (_n, fail, closed) => {
    await openDevice();
    fail();
    byText("button", "Disconnect").click();
    await flush();
    expect(ui.bannerShown).toBe("the panel is busy");
    expect(c.state.view).toBe(closed ? "home" : "device");
    expect(c.state.device === null).toBe(closed);
    expect(visible(document.querySelector(".device"))).toBe(!closed);
    if (!closed) {
      expect(c.state.ctxGen).toBe(0);
      expect((byText("button", "Disconnect") as HTMLButtonElement).disabled).toBe(false);
    }
  });

  test("the section menu follows visibility and selection", async () => {
    await openDevice(device({ caps: { ...device().caps, light: false } }));
    await c.selectTab("device", "presets");
    const labels = [...document.querySelectorAll(".secmenu.side .secitem")].map((b) => b.textContent);
    expect(labels).toEqual(["Information", "Firmware update", "ASIAIR cable", "Advanced", "Support"]);
    expect(document.querySelector(".secmenu.side [aria-current]")?.textContent).toBe("Information");
    byText(".secmenu.side .secitem", "Support").click();
    await flush();
    expect(c.state.sec).toBe("support");
    expect(visible(document.getElementById("sec-support"))).toBe(true);
    expect(visible(document.getElementById("sec-info"))).toBe(false);
    expect(document.activeElement?.textContent).toBe("Support"); // the section heading
  });

  test("the page moves to Control when module tabs disappear", async () => {
    const wifi = device({ conn: "wifi", address: "vlm-nx.local" });
    await openDevice(wifi);
    await c.selectTab("alpaca");
    expect(c.state.tab).toBe("alpaca");
    bridge.emit("status", status({ connected: false }));
    expect(c.state.tab).toBe("control");
    expect(visible(document.getElementById("panel-control"))).toBe(true);
  });

  test("update mode: notice, Control disabled, only Firmware update and Support", async () => {
    c.state.fwOnly = "/media/RPI-RP2";
    await c.showDevice();
    expect(document.querySelector(".update-note")?.textContent).toBe(
      "This NX7 is in update mode. Choose a .vlm file and start the recovery under Support → Recovery.",
    );
    expect((document.getElementById("tab-control") as HTMLButtonElement).disabled).toBe(true);
    expect(document.querySelector(".badge")?.textContent).toBe("Recovery");
    expect([...document.querySelectorAll(".secmenu.side .secitem")].map((b) => b.textContent)).toEqual(["Firmware update", "Support"]);
  });

  test("tab bar keys move focus and select among enabled tabs", async () => {
    await openDevice(device({ accessory: "WIFI" }));
    const bar = document.querySelector(".tabbar")!;
    const key = (k: string) => bar.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true }));
    key("ArrowLeft");
    await flush();
    expect(c.state.tab).toBe("device");
    expect(document.activeElement?.id).toBe("tab-device");
    key("ArrowRight");
    await flush();
    expect(c.state.tab).toBe("control");
    key("End");
    await flush();
    expect(c.state.tab).toBe("device");
    expect(document.getElementById("tab-device")?.getAttribute("tabindex")).toBe("0");
    expect(document.getElementById("tab-control")?.getAttribute("tabindex")).toBe("-1");
  });

  test("general status line and auto-off", async () => {
    await openDevice(device(), status({ general: { ...status().general, message: "Cover closed", level: "warn", lightTimer: "09:30" } }));
    expect(document.querySelector(".general")?.textContent).toBe("General statusCover closed");
    expect(document.querySelector(".general")?.classList.contains("warn")).toBe(true);
    expect(document.querySelector(".autooff")?.textContent).toBe("Auto-off in 09:30");
    bridge.emit("status", status({ healthy: false }));
    expect(document.querySelector(".general-text")?.textContent).toBe("Unavailable");
    expect((document.querySelector(".autooff") as HTMLElement).hidden).toBe(true);
  });

  test("the compact sheet closes on a choice and gives the focus back to its button", async () => {
    ui.compact = true;
    await openDevice();
    await c.selectTab("device");
    ui.deviceTab.secButton.focus();
    ui.deviceTab.secButton.click();
    expect(ui.deviceTab.sheet.isOpen).toBe(true);
    expect(c.dialogOpen()).toBe(true);
    byText(".sheet .secitem", "Advanced").click();
    await flush();
    expect(ui.deviceTab.sheet.isOpen).toBe(false);
    expect(c.state.sec).toBe("advanced");
    expect(document.activeElement).toBe(ui.deviceTab.secButton);
    expect(ui.deviceTab.secButton.textContent).toContain("Advanced");
    // A click outside the sheet (on the backdrop) closes it too.
    ui.deviceTab.secButton.click();
    ui.deviceTab.sheet.el.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    expect(ui.deviceTab.sheet.isOpen).toBe(false);
  });
});

describe("shared facilities", () => {
  test("banner: act failure without Error:, Dismiss hides it", async () => {
    c.render();
    await c.act(() => Promise.reject(new Error("Error: no panel")));
    expect(ui.bannerShown).toBe("no panel");
    byText("button", "Dismiss").click();
    expect(ui.bannerShown).toBeNull();
  });

  test("toasts leave after 3000 ms (ok) and 6000 ms (error)", () => {
    vi.useFakeTimers();
    document.body.replaceChildren(document.createElement("div"));
    ui = new PageUi(c, document.body.firstElementChild as HTMLElement);
    ui.toast("Saved", "ok");
    ui.toast("Failed", "err");
    const texts = () => [...document.querySelectorAll(".toast")].map((t) => t.textContent);
    expect(texts()).toEqual(["Saved", "Failed"]);
    expect(document.querySelector(".toast.err svg")).not.toBeNull();
    vi.advanceTimersByTime(3000);
    expect(texts()).toEqual(["Failed"]);
    vi.advanceTimersByTime(3000);
    expect(texts()).toEqual([]);
  });

  test("confirmation: yes only on the confirm button, each opening a new generation", async () => {
    const dlg = ui.confirmDialog;
    const g0 = dlg.modal.gen;
    const first = c.confirm("Forget NX7?", "It is removed.", "Forget", true);
    expect(dlg.modal.gen).toBe(g0 + 1);
    expect(byText("dialog.confirm button", "Forget").className).toContain("danger");
    dlg.modal.el.dispatchEvent(new Event("cancel")); // Escape
    expect(await first).toBe(false);
    const second = c.confirm("Close the cover first?", "The cover is open.", "Close & turn on");
    expect(dlg.modal.gen).toBe(g0 + 2);
    expect(byText("dialog.confirm button", "Close & turn on").className).toContain("primary");
    byText("dialog.confirm button", "Close & turn on").click();
    expect(await second).toBe(true);
    expect(c.dialogOpen()).toBe(false);
  });
});

describe("a control that works", () => {
  test.each<[string, boolean]>([["focused", true], ["not focused", false]])(
    "an action's button that is %s while it works",
    async (_what, focused) => {
      const btn = document.body.appendChild(document.createElement("button"));
      const other = document.body.appendChild(document.createElement("button"));
      let clicks = 0;
      btn.addEventListener("click", () => clicks++);
      if (focused) btn.focus();
      else other.focus();
      let finish!: () => void;
      const running = c.act(() => new Promise<void>((r) => (finish = r)), btn);
      // Focused, it keeps the focus and is only marked off; otherwise it is plainly disabled.
      expect([btn.disabled, btn.getAttribute("aria-disabled"), document.activeElement === btn]).toEqual(
        focused ? [false, "true", true] : [true, null, false],
      );
      expect(c.isDisabled(btn)).toBe(true);
      btn.click();
      btn.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
      expect(clicks).toBe(0);
      finish();
      await running;
      expect([btn.disabled, btn.getAttribute("aria-disabled"), c.isDisabled(btn)]).toEqual([false, null, false]);
      btn.click();
      expect(clicks).toBe(1);
    },
  );
});

test("a question closing gives the focus back to its opener, even one turned off meanwhile", async () => {
  const opener = document.body.appendChild(document.createElement("button"));
  opener.focus();
  const asked = c.confirm("Restart the panel?", "It restarts.", "Restart");
  expect(document.activeElement).not.toBe(opener);
  // A status change turns the opener off while the question is open.
  ui.setDisabled(opener, true);
  expect(opener.disabled).toBe(true);
  byText("dialog.confirm button", "Restart").click();
  expect(await asked).toBe(true);
  expect(document.activeElement).toBe(opener);
  expect([opener.disabled, opener.getAttribute("aria-disabled"), c.isDisabled(opener)]).toEqual([false, "true", true]);
  ui.setDisabled(opener, false);
  expect([opener.disabled, opener.getAttribute("aria-disabled"), document.activeElement === opener]).toEqual([false, null, true]);
});

describe("browser-mode file dialogs", () => {
  test("an open question honours the pattern, and closing it cancels", async () => {
    new HostDialogs(bridge, () => {});
    bridge.dialog({ id: 7, kind: "open", title: "Choose an NX7 firmware package", filterName: "VLM firmware (*.vlm)", pattern: "*.vlm", limit: 8 });
    const dlg = document.querySelector("dialog.filedlg") as HTMLDialogElement;
    expect(dlg.hasAttribute("open")).toBe(true);
    expect(dlg.querySelector("h2")?.textContent).toBe("Choose an NX7 firmware package");
    expect((dlg.querySelector("input[type=file]") as HTMLInputElement).accept).toBe(".vlm");
    byText("dialog.filedlg button", "Cancel").click();
    await flush();
    expect(bridge.cancels).toEqual([7]);
  });

  test("a file that does not match or is too large is refused before upload", async () => {
    new HostDialogs(bridge, () => {});
    bridge.dialog({ id: 8, kind: "open", title: "t", filterName: "VLM firmware (*.vlm)", pattern: "*.vlm", limit: 8 });
    const input = document.querySelector("dialog.filedlg input") as HTMLInputElement;
    const open = byText("dialog.filedlg button", "Open") as HTMLButtonElement;
    const choose = (f: File) => {
      Object.defineProperty(input, "files", { value: [f], configurable: true });
      input.dispatchEvent(new Event("change"));
    };
    choose(new File(["x"], "notes.txt"));
    expect(open.disabled).toBe(true);
    expect(document.querySelector(".modal-status")?.textContent).toBe("Choose a file of the type VLM firmware (*.vlm).");
    choose(new File(["123456789"], "big.vlm"));
    expect(open.disabled).toBe(true);
    expect(document.querySelector(".modal-status")?.textContent).toBe("big.vlm is too large.");
    choose(new File(["1234"], "NX7.VLM"));
    expect(open.disabled).toBe(false);
    open.click();
    await flush();
    expect(bridge.uploads).toEqual([8]);
    expect(bridge.cancels).toEqual([]);
    expect((document.querySelector("dialog.filedlg") as HTMLElement).hasAttribute("open")).toBe(false);
  });

  test("a save question: yes accepts; the host giving up closes without an answer", async () => {
    new HostDialogs(bridge, () => {});
    bridge.dialog({ id: 1, kind: "save", name: "NX7-support-20250101-120000.json" });
    expect(document.querySelector("dialog.filedlg .modal-text")?.textContent).toContain("NX7-support-20250101-120000.json");
    byText("dialog.filedlg button", "Save").click();
    await flush();
    expect(bridge.saves).toEqual([1]);
    bridge.dialog({ id: 2, kind: "save", name: "a.log" });
    await flush();
    bridge.dialog({ id: 2, kind: "closed" });
    await flush();
    expect((document.querySelector("dialog.filedlg") as HTMLElement).hasAttribute("open")).toBe(false);
    expect(bridge.cancels).toEqual([]);
  });

  test("a download event hands the offered file to the host; a failure shows as a toast", async () => {
    const toasts: string[] = [];
    new HostDialogs(bridge, (t, k) => toasts.push(k + ": " + t));
    bridge.dialog({ id: 3, kind: "download", name: "a.log", url: "/api/download/abc" });
    await flush();
    expect(bridge.downloads).toEqual(["/api/download/abc a.log"]);
    expect(toasts).toEqual([]);
    bridge.downloadFails = "a.log could not be downloaded (HTTP 404)";
    bridge.dialog({ id: 4, kind: "download", name: "a.log", url: "/api/download/def" });
    await flush();
    expect(toasts).toEqual(["err: A.log could not be downloaded (HTTP 404)"]);
  });
});
