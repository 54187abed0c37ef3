// @vitest-environment jsdom
import { afterEach, describe, expect, test } from "vitest";
import { registerAppSettings, type AppSettings } from "../src/appsettings";
import type { AlpacaState } from "../src/appsettings/texts";
import { flush, pageShell, type FakeBridge } from "./fakes";

const off: AlpacaState = {
  enabled: false, network: false, running: false, address: "", loopback: true, clientConnected: false,
  lastClient: "", lastActivity: "", lastTime: "", requests: 0, fromCommandLine: false, error: "",
};
const on: AlpacaState = { ...off, enabled: true, running: true, address: "127.0.0.1:11111" };

let a: AppSettings | null = null;
afterEach(() => a?.modal.close());

function setup(state: AlpacaState): { bridge: FakeBridge; el: HTMLElement } {
  const { bridge, c, ui } = pageShell();
  let current = state;
  bridge.answers.AlpacaState = () => current;
  bridge.answers.SetAlpaca = (enabled: unknown, network: unknown) => {
    current = { ...on, enabled: !!enabled, running: !!enabled, network: !!network, loopback: !network,
      address: network ? "0.0.0.0:11111" : "127.0.0.1:11111" };
    return current;
  };
  a = registerAppSettings(c, ui);
  return { bridge, el: a.modal.el };
}

function checkbox(el: HTMLElement, label: string): HTMLInputElement {
  const l = [...el.querySelectorAll("label")].find((x) => x.textContent?.includes(label));
  return l!.querySelector("input")!;
}

describe("App settings", () => {
  test("the cog opens the dialog, which reads the server's state", async () => {
    const { bridge, el } = setup(off);
    document.querySelector<HTMLButtonElement>("button[aria-label='App settings']")!.click();
    await flush();
    expect(a!.modal.isOpen).toBe(true);
    expect(bridge.called("AlpacaState").length).toBe(1);
    expect(el.querySelector(".alpaca-state")!.textContent).toBe("Off.");
    expect(checkbox(el, "ASCOM Alpaca").checked).toBe(false);
    expect(checkbox(el, "local network").disabled).toBe(true);
  });

  test("the switch turns the server on on loopback; the network is a second choice with its warning", async () => {
    const { bridge, el } = setup(off);
    await a!.open();
    const serve = checkbox(el, "ASCOM Alpaca");
    serve.click();
    await flush();
    expect(bridge.called("SetAlpaca").map((x) => x.args)).toEqual([[true, false]]);
    expect(el.querySelector(".alpaca-state")!.textContent).toBe("Serving at http://127.0.0.1:11111 (this computer only).");
    expect(el.querySelector<HTMLElement>(".alpaca-warning")!.hidden).toBe(false);
    const net = checkbox(el, "local network");
    expect(net.disabled).toBe(false);
    net.click();
    await flush();
    expect(bridge.called("SetAlpaca").map((x) => x.args)).toEqual([[true, false], [true, true]]);
    expect(el.querySelector(".alpaca-state")!.textContent).toBe("Serving at http://0.0.0.0:11111 (local network).");
    serve.click();
    await flush();
    expect(bridge.called("SetAlpaca").at(-1)!.args).toEqual([false, false]);
  });

  test("a refused change shows its text in the dialog", async () => {
    const { bridge, el } = setup(off);
    bridge.answers.SetAlpaca = () => {
      throw new Error("Error: the Alpaca setting was not saved: disk full");
    };
    await a!.open();
    checkbox(el, "ASCOM Alpaca").click();
    await flush();
    const err = el.querySelector<HTMLElement>(".notice.err")!;
    expect(err.hidden).toBe(false);
    expect(err.textContent).toBe("the Alpaca setting was not saved: disk full");
    expect(checkbox(el, "ASCOM Alpaca").checked).toBe(false);
  });
});
