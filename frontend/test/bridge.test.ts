// @vitest-environment jsdom
import { afterEach, describe, expect, test, vi } from "vitest";
import { CallError, failedResult, HttpBridge, matchesPattern, parseFrame, patternExtensions, takeToken, WindowBridge } from "../src/bridge";

describe("desktop window host", () => {
  function setup() {
    const sent: string[] = [];
    const host: Record<string, any> = {};
    const b = new WindowBridge({ postMessage: (m) => sent.push(m) }, host);
    return { b, sent, host };
  }

  test("answers are matched to their calls by id", async () => {
    const { b, sent, host } = setup();
    const one = b.call("Info");
    const two = b.call("ConnectDevice", "panel:A");
    const [m1, m2] = sent.map((s) => JSON.parse(s));
    expect(m1).toEqual({ id: m1.id, method: "Info", args: [] });
    expect(m2).toEqual({ id: m2.id, method: "ConnectDevice", args: ["panel:A"] });
    host.__nx7.reply(m2.id, { ok: false, error: "port busy" });
    host.__nx7.reply(m1.id, '{"ok":true,"result":{"version":"2.0.0"}}');
    await expect(two).rejects.toThrow(/^port busy$/);
    await expect(one).resolves.toEqual({ version: "2.0.0" });
  });

  test("a failure keeps the result it came with", async () => {
    const { b, sent, host } = setup();
    const stopped = b.call("RestoreConfiguration", "pw", "");
    const plain = b.call("SaveSettings", {});
    const [m1, m2] = sent.map((s) => JSON.parse(s));
    host.__nx7.reply(m1.id, '{"ok":false,"error":"Restore stopped at panel settings","result":{"saved":["circuitLed"]}}');
    host.__nx7.reply(m2.id, { ok: false, error: "not connected" });
    const e1 = await stopped.catch((e: unknown) => e);
    expect(e1).toBeInstanceOf(CallError);
    expect((e1 as Error).message).toBe("Restore stopped at panel settings");
    expect(failedResult(e1)).toEqual({ saved: ["circuitLed"] });
    const e2 = await plain.catch((e: unknown) => e);
    expect((e2 as Error).message).toBe("not connected");
    expect(failedResult(e2)).toBeUndefined();
    expect(failedResult(new Error("x"))).toBeUndefined();
  });

  test("events reach their subscribers; a failing subscriber does not stop the next", () => {
    const { b, host } = setup();
    const got: unknown[] = [];
    b.on("notice", () => {
      throw new Error("boom");
    });
    b.on("notice", (t) => got.push(t));
    const spy = vi.spyOn(globalThis, "queueMicrotask").mockImplementation(() => {});
    host.__nx7.event("notice", "hello");
    spy.mockRestore();
    expect(got).toEqual(["hello"]);
  });
});

describe("browser-mode host", () => {
  afterEach(() => vi.unstubAllGlobals());

  test.each([
    [{ ok: true, result: [1] }, { value: [1] }],
    [{ ok: true }, { value: null }],
    [{ ok: false, error: "not available yet: Devices" }, { error: "not available yet: Devices" }],
    [{ ok: false, error: "readback failed", result: { saved: [] } }, { error: "readback failed", result: { saved: [] } }],
  ])("a call answered %o", async (answer, want) => {
    const fetch = vi.fn(async () => new Response(JSON.stringify(answer)));
    vi.stubGlobal("fetch", fetch);
    const p = new HttpBridge("", "t0k").call("Devices");
    if ("value" in want) await expect(p).resolves.toEqual(want.value);
    else {
      const e = await p.catch((x: unknown) => x);
      expect((e as Error).message).toBe(want.error);
      expect(failedResult(e)).toEqual("result" in want ? want.result : undefined);
    }
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("/api/call");
    expect(JSON.parse(init.body as string)).toEqual({ method: "Devices", args: [] });
    expect((init.headers as Record<string, string>).Authorization).toBe("Bearer t0k");
    expect(init.credentials).toBe("omit");
  });

  test("an unreachable program and a non-JSON answer become error texts", async () => {
    vi.stubGlobal("fetch", async () => {
      throw new TypeError("Failed to fetch");
    });
    await expect(new HttpBridge().call("Info")).rejects.toThrow("the program is not reachable");
    vi.stubGlobal("fetch", async () => new Response("Unauthorized", { status: 401 }));
    await expect(new HttpBridge().call("Info")).rejects.toThrow("the program gave no usable answer (HTTP 401)");
  });

  test("an upload names the file percent-encoded; a refusal is reported", async () => {
    const fetch = vi.fn(async () => new Response("", { status: 200 }));
    vi.stubGlobal("fetch", fetch);
    const b = new HttpBridge("", "t0k");
    await b.upload(4, new Blob(["x"]), "nx7 ä.vlm");
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("/api/dialog/4");
    expect((init.headers as Record<string, string>)["X-File-Name"]).toBe("nx7%20%C3%A4.vlm");
    await b.cancelDialog(5);
    await b.acceptSave(6);
    const sent = fetch.mock.calls.map((c) => {
      const [u, i] = c as unknown as [string, RequestInit];
      return [u, (i.headers as Record<string, string>).Authorization];
    });
    expect(sent).toEqual([
      ["/api/dialog/4", "Bearer t0k"],
      ["/api/dialog/5/cancel", "Bearer t0k"],
      ["/api/dialog/6", "Bearer t0k"],
    ]);
    vi.stubGlobal("fetch", async () => new Response("", { status: 413 }));
    await expect(new HttpBridge().upload(5, new Blob(["x"]), "a.vlm")).rejects.toThrow("the file is too large");
  });
});

