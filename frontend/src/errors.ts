// The page's own failures: an uncaught script error is logged once and shown in
// the banner; an unhandled asynchronous failure is only logged.
import { Stale, type Controller } from "./controller";
import { errorText } from "./state";

export function watchPageErrors(c: Controller, win: Window = window): void {
  win.addEventListener("error", (e: ErrorEvent) => {
    const msg = e.message || errorText(e.error);
    c.uiLog(`script error: ${msg} @${e.lineno}`);
    // The line above is the log entry; the banner must not add a second one.
    c.showBanner("Internal error: " + msg);
  });
  win.addEventListener("unhandledrejection", (e: PromiseRejectionEvent) => {
    if (e.reason instanceof Stale) return;
    c.uiLog("unhandled: " + errorText(e.reason));
  });
}
