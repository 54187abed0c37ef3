// @vitest-environment jsdom
import { beforeEach, expect, test } from "vitest";
import { Controller, Stale } from "../src/controller";
import { watchPageErrors } from "../src/errors";
import { FakeBridge, FakeUi } from "./fakes";

let bridge: FakeBridge;
let ui: FakeUi;
let win: EventTarget;

const logged = () => bridge.called("UILog").map((x) => x.args[0]);
const rejection = (reason: unknown) => Object.assign(new Event("unhandledrejection"), { reason });

beforeEach(() => {
  bridge = new FakeBridge();
  ui = new FakeUi();
  const c = new Controller(bridge, { setTimeout: () => 0, setInterval: () => 0 });
  c.attach(ui);
  // A stand-in for the window, so the test runner's own error handling stays out of it.
  win = new EventTarget();
  watchPageErrors(c, win as Window);
});

test("an uncaught script error is logged once and shown as an internal error", () => {
  win.dispatchEvent(new ErrorEvent("error", { message: "boom", lineno: 12 }));
  expect(logged()).toEqual(["script error: boom @12"]);
  expect(ui.banner).toBe("Internal error: boom");
});

test.each<[string, unknown, string[]]>([
  ["a failure", new Error("Error: no reply"), ["unhandled: no reply"]],
  ["a stale answer", new Stale(), []],
])("an unhandled asynchronous failure is only logged (%s)", (_n, reason, lines) => {
  win.dispatchEvent(rejection(reason));
  expect(logged()).toEqual(lines);
  expect(ui.banner).toBeNull();
});
