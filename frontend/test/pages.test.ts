import { describe, expect, test, vi } from "vitest";
import { PageRegistry } from "../src/pages";

const noCards = { refresh: () => Promise.resolve() };

describe("page registry", () => {
  test("events reach pages and listeners in the order they registered; a later page replaces one of its place", () => {
    const reg = new PageRegistry(noCards);
    const seen: string[] = [];
    reg.add({ key: "control", render: () => {}, events: { stop: () => void seen.push("old control") } });
    reg.listen({ stop: () => void seen.push("listener") });
    reg.add({ key: "cable", render: () => {}, events: { stop: () => void seen.push("cable"), escape: () => void seen.push("x") } });
    const control = { key: "control" as const, render: () => {}, events: { stop: () => void seen.push("new control") } };
    reg.add(control);
    reg.emit("stop");
    expect(seen).toEqual(["listener", "cable", "new control"]);
    const info = vi.fn();
    reg.listen({ info });
    reg.emit("info", null);
    expect(info).toHaveBeenCalledWith(null);
    expect(reg.get("control")).toBe(control);
    expect(reg.get("presets")).toBeUndefined();
  });

  test("services answer quietly until their feature provides them", async () => {
    const refresh = vi.fn(() => Promise.resolve());
    const reg = new PageRegistry({ refresh });
    expect(() => {
      reg.services.settings.read(true);
      reg.services.module.read(true);
      reg.services.offers.checkFirmware();
    }).not.toThrow();
    expect(reg.services.offers.context()).toBe("");
    expect(reg.services.backup).toBeNull();
    await reg.services.cards.refresh();
    expect(refresh).toHaveBeenCalledTimes(1);
    const read = vi.fn();
    reg.provide("module", { read });
    reg.services.module.read(true);
    expect(read).toHaveBeenCalledWith(true);
  });
});
