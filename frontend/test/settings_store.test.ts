import { beforeEach, describe, expect, test } from "vitest";
import { CallError } from "../src/bridge";
import { Controller } from "../src/controller";
import type { SaveResult } from "../src/settings/records";
import { requireWhole } from "../src/settings/rules";
import { SettingsStore, type CableHooks, type EditorDialog, type ErrorLine, type SaveGroup } from "../src/settings/store";
import { ctxNow } from "../src/state";
import type { Settings } from "../src/types";
import { deferred, device, FakeBridge, FakeUi, status, type Deferred } from "./fakes";
import { settings } from "./settings-fixtures";

let bridge: FakeBridge;
let ui: FakeUi;
let c: Controller;
let store: SettingsStore;
let reads: Deferred<Settings>[];

beforeEach(() => {
  bridge = new FakeBridge();
  ui = new FakeUi();
  c = new Controller(bridge, { setTimeout: () => 0, setInterval: () => 0 });
  c.attach(ui);
  store = new SettingsStore(c);
  c.state.device = device();
  c.state.status = status();
  c.state.view = "device";
  reads = [];
  bridge.answers.ReadSettings = () => {
    const d = deferred<Settings>();
    reads.push(d);
    return d.promise;
  };
});

function line(name = "motor"): ErrorLine & { text: string } {
  const l = { name, text: "", set: (t: string) => (l.text = t) };
  return l;
}

class FakeDialog implements EditorDialog {
  gen = 0;
  isOpen = false;
  fields = [{ disabled: false }, { disabled: true }];
  show() {
    this.gen++;
    this.isOpen = true;
  }
  close() {
    this.isOpen = false;
  }
  lockables() {
    return this.fields;
  }
}

describe("settings read", () => {
  test("one pending read per context: a second read joins the first", async () => {
    const a = store.readSettings(true);
    const b = store.readSettings(false);
    expect(bridge.called("ReadSettings")).toHaveLength(1);
    expect(store.loading()).toBe(true);
    reads[0].resolve(settings({ settleMs: 7 }));
    await Promise.all([a, b]);
    expect(c.state.settings?.settleMs).toBe(7);
    expect(store.loading()).toBe(false);
    expect(c.state.loadingSettings).toBe(false);
  });

  test("a read of an earlier context neither blocks a new one nor clears its marker", async () => {
    const old = store.readSettings(true);
    c.state.ctxGen++; // reconnect edge
    const fresh = store.readSettings(true);
    expect(bridge.called("ReadSettings")).toHaveLength(2);
    reads[0].resolve(settings({ settleMs: 1 }));
    await old;
    expect(c.state.settings).toBeNull(); // the late answer is dropped
    expect(store.loading()).toBe(true); // the current read is still marked
    reads[1].resolve(settings({ settleMs: 2 }));
    await fresh;
    expect(c.state.settings?.settleMs).toBe(2);
    expect(store.loading()).toBe(false);
  });

  test.each([true, false])("a failure after a context change shows nothing (quiet %s)", async (quiet) => {
    const r = store.readSettings(quiet);
    c.state.ctxGen++;
    reads[0].reject(new Error("no reply"));
    await r;
    expect(ui.banner).toBeNull();
    expect(c.state.settingsError).toBe("");
    expect(bridge.called("UILog")).toEqual([]);
  });

  test("a failure in the same context shows the banner unless quiet", async () => {
    let r = store.readSettings(true);
    reads[0].reject(new Error("Error: reply to [GMSD] timed out"));
    await r;
    expect(ui.banner).toBeNull();
    expect(c.state.settingsError).toBe("reply to [GMSD] timed out");
    r = store.readSettings(false);
    reads[1].reject(new Error("no reply"));
    await r;
    expect(ui.banner).toBe("no reply");
  });

  test("a save's read-back that arrived meanwhile wins over the read", async () => {
    const r = store.readSettings(true);
    c.state.settings = settings({ settleMs: 99 }); // e.g. a save's verified read-back
    reads[0].resolve(settings({ settleMs: 1 }));
    await r;
    expect(c.state.settings?.settleMs).toBe(99);
  });

  test("the cable editor: restarted only without unsaved changes, never during its save", async () => {
    const calls: string[] = [];
    const hooks = { saving: false, dirty: false };
    const cable: CableHooks = {
      saving: () => hooks.saving,
      dirty: () => hooks.dirty,
      shown: () => true,
      restart: () => calls.push("restart"),
      refreshWaiting: () => calls.push("waiting"),
    };
    store.cable = cable;
    let r = store.readSettings(true);
    reads[0].resolve(settings());
    await r;
    expect(calls).toEqual(["restart"]);

    hooks.dirty = true;
    r = store.readSettings(true);
    reads[1].resolve(settings({ settleMs: 5 }));
    await r;
    expect(calls).toEqual(["restart"]); // the cache is updated, the draft left alone
    expect(c.state.settings?.settleMs).toBe(5);

    hooks.saving = true;
    r = store.readSettings(true);
    reads[2].resolve(settings({ settleMs: 6 }));
    await r;
    expect(c.state.settings?.settleMs).toBe(5);
  });

  test("nothing is read without a connection or the settings feature", async () => {
    c.state.device = device({ features: { ...device().features, settings: false } });
    await store.readSettings(false);
    c.state.device = device();
    c.state.status = status({ connected: false });
    await store.readSettings(false);
    expect(bridge.called("ReadSettings")).toEqual([]);
  });
});

