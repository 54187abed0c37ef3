// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { HOST_ERROR, identityError, identityPreview, NAME_ERROR, STALE_TEXT } from "../src/device/rules";
import type { ModuleSnapshot } from "../src/state";
import { deferred, flush } from "./fakes";
import { bridgedUsb, escape, harness, openDialog, openInfo, snapshot, type, wifiDev, type Harness } from "./device-fixtures";

let t: Harness;
let module: ModuleSnapshot;
beforeEach(() => {
  t = harness();
  module = snapshot();
  t.bridge.answers.ModuleState = () => structuredClone(module);
});
afterEach(() => {
  vi.useRealTimers();
});

const editButtons = () => [...document.querySelectorAll<HTMLButtonElement>("#sec-info .identity-rows button")];
const dialog = () => openDialog("identity-dialog");
const field = () => document.querySelector<HTMLInputElement>("dialog.identity-dialog input")!;
const errLine = () => document.querySelector("dialog.identity-dialog .err-line")!.textContent;
const preview = () =>
  [...document.querySelectorAll("dialog.identity-dialog .identity-preview dd")].map((e) => e.textContent);
function click(label: string): void {
  [...document.querySelectorAll<HTMLButtonElement>("dialog.identity-dialog button")].find((b) => b.textContent === label)!.click();
}

async function openEditor(which: 0 | 1): Promise<void> {
  await openInfo(t, wifiDev());
  editButtons()[which].click();
}

/** A fresh module read, as the refresh brings it. */
async function reread(over: Partial<ModuleSnapshot>): Promise<void> {
  module = { ...module, ...over };
  await t.c.pages.services.module.read(true);
  await flush();
}

describe("identity rules", () => {
  test.each([
    ["hostname", "obs-1", null],
    ["hostname", "a", null],
    ["hostname", "a".repeat(63), null],
    ["hostname", "a".repeat(64), HOST_ERROR],
    ["hostname", "-obs", HOST_ERROR],
    ["hostname", "obs-", HOST_ERROR],
    ["hostname", "obs_1", HOST_ERROR],
    ["hostname", "", HOST_ERROR],
    ["name", "Roof Top_2-b", null],
    ["name", "x".repeat(26), null],
    ["name", "x".repeat(27), NAME_ERROR],
    ["name", " Roof", NAME_ERROR],
    ["name", "Roof-", NAME_ERROR],
    ["name", "Röof", NAME_ERROR],
  ] as const)("%s %j", (key, value, want) => {
    expect(identityError(key, value)).toBe(want);
  });

  test("previews", () => {
    expect(identityPreview("hostname", "obs")).toEqual([["Local address", "obs.local"]]);
    expect(identityPreview("name", "Roof")).toEqual([["Alpaca name", "Velmora NX7 Roof"], ["Direct Wi-Fi network", "vlmnx-Roof"]]);
    expect(identityPreview("name", "")).toEqual([["Alpaca name", "—"], ["Direct Wi-Fi network", "—"]]);
  });
});