describe("browser-mode token", () => {
  afterEach(() => {
    sessionStorage.clear();
    history.replaceState(null, "", "/");
  });

  test("the fragment's token moves into the tab's storage and out of the address", () => {
    history.replaceState(null, "", "/?x=1#token=0a1b2c");
    expect(takeToken(window)).toBe("0a1b2c");
    expect(location.hash).toBe("");
    expect(location.search).toBe("?x=1");
    expect(sessionStorage.getItem("nx7.token")).toBe("0a1b2c");
    expect(document.cookie).toBe("");
    // A reload of the tab finds it again.
    expect(takeToken(window)).toBe("0a1b2c");
  });

  test("without a fragment and nothing stored there is no token", () => {
    expect(takeToken(window)).toBe("");
  });
});

describe("browser-mode event stream", () => {
  afterEach(() => vi.unstubAllGlobals());

  function streamOf(chunks: string[]): Response {
    const enc = new TextEncoder();
    return new Response(
      new ReadableStream<Uint8Array>({
        start(c) {
          for (const ch of chunks) c.enqueue(enc.encode(ch));
          c.close();
        },
      }),
      { status: 200, headers: { "Content-Type": "text/event-stream" } },
    );
  }

  test("frames arrive whole across chunks, with the token; a dropout connects again; a refusal ends it", async () => {
    const answers = [
      streamOf(["retry: 10\n\n", 'event: notice\ndata: "he', 'llo"\n\n: keep-alive\n\n', "event: bogus\ndata: 1\n\n"]),
      streamOf(['event: dialog\r\ndata: {"id":1,\r\ndata: "kind":"closed"}\r\n\r\n']),
      new Response("unauthorized", { status: 401 }),
    ];
    const fetch = vi.fn(async () => answers.shift()!);
    vi.stubGlobal("fetch", fetch);
    const waits: number[] = [];
    const b = new HttpBridge("", "t0k", async (ms) => void waits.push(ms));
    const got: unknown[] = [];
    b.on("notice", (t) => got.push(t));
    b.onDialog((d) => got.push(d));
    b.connect();
    await vi.waitFor(() => expect(fetch).toHaveBeenCalledTimes(3));
    await new Promise((r) => setTimeout(r, 0));
    expect(got).toEqual(["hello", { id: 1, kind: "closed" }]);
    expect(waits).toEqual([10, 10]);
    for (const c of fetch.mock.calls) {
      const [url, init] = c as unknown as [string, RequestInit];
      expect(url).toBe("/api/events");
      expect((init.headers as Record<string, string>).Authorization).toBe("Bearer t0k");
    }
  });

  test("frames by their fields", () => {
    expect(parseFrame('event: status\ndata: {"a":1}')).toEqual({ event: "status", data: '{"a":1}', retry: undefined });
    expect(parseFrame("data:x\ndata: y")).toEqual({ event: "message", data: "x\ny", retry: undefined });
    expect(parseFrame(": only a comment")).toBeNull();
  });
});

test("a download is fetched with the token and handed over as the named file", async () => {
  const fetch = vi.fn(async () => new Response("line 1\r\n", { status: 200 }));
  vi.stubGlobal("fetch", fetch);
  const created = vi.fn(() => "blob:nx7/1");
  vi.stubGlobal("URL", Object.assign(URL, { createObjectURL: created, revokeObjectURL: () => {} }));
  const clicked: string[] = [];
  const spy = vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
    clicked.push(this.getAttribute("href") + " " + this.download);
  });
  await new HttpBridge("", "t0k").download("/api/download/abc", "a.log");
  const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
  expect(url).toBe("/api/download/abc");
  expect((init.headers as Record<string, string>).Authorization).toBe("Bearer t0k");
  expect(clicked).toEqual(["blob:nx7/1 a.log"]);
  expect(document.querySelector("a")).toBeNull();
  fetch.mockImplementation(async () => new Response("no such download", { status: 404 }));
  await expect(new HttpBridge("", "t0k").download("/api/download/abc", "a.log")).rejects.toThrow(
    "a.log could not be downloaded (HTTP 404)",
  );
  spy.mockRestore();
  vi.unstubAllGlobals();
});

test.each([
  ["*.vlm", "nx7.VLM", true],
  ["*.vlm", "nx7.vlm.txt", false],
  ["*.vlm", ".vlm", false],
  ["*.json;*.txt", "a.txt", true],
  ["*", "anything", true],
])("pattern %s and %s", (pattern, name, ok) => {
  expect(matchesPattern(name, pattern)).toBe(ok);
});

test("pattern extensions for the file chooser", () => {
  expect(patternExtensions("*.vlm")).toEqual([".vlm"]);
  expect(patternExtensions("*.JSON; *.txt")).toEqual([".json", ".txt"]);
  expect(patternExtensions("*")).toEqual([]);
});
