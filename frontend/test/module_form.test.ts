// @vitest-environment jsdom
import { beforeEach, describe, expect, test } from "vitest";
import { Controller } from "../src/controller";
import { FormDialog, type FormField, type FormValues } from "../src/module/form";
import { deferred, device, FakeBridge, flush, status } from "./fakes";

let c: Controller;
let form: FormDialog;

beforeEach(() => {
  document.body.replaceChildren();
  c = new Controller(new FakeBridge(), { setTimeout: () => 0, setInterval: () => 0 });
  c.state.device = device();
  c.state.status = status();
  form = new FormDialog(c);
});

const fields: FormField[] = [
  { key: "name", label: "Display name", kind: "text", value: "Roof", help: "Up to 26 bytes", placeholder: "Name" },
  { key: "secret", label: "Password", kind: "password", value: "never-shown" },
  { key: "minutes", label: "Minutes", kind: "number", value: 5, min: 1, max: 1440 },
  {
    key: "on", label: "Enabled", kind: "check", value: false,
    onChange: (on, f) => f.showField("minutes", on),
  },
  { key: "size", label: "Wheel", kind: "select", value: "7", options: [{ value: "5", text: "5 slots" }, { value: "7", text: "7 slots" }] },
  { key: "gone", label: "Hidden", kind: "text", hidden: true },
];
const el = (key: string) => form.input(key) as HTMLInputElement;
const btn = (text: string) => [...form.modal.el.querySelectorAll("button")].find((b) => b.textContent === text)!;
const errLine = () => form.modal.el.querySelector(".err-line")!.textContent;

describe("form dialog", () => {
  test("fields are built from their descriptions; the first is focused; a check's change runs", () => {
    void form.open("Module name", fields, async () => {});
    expect(form.modal.el.querySelector(".modal-title")!.textContent).toBe("Module name");
    expect([...form.modal.el.querySelectorAll(".field-label")].map((l) => l.textContent)).toEqual([
      "Display name", "Password", "Minutes", "Enabled", "Wheel", "Hidden",
    ]);
    expect(document.activeElement).toBe(el("name"));
    expect(el("name").placeholder).toBe("Name");
    // A password is never prefilled and never remembered by the browser.
    expect([el("secret").value, el("secret").type, el("secret").autocomplete]).toEqual(["", "password", "new-password"]);
    expect([el("minutes").min, el("minutes").max]).toEqual(["1", "1440"]);
    expect(el("minutes").closest<HTMLElement>(".field")!.hidden).toBe(true);
    el("on").click();
    expect(el("minutes").closest<HTMLElement>(".field")!.hidden).toBe(false);
    expect(el("gone").closest<HTMLElement>(".field")!.hidden).toBe(true);
    expect([btn("Cancel"), btn("Save")].every(Boolean)).toBe(true);
  });

  test("Save locks, hands over typed values and answers saved", async () => {
    const d = deferred<void>();
    let got: FormValues | null = null;
    const answer = form.open("T", fields, (v) => {
      got = v;
      return d.promise;
    });
    el("minutes").value = "";
    el("secret").value = "pw";
    btn("Save").click();
    expect(btn("Save").disabled).toBe(true);
    expect(el("name").disabled).toBe(true);
    expect(got).toEqual({ name: "Roof", secret: "pw", minutes: NaN, on: false, size: "7", gone: "" });
    d.resolve();
    expect(await answer).toBe("saved");
    expect(form.isOpen).toBe(false);
    expect(el("secret").value).toBe("");
  });

  test("a failure shows its text and unlocks; Cancel then answers cancelled and clears passwords", async () => {
    const answer = form.open("T", fields, async () => {
      throw new Error("Error: idle_minutes must be 1–1440");
    });
    el("secret").value = "pw";
    btn("Save").click();
    await flush();
    expect(errLine()).toBe("idle_minutes must be 1–1440");
    expect(btn("Save").disabled).toBe(false);
    expect(form.isOpen).toBe(true);
    btn("Cancel").click();
    expect(await answer).toBe("cancelled");
    expect(el("secret").value).toBe("");
  });

  test.each<[string, () => void]>([
    ["closed and shown again", () => {
      form.modal.close();
      void form.open("Again", fields, async () => {});
    }],
    ["the context changed", () => void c.state.ctxGen++],
  ])("an answer after the form was %s touches nothing", async (_what, change) => {
    const d = deferred<void>();
    const answers: string[] = [];
    void form.open("T", fields, () => d.promise).then((a) => answers.push(a));
    btn("Save").click();
    change();
    const saveBtn = btn("Save");
    const locked = saveBtn.disabled;
    d.reject(new Error("late"));
    await flush();
    expect(errLine()).toBe("");
    expect(saveBtn.disabled).toBe(locked);
    // The first answer counts: a closed form was cancelled; an open one answers foreign.
    expect(answers).toEqual([form.modal.gen === 1 ? "foreign" : "cancelled"]);
  });
});
