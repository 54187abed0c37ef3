// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { registerFirmware } from "../src/firmware";
import { registerSupport } from "../src/support";
import type { LogLine } from "../src/types";
import { device, flush } from "./fakes";
import { bridgedUsb, button, harness, hiddenUp, openInfo, rows, snapshot, wifiDev, type Harness } from "./device-fixtures";

let t: Harness;
beforeEach(() => {
  t = harness();
  registerSupport(t.c, t.mod.store, registerFirmware(t.c), t.mod.form);
});
afterEach(() => {
  vi.useRealTimers();
});

const section = () => document.getElementById("sec-support")!;
const view = () => section().querySelector<HTMLElement>(".console-view")!;
const input = () => section().querySelector<HTMLInputElement>(".console-input")!;
const recCard = () => section().querySelector<HTMLElement>(".recording-card")!;
const status = () => section().querySelector<HTMLElement>(".support-status")!;
const banner = () => document.querySelector<HTMLElement>(".banner");
const line = (kind: string, text: string, poll = false): LogLine => ({ time: "10:00:00.000", kind, text, poll });

function key(el: HTMLElement, k: string): void {
  el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
}

describe("support information", () => {
  test.each([
    ["saved with every source", { saved: true, name: "s.json", unavailable: [] }, "Support file saved (s.json)."],
    [
      "saved with sources missing",
      { saved: true, name: "s.json", unavailable: ["NX7 diagnostics"] },
      "Support file saved (s.json) with unavailable sources identified: NX7 diagnostics.",
    ],
    ["cancelled", { saved: false }, ""],
  ])("%s", async (_what, answer, want) => {
    let seen = "";
    t.bridge.answers.SaveSupport = () => {
      seen = status().textContent ?? "";
      return answer;
    };
    await openInfo(t, device(), "support");
    button("Download support information", section()).click();
    await flush();
    expect(seen).toBe("Collecting panel and module diagnostics…");
    expect(status().textContent).toBe(want);
  });

  test("a failure clears the status and shows the banner", async () => {
    t.bridge.answers.SaveSupport = () => {
      throw new Error("Error: disk full");
    };
    await openInfo(t, device(), "support");
    button("Download support information", section()).click();
    await flush();
    expect(status().textContent).toBe("");
    expect(banner()?.hidden).toBe(false);
    expect(banner()?.textContent).toContain("disk full");
  });
});

describe("module recording card", () => {
  test("on USB without a module session it reads Unavailable and its button is disabled", async () => {
    await openInfo(t, device({ accessory: "WIFI" }), "support");
    expect(hiddenUp(recCard())).toBe(false);
    expect(recCard().querySelector(".badge")?.textContent).toBe("Unavailable");
    expect(button("Start recording", recCard()).disabled).toBe(true);
    expect(rows(recCard())).toEqual({ Module: "Connected to the panel" });
  });

  test("a module route reads the module on entering; the switch sends the opposite state", async () => {
    t.bridge.answers.ModuleState = () => snapshot({ debug: { enabled: false, available: true, event_count: 4, sample_count: 1 } });
    await openInfo(t, bridgedUsb(), "support");
    await flush();
    expect(t.bridge.called("ModuleState").length).toBeGreaterThan(0);
    expect(recCard().querySelector(".badge")?.textContent).toBe("Stopped · kept");
    expect(rows(recCard())).toEqual({ Status: "Stopped — recording kept until the module restarts", Events: "4", Summaries: "1" });
    button("Start recording", recCard()).click();
    await flush();
    expect(t.bridge.called("ModuleOp").map((c) => c.args)).toEqual([["debug.set", { enabled: true }]]);
    expect(document.querySelector(".toast-text")?.textContent).toBe("Recording started");
  });

  test("hidden while module tabs are not visible", async () => {
    await openInfo(t, device(), "support");
    expect(hiddenUp(recCard())).toBe(true);
  });
});

describe("command console", () => {
  test("shown over USB only", async () => {
    await openInfo(t, wifiDev(), "support");
    expect(hiddenUp(view())).toBe(true);
  });

  test("with Errors a new tx line is stored but not shown; All shows it", async () => {
    await openInfo(t, device(), "support");
    button("Errors", section()).click();
    t.bridge.emit("log", line("tx", "[GPOS]"));
    t.bridge.emit("log", line("error", "no reply"));
    expect(view().textContent).not.toContain("[GPOS]");
    expect(view().textContent).toContain("no reply");
    button("All", section()).click();
    expect(view().textContent).toContain("→ [GPOS]");
  });

  test("polling lines are hidden until Show polling is on", async () => {
    await openInfo(t, device(), "support");
    t.bridge.emit("log", line("rx", "(270)", true));
    expect(view().textContent).toBe("");
    const sw = section().querySelector<HTMLInputElement>('input[aria-label="Show polling"]')!;
    sw.click();
    expect(view().textContent).toContain("← (270)");
    expect(view().querySelector(".console-row")?.classList.contains("poll")).toBe(true);
  });

  test("the view never holds more than 1500 lines", async () => {
    await openInfo(t, device(), "support");
    for (let i = 0; i < 1600; i++) t.bridge.emit("log", line("rx", "r" + i));
    expect(view().childElementCount).toBe(1500);
    expect(view().firstElementChild?.textContent).toContain("r100");
    expect(t.c.state.logs.length).toBe(1600);
  });

  test("Clear empties the stored lines and the view", async () => {
    await openInfo(t, device(), "support");
    t.bridge.emit("log", line("rx", "(270)"));
    button("Clear", section()).click();
    expect(view().childElementCount).toBe(0);
    expect(t.c.state.logs).toEqual([]);
  });

  test("Enter sends as typed; a failure is a red local line without the banner", async () => {
    t.bridge.answers.Command = (text) => {
      if (text === "XXXX") throw new Error("Error: unknown command XXXX");
      return "(270)";
    };
    await openInfo(t, device(), "support");
    const f = input();
    f.value = "  gpos ";
    key(f, "Enter");
    await flush();
    expect(t.bridge.called("Command").map((c) => c.args)).toEqual([["gpos"]]);
    expect(f.value).toBe("");
    f.value = "XXXX";
    key(f, "Enter");
    await flush();
    const last = view().lastElementChild!;
    expect(last.classList.contains("kind-error")).toBe(true);
    expect(last.textContent).toMatch(/^\d\d:\d\d:\d\d {2}unknown command XXXX$/);
    expect(banner()?.hidden ?? true).toBe(true);
    // An empty line sends nothing.
    f.value = "   ";
    key(f, "Enter");
    await flush();
    expect(t.bridge.called("Command").length).toBe(2);
  });

  test("after three commands Up shows them newest first and Down past the newest empties the field", async () => {
    await openInfo(t, device(), "support");
    const f = input();
    for (const c of ["GPOS", "GACC", "GBRT"]) {
      f.value = c;
      button("Send", section()).click();
    }
    await flush();
    const seen: string[] = [];
    for (let i = 0; i < 3; i++) {
      key(f, "ArrowUp");
      seen.push(f.value);
    }
    expect(seen).toEqual(["GBRT", "GACC", "GPOS"]);
    key(f, "ArrowDown");
    key(f, "ArrowDown");
    expect(f.value).toBe("GBRT");
    key(f, "ArrowDown");
    expect(f.value).toBe("");
  });

  test("input and Send are disabled while busy", async () => {
    await openInfo(t, device(), "support");
    t.c.state.status = { ...t.c.state.status!, busy: "calibration" };
    t.c.render();
    expect(input().disabled).toBe(true);
    expect(button("Send", section()).disabled).toBe(true);
  });
});
