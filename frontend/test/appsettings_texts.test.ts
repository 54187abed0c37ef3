import { describe, expect, test } from "vitest";
import { alpacaLines, type AlpacaState } from "../src/appsettings/texts";

const base: AlpacaState = {
  enabled: true, network: false, running: true, address: "127.0.0.1:11111", loopback: true, clientConnected: false,
  lastClient: "", lastActivity: "", lastTime: "", requests: 0, fromCommandLine: false, error: "",
};

describe("the Alpaca lines of App settings", () => {
  test.each([
    ["off", { running: false, enabled: false }, "Off.", ""],
    ["loopback", {}, "Serving at http://127.0.0.1:11111 (this computer only).", "No client yet."],
    ["network", { address: "0.0.0.0:11111", loopback: false, network: true }, "Serving at http://0.0.0.0:11111 (local network).", "No client yet."],
    ["command line", { fromCommandLine: true }, "Serving at http://127.0.0.1:11111 (this computer only). Started by --alpaca for this run.", "No client yet."],
    ["failed start", { running: false, error: "cannot listen on 127.0.0.1:11111: Address already in use" },
      "The server did not start: cannot listen on 127.0.0.1:11111: Address already in use", ""],
    ["a client", { lastClient: "127.0.0.1", lastActivity: "opencover", lastTime: "20:01:02.003", clientConnected: true },
      "Serving at http://127.0.0.1:11111 (this computer only).", "Last client: 127.0.0.1 — opencover at 20:01:02.003 (connected)"],
  ] as const)("%s", (_, change, state, client) => {
    expect(alpacaLines({ ...base, ...change }, false)).toEqual({ state, client });
  });

  test("saving hides the state until the answer", () => {
    expect(alpacaLines(base, true)).toEqual({ state: "Saving…", client: "" });
    expect(alpacaLines(null, false)).toEqual({ state: "", client: "" });
  });
});