describe("save group", () => {
  let save: Deferred<SaveResult>;
  beforeEach(() => {
    c.state.settings = settings();
    bridge.answers.SaveSettings = () => {
      save = deferred<SaveResult>();
      return save.promise;
    };
  });

  function group(over: Partial<SaveGroup> = {}): SaveGroup & { line: ReturnType<typeof line>; button: { disabled: boolean } } {
    return {
      line: line(),
      button: { disabled: false },
      change: (copy: Settings) => (copy.settleMs = 300),
      ...over,
    } as SaveGroup & { line: ReturnType<typeof line>; button: { disabled: boolean } };
  }

  test("sends a modified copy of the whole record; a saved change closes the dialog with a toast", async () => {
    const dlg = new FakeDialog();
    dlg.show();
    const g = group({ dialog: dlg });
    store.newEditor(g.line, g.button);
    const out = store.saveGroup(g);
    expect(g.button.disabled).toBe(true);
    expect(dlg.fields.map((f) => f.disabled)).toEqual([true, true]);
    const sent = bridge.called("SaveSettings")[0].args[0] as Settings;
    expect(sent).toEqual({ ...settings(), settleMs: 300 });
    expect(c.state.settings?.settleMs).toBe(200); // the cache is not the copy
    save.resolve({ saved: ["settleMs"], errors: null, settings: settings({ settleMs: 300 }) });
    expect(await out).toBe("saved");
    expect(c.state.settings?.settleMs).toBe(300);
    expect(dlg.isOpen).toBe(false);
    expect(ui.toasts).toEqual([{ text: "Saved to the panel", kind: "ok" }]);
    // Only what the save locked comes back.
    expect(dlg.fields.map((f) => f.disabled)).toEqual([false, true]);
  });

  test.each([
    [
      "written, not verified",
      { saved: [], errors: { settleMs: "write acknowledged, readback failed: no reply to [GLPV0]" }, settings: null },
      "Not saved: Settle time (ms) — write acknowledged, readback failed: no reply to [GLPV0]",
    ],
    [
      "refused and not read back",
      { saved: [], errors: { customOpenCurrent: "must be 20–400" }, settings: null },
      "Not saved: Custom open current — must be 20–400; no reply to [GLPV0]",
    ],
    ["nothing to show", { saved: [], errors: null, settings: null }, "no reply to [GLPV0]"],
  ] as [string, SaveResult, string][])("a failed read-back keeps what the save did: %s", async (_, result, text) => {
    const fresh = settings({ settleMs: 300 });
    bridge.answers.SaveSettings = () => {
      throw new CallError("no reply to [GLPV0]", result);
    };
    const g = group();
    store.newEditor(g.line, g.button);
    expect(await store.saveGroup(g)).toBe("not saved");
    expect(g.line.text).toBe(text);
    expect(c.state.settings).toEqual(settings());
    // Settings that came with the error become the cache.
    bridge.answers.SaveSettings = () => {
      throw new CallError("no reply to [GLPV0]", { ...result, settings: fresh });
    };
    expect(await store.saveGroup(g)).toBe("not saved");
    expect(c.state.settings).toEqual(fresh);
  });

  test("a validation message stays in the error line and nothing is sent", async () => {
    const g = group({ change: () => void requireWhole(" ", "Settle time (ms)") });
    expect(await store.saveGroup(g)).toBe("not saved");
    expect(g.line.text).toBe("Enter a number for Settle time (ms)");
    expect(bridge.called("SaveSettings")).toEqual([]);
  });

  test("a dialog closed and reopened while its save runs: cache updated, the new opening untouched", async () => {
    const dlg = new FakeDialog();
    dlg.show();
    const g = group({ dialog: dlg });
    store.newEditor(g.line, g.button);
    const out = store.saveGroup(g);
    dlg.close();
    dlg.show(); // the user opens the dialog again: a new editor
    store.newEditor(g.line, g.button);
    g.line.set("typed by the new opening");
    dlg.fields[0].disabled = false;
    save.resolve({ saved: ["settleMs"], errors: { obstacle: "nope" }, settings: settings({ settleMs: 300 }) });
    expect(await out).toBe("foreign");
    expect(c.state.settings?.settleMs).toBe(300);
    expect(dlg.isOpen).toBe(true);
    expect(g.line.text).toBe("typed by the new opening");
    expect(dlg.fields[0].disabled).toBe(false);
    expect(ui.toasts).toEqual([]);
  });

  test("an answer after a reconnect changes nothing at all", async () => {
    const g = group();
    const out = store.saveGroup(g);
    c.state.ctxGen++;
    c.state.settings = null;
    save.resolve({ saved: ["settleMs"], errors: null, settings: settings({ settleMs: 300 }) });
    expect(await out).toBe("foreign");
    expect(c.state.settings).toBeNull();
    expect(g.button.disabled).toBe(true);
    expect(g.line.text).toBe("");
    expect(ui.toasts).toEqual([]);
  });

  test("a partly refused save names the refused field and stays open", async () => {
    const dlg = new FakeDialog();
    dlg.show();
    const g = group({ dialog: dlg });
    const out = store.saveGroup(g);
    save.resolve({
      saved: ["settleMs"],
      errors: { obstacle: "must be 0 (off) or 500–4000" },
      settings: settings({ settleMs: 300 }),
    });
    expect(await out).toBe("not saved");
    expect(g.line.text).toBe("Saved 1 change(s), but not: Obstacle detection (mA) — must be 0 (off) or 500–4000");
    expect(dlg.isOpen).toBe(true);
    expect(g.button.disabled).toBe(false);
  });

  test("a failed call goes to the error line, not the banner", async () => {
    const g = group();
    const out = store.saveGroup(g);
    save.reject(new Error("Error: wait — calibration in progress"));
    expect(await out).toBe("not saved");
    expect(g.line.text).toBe("wait — calibration in progress");
    expect(ui.banner).toBeNull();
  });

  test.each([
    [{ saved: null, errors: null, settings: settings() }, "not saved"],
    [{ saved: ["asiairOff"], errors: null, settings: null }, "not saved"],
    [{ saved: ["asiairOff"], errors: null, settings: settings({ asiairOff: 0 }) }, "saved"],
  ] as [SaveResult, string][])("the cable editor needs a confirmed read-back: %#", async (answer, want) => {
    const g = group({ line: line("cable"), cable: true, change: (copy) => (copy.asiairOff = 0) });
    const out = store.saveGroup(g);
    save.resolve(answer);
    expect(await out).toBe(want);
    expect(g.line.text).toBe(want === "saved" ? "" : "The panel did not confirm the requested cable settings.");
    expect(ui.toasts).toEqual([]);
  });

  test("editor tokens differ by line, generation, dialog opening and context", () => {
    const a = line("a");
    const dlg = new FakeDialog();
    dlg.show();
    const t0 = store.token(a, dlg);
    expect(store.token(a, dlg)).toEqual(t0);
    expect(store.token(line("b"), dlg)).not.toEqual(t0);
    dlg.close();
    expect(store.token(a, dlg).dialog).toBe(-1);
    dlg.show();
    expect(store.token(a, dlg)).not.toEqual(t0);
    const t1 = store.token(a, dlg);
    store.newEditor(a);
    expect(store.token(a, dlg)).not.toEqual(t1);
    const t2 = store.token(a, dlg);
    c.state.ctxGen++;
    expect(store.token(a, dlg).ctx).toBe(ctxNow(c.state));
    expect(store.token(a, dlg)).not.toEqual(t2);
  });
});

describe("presets read", () => {
  test("stored only in the context it was asked in", async () => {
    let d = deferred<unknown>();
    bridge.answers.ReadPresets = () => d.promise;
    let r = store.readPresets();
    c.state.ctxGen++;
    d.resolve({ available: true });
    await r;
    expect(c.state.presets).toBeNull();
    d = deferred<unknown>();
    r = store.readPresets();
    d.reject(new Error("Error: the presets kept changing while being read — try again"));
    await r;
    expect(c.state.presetsError).toBe("the presets kept changing while being read — try again");
    expect(ui.banner).toBeNull();
  });
});