describe("identity editor", () => {
  test("the two Edit buttons are named for what they edit", async () => {
    await openInfo(t, wifiDev());
    expect(editButtons().map((b) => [b.textContent, b.getAttribute("aria-label")])).toEqual([
      ["Edit", "Edit device name"], ["Edit", "Edit local hostname"],
    ]);
  });

  test("a host name typed as Obs-1 is saved as obs-1; the module is read again 600 ms later", async () => {
    await openEditor(1);
    expect(dialog()?.querySelector(".modal-title")?.textContent).toBe("Edit local hostname");
    expect(field().value).toBe("roofpanel");
    expect(document.activeElement).toBe(field());
    expect(field().maxLength).toBe(63);
    type(field(), "Obs-1");
    expect(preview()).toEqual(["obs-1.local"]);
    const reads = t.bridge.called("ModuleState").length;
    click("Save");
    await flush();
    expect(t.bridge.called("ModuleSettings").map((c) => c.args)).toEqual([[{ hostname: "obs-1" }]]);
    expect(dialog()).toBeNull();
    expect(t.ui.toasts.el.textContent).toContain("Hostname saved. Local address: obs-1.local");
    expect(document.activeElement).toBe(editButtons()[1]);
    await vi.advanceTimersByTimeAsync(599);
    expect(t.bridge.called("ModuleState").length).toBe(reads);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.bridge.called("ModuleState").length).toBe(reads + 1);
  });

  test.each([["-obs"], ["a".repeat(64)]])("host name %j is refused in the dialog", async (typed) => {
    await openEditor(1);
    // The field's own limit is bypassed here to check the rule itself.
    field().removeAttribute("maxlength");
    type(field(), typed);
    click("Save");
    await flush();
    expect(errLine()).toBe(HOST_ERROR);
    expect(field().getAttribute("aria-invalid")).toBe("true");
    expect(document.activeElement).toBe(field());
    expect(t.bridge.called("ModuleSettings")).toHaveLength(0);
    // Typing clears the refusal.
    type(field(), "obs");
    expect(errLine()).toBe("");
    expect(field().hasAttribute("aria-invalid")).toBe(false);
  });

  test("the device name previews on every keystroke and saves with its toast", async () => {
    await openEditor(0);
    expect(dialog()?.querySelector(".modal-title")?.textContent).toBe("Edit device name");
    type(field(), "");
    expect(preview()).toEqual(["—", "—"]);
    type(field(), "Obs");
    expect(preview()).toEqual(["Velmora NX7 Obs", "vlmnx-Obs"]);
    click("Save");
    await flush();
    expect(t.bridge.called("ModuleSettings")[0].args).toEqual([{ name: "Obs" }]);
    expect(t.ui.toasts.el.textContent).toContain("Device name saved. Direct Wi-Fi network: vlmnx-Obs");
  });

  test("an unchanged value closes without a write", async () => {
    await openEditor(0);
    click("Save");
    await flush();
    expect(dialog()).toBeNull();
    expect(t.bridge.called("ModuleSettings")).toHaveLength(0);
  });

  test("a value saved elsewhere meanwhile is not overwritten", async () => {
    await openEditor(1);
    await reread({ settings: { ...module.settings, hostname: "other" } });
    expect(dialog()).not.toBeNull();
    type(field(), "mine");
    click("Save");
    await flush();
    expect(errLine()).toBe(STALE_TEXT);
    expect(t.bridge.called("ModuleSettings")).toHaveLength(0);
  });

  test.each([
    ["the module restarts", { boot_id: "b2" }],
    ["another module answers", { identity: "MOD2" }],
    ["maintenance starts", { maintenance: true }],
  ])("%s: the editor closes without saving", async (_, over) => {
    await openEditor(1);
    type(field(), "typed");
    await reread(over);
    expect(dialog()).toBeNull();
    expect(t.bridge.called("ModuleSettings")).toHaveLength(0);
  });

  test("a module restart the panel reports closes it before the module is read again", async () => {
    await openInfo(t, bridgedUsb({ moduleBootId: "7" }));
    editButtons()[1].click();
    expect(dialog()).not.toBeNull();
    t.bridge.emit("device", bridgedUsb({ moduleBootId: "7", firmware: "2.1.1" }));
    expect(dialog()).not.toBeNull();
    t.bridge.emit("device", bridgedUsb({ moduleBootId: "8" }));
    expect(dialog()).toBeNull();
    expect(t.bridge.called("ModuleSettings")).toHaveLength(0);
  });

  test("a new context closes it", async () => {
    await openEditor(0);
    t.c.state.ctxGen++;
    t.c.render();
    expect(dialog()).toBeNull();
  });

  test("while saving: locked, Escape ignored, the guard waits; a failure shows in the dialog", async () => {
    const answer = deferred<unknown>();
    t.bridge.answers.ModuleSettings = () => answer.promise;
    await openEditor(1);
    type(field(), "obs");
    click("Save");
    await flush();
    expect(field().readOnly).toBe(true);
    expect([...dialog()!.querySelectorAll("button")].every((b) => b.disabled)).toBe(true);
    escape(dialog()!);
    await reread({ boot_id: "b2" });
    expect(dialog()).not.toBeNull();
    answer.reject(new Error("Error: the module refused the name"));
    await flush();
    expect(errLine()).toBe("the module refused the name");
    expect(field().readOnly).toBe(false);
    // Saving is over: the guard now closes it.
    t.c.render();
    expect(dialog()).toBeNull();
  });

  test("Escape closes it when idle and focus returns to its Edit button", async () => {
    await openEditor(0);
    escape(dialog()!);
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(editButtons()[0]);
  });
});
