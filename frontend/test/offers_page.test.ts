// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { registerAppSettings, type AppSettings } from "../src/appsettings";
import type { Controller } from "../src/controller";
import { registerFirmware } from "../src/firmware";
import type { Offers } from "../src/offers";
import { registerOffers } from "../src/offers";
import { registerSettings } from "../src/settings";
import type { AppInfo, DeviceInfo, Source, UpdateCheck } from "../src/types";
import type { PageUi } from "../src/ui/page";
import { button, deferred, device, FakeBridge, flush, hasButton, hiddenUp, pageShell, status, type, wifiDev } from "./fakes";
import { pkgView, plan } from "./firmware-fixtures";

const DEFAULT = "https://updates.velmora.example/nx7";

function check(over: Partial<UpdateCheck> = {}): UpdateCheck {
  return {
    current: "2.0.0", appNewer: false, appVersion: "", appPage: "", appNotes: "", fwVersion: "", fwNotes: "", fwSize: 0,
    fwNewer: false, espVersion: "", panelNewer: false, moduleNewer: false, fwLoaded: false, ...over,
  };
}
const appOffer = check({ appNewer: true, appVersion: "2.1.0", appPage: "https://127.0.0.1:1/nx7/NX7.AppImage", appNotes: "Better support file" });
const fwOffer = check({ fwVersion: "2.2.0", fwNotes: "Steadier cover", fwNewer: true, panelNewer: true, espVersion: "1.5.0" });

let bridge: FakeBridge;
let c: Controller;
let ui: PageUi;
let offers: Offers;
let settings: AppSettings;
let saved: Source;

beforeEach(() => {
  ({ bridge, c, ui } = pageShell());
  registerSettings(c);
  registerFirmware(c);
  offers = registerOffers(c, ui);
  settings = registerAppSettings(c, ui, offers);
  c.state.info = { version: "2.0.0", defaultRepository: DEFAULT, os: "linux" } as AppInfo;
  saved = { repository: DEFAULT, channel: "production" };
  bridge.answers.CheckAppUpdate = () => appOffer;
  bridge.answers.CheckUpdates = () => fwOffer;
  bridge.answers.UpdateSource = () => saved;
  bridge.answers.SetUpdateSource = (src) => {
    saved = { ...(src as Source), repository: (src as Source).repository.replace(/\/?$/, "/") };
    return saved;
  };
  bridge.answers.Target = () => plan();
  bridge.answers.Package = () => null;
  bridge.answers.RecoveryImage = () => "";
});
afterEach(() => {
  for (const d of document.querySelectorAll("dialog")) (d as HTMLDialogElement).open && d.removeAttribute("open");
});

const offerText = (kind: string) => {
  const el = document.querySelector<HTMLElement>(".offer-" + kind)!;
  return hiddenUp(el) ? null : el.querySelector(".offer-text")!.textContent;
};
const dlg = (cls: string) => document.querySelector<HTMLDialogElement>(`dialog.${cls}`)!;

async function openDevice(d: DeviceInfo = device()): Promise<void> {
  c.state.device = d;
  c.state.status = status();
  await c.showDevice();
  c.pages.services.offers.checkFirmware();
  await flush();
}

describe("offer notices", () => {
  test("start-up shows the program offer; a device view adds the firmware offer", async () => {
    await c.start();
    await flush();
    expect(offerText("app")).toBe("Control Panel 2.1.0 is available.");
    expect(offerText("firmware")).toBeNull();
    await openDevice();
    expect(offerText("firmware")).toBe("Panel firmware 2.2.0 is available (installed 2.1.0).");
  });

  test("dismissing hides each offer for this session; a new version shows again", async () => {
    await c.start();
    await openDevice();
    const cross = (kind: string) => document.querySelector<HTMLButtonElement>(`.offer-${kind} [title="Dismiss for this session"]`)!;
    cross("app").click();
    cross("firmware").click();
    c.pages.services.offers.checkApp();
    c.pages.services.offers.checkFirmware();
    await flush();
    expect([offerText("app"), offerText("firmware")]).toEqual([null, null]);
    bridge.answers.CheckUpdates = () => ({ ...fwOffer, fwVersion: "2.3.0" });
    bridge.answers.CheckAppUpdate = () => ({ ...appOffer, appVersion: "2.2.0" });
    c.pages.services.offers.checkApp();
    c.pages.services.offers.checkFirmware();
    await flush();
    expect([offerText("app"), offerText("firmware")]).toEqual([
      "Control Panel 2.2.0 is available.",
      "Panel firmware 2.3.0 is available (installed 2.1.0).",
    ]);
  });

  test("an answer for USB that arrives after the switch to Wi-Fi is dropped, and the new route is checked", async () => {
    const late = deferred<UpdateCheck>();
    bridge.answers.CheckUpdates = () => late.promise;
    await openDevice();
    bridge.answers.CheckUpdates = () => ({ ...fwOffer, fwVersion: "2.4.0" });
    c.state.device = wifiDev();
    c.state.ctxGen++;
    c.pages.services.offers.checkFirmware();
    late.resolve(fwOffer);
    await flush();
    expect(offerText("firmware")).toBe("Panel firmware 2.4.0 is available (installed 2.1.0).");
  });
});

describe("Firmware update dialog", () => {
  test("Check for updates opens it; it downloads with progress and leads to Device → Firmware update", async () => {
    await openDevice();
    await c.selectTab("device", "info");
    const download = deferred<unknown>();
    bridge.answers.DownloadUpdate = () => download.promise;
    await c.selectSection("firmware");
    button("Check for updates", document.getElementById("sec-firmware")!).click();
    await flush();
    const el = dlg("fwupdate");
    expect(el.open).toBe(true);
    expect(bridge.called("CheckUpdates").length).toBe(2);
    expect(el.querySelector(".info-title")!.textContent).toBe("NX7");
    expect(el.querySelector(".offer-versions")!.textContent).toBe("Panel 2.1.0 → 2.2.0");
    expect(el.querySelector(".badge")!.textContent).toBe("Update available");
    expect(el.querySelector(".offer-notes")!.textContent).toBe("Steadier cover");
    await c.selectSection("info");
    const action = button("Download and review installation", el);
    action.click();
    await flush();
    expect(action.disabled).toBe(true);
    bridge.emit("download", { done: 1536, total: 4096 });
    expect(el.querySelector<HTMLProgressElement>("progress")!.value).toBe(38);
    expect(el.querySelector(".offer-progress-text")!.textContent).toBe("Downloading… 2 of 4 KiB");
    // The back end holds the download as the loaded package from now on.
    bridge.answers.Package = () => pkgView({ version: "2.2.0" });
    download.resolve(pkgView({ version: "2.2.0" }));
    await flush();
    expect(el.open).toBe(false);
    expect([c.state.tab, c.state.sec]).toEqual(["device", "firmware"]);
    expect(c.state.pkg?.version).toBe("2.2.0");
    expect(document.querySelector(".toast")?.textContent).toContain("Firmware 2.2.0 downloaded and loaded");
  });

  test("Check for updates is off while an install runs", async () => {
    await openDevice();
    await c.selectTab("device", "firmware");
    const sec = document.getElementById("sec-firmware")!;
    expect(button("Check for updates", sec).disabled).toBe(false);
    c.onStatus(status({ busy: "firmware update" }));
    expect(button("Check for updates", sec).disabled).toBe(true);
  });

  test("a failed download shows in the dialog and the button comes back", async () => {
    await openDevice();
    bridge.answers.DownloadUpdate = () => {
      throw new Error("Error: the download is damaged");
    };
    offers.firmware.open();
    await flush();
    const el = dlg("fwupdate");
    button("Download and review installation", el).click();
    await flush();
    expect(el.querySelector(".notice.err")!.textContent).toBe("the download is damaged");
    expect(button("Download and review installation", el).disabled).toBe(false);
    expect(el.open).toBe(true);
  });
});

describe("Control Panel update dialog", () => {
  test("not from an AppImage: the refusal shows and the download page is offered", async () => {
    bridge.answers.OpenAppInstaller = () => {
      throw new Error("this copy of the NX7 Control Panel was not started from an AppImage, so it cannot replace itself; get the new version from the download page");
    };
    await c.start();
    await flush();
    const checks = bridge.called("CheckAppUpdate").length;
    button("Review update", document.querySelector(".offer-app")!).click();
    await flush();
    expect(bridge.called("CheckAppUpdate").length).toBe(checks + 1);
    const el = dlg("appupdate");
    expect(el.querySelector(".info-title")!.textContent).toBe("Version 2.1.0 is available");
    expect(el.querySelector(".offer-versions")!.textContent).toBe("Installed version 2.0.0");
    button("Download and open installer", el).click();
    await flush();
    expect(el.querySelector(".notice.err")!.textContent).toContain("get the new version from the download page");
    expect(hasButton("Download and open installer", el)).toBe(false);
    button("Open download page", el).click();
    await flush();
    expect(bridge.called("OpenDownloadPage").map((x) => x.args)).toEqual([[appOffer.appPage]]);
  });

  test("a copy that says it cannot replace itself offers the download page at once", async () => {
    await c.start();
    await flush();
    c.state.info = { ...c.state.info!, appUpdate: "download" };
    button("Review update", document.querySelector(".offer-app")!).click();
    await flush();
    const el = dlg("appupdate");
    expect(hasButton("Download and open installer", el)).toBe(false);
    button("Open download page", el).click();
    await flush();
    expect(bridge.called("OpenAppInstaller")).toEqual([]);
    expect(bridge.called("OpenDownloadPage").map((x) => x.args)).toEqual([[appOffer.appPage]]);
  });

  test("updates turned off in the build: the dialog says they come from the package manager", async () => {
    bridge.answers.CheckAppUpdate = () => {
      throw new Error("updates of the NX7 Control Panel come from the system's package manager");
    };
    offers.app.open();
    await flush();
    const el = dlg("appupdate");
    expect(el.querySelector(".notice.err")!.textContent).toBe(
      "Control Panel: updates of the NX7 Control Panel come from the system's package manager",
    );
    expect(hasButton("Download and open installer", el)).toBe(false);
  });
});

describe("App settings", () => {
  const el = () => settings.modal.el;
  const statusText = () => el().querySelector(".app-status")!.textContent;
  const field = () => el().querySelector<HTMLInputElement>("#app-repository")!;

  test("opening shows the version, the saved source and the status line", async () => {
    await settings.open();
    expect(el().querySelector(".app-installed")!.textContent).toBe("Installed version 2.0.0");
    expect(field().value).toBe(DEFAULT);
    expect(button("Production", el()).getAttribute("aria-pressed")).toBe("true");
    expect(statusText()).toBe("Ready to check Production.");
    expect(button("Apply URL", el()).disabled).toBe(true);
    expect(button("Restore default", el()).disabled).toBe(true);
    button("Check now", el()).click();
    await flush();
    expect(statusText()).toBe("Version 2.1.0 is available on Production.");
    button("Review update", el()).click();
    await flush();
    expect(dlg("appupdate").open).toBe(true);
  });

  test("a failed read of the source shows the banner and nothing opens", async () => {
    bridge.answers.UpdateSource = () => {
      throw new Error("no update source");
    };
    await settings.open();
    expect(settings.modal.isOpen).toBe(false);
    expect(ui.bannerShown).toBe("no update source");
  });

  test("Beta re-checks both feeds; while it is saved the channel, field and close do not act", async () => {
    await settings.open();
    const store = deferred<Source>();
    bridge.answers.SetUpdateSource = () => store.promise;
    button("Beta", el()).click();
    await flush();
    expect(statusText()).toBe("Saving update source…");
    expect([button("Production", el()).disabled, button("Beta", el()).disabled, field().readOnly]).toEqual([true, true, true]);
    expect((el().querySelector("button[aria-label='Close']") as HTMLButtonElement).disabled).toBe(true);
    el().dispatchEvent(new Event("cancel", { cancelable: true }));
    expect(settings.modal.isOpen).toBe(true);
    const before = [bridge.called("CheckAppUpdate").length, bridge.called("CheckUpdates").length];
    bridge.answers.CheckAppUpdate = () => check();
    store.resolve({ repository: DEFAULT, channel: "beta" });
    await flush();
    expect(bridge.called("SetUpdateSource").map((x) => x.args)).toEqual([[{ repository: DEFAULT, channel: "beta" }]]);
    expect([bridge.called("CheckAppUpdate").length, bridge.called("CheckUpdates").length]).toEqual(before.map((n) => n + 1));
    expect(button("Beta", el()).getAttribute("aria-pressed")).toBe("true");
    expect(statusText()).toBe("No release for this platform on Beta.");
    expect(field().readOnly).toBe(false);
  });

  test("Apply URL stores the trimmed address and shows the normalised answer; Restore default puts the default back", async () => {
    await settings.open();
    type(field(), "  https://mirror.example/nx7  ");
    expect(button("Apply URL", el()).disabled).toBe(false);
    button("Apply URL", el()).click();
    await flush();
    expect(bridge.called("SetUpdateSource").map((x) => x.args)).toEqual([[{ repository: "https://mirror.example/nx7", channel: "production" }]]);
    expect(field().value).toBe("https://mirror.example/nx7/");
    button("Restore default", el()).click();
    await flush();
    expect(field().value).toBe(DEFAULT + "/");
    expect(bridge.called("SetUpdateSource").at(-1)!.args).toEqual([{ repository: DEFAULT, channel: "production" }]);
  });

  test("Restore default with the default saved and shown does nothing", async () => {
    await settings.open();
    const restore = button("Restore default", el());
    expect(restore.disabled).toBe(true);
    restore.disabled = false;
    restore.click();
    await flush();
    expect(bridge.called("SetUpdateSource")).toEqual([]);
  });

  test("a refused source and a failing logs folder show in the dialog's error notice", async () => {
    await settings.open();
    bridge.answers.SetUpdateSource = () => {
      throw new Error("the repository must be an https address");
    };
    bridge.answers.OpenLogsFolder = () => {
      throw new Error("cannot start xdg-open");
    };
    button("Beta", el()).click();
    await flush();
    const err = el().querySelector<HTMLElement>(".src-error")!;
    expect([err.hidden, err.textContent]).toEqual([false, "the repository must be an https address"]);
    type(field(), "https://x.example/");
    expect(err.hidden).toBe(true);
    button("Open logs folder", el()).click();
    await flush();
    expect([err.hidden, err.textContent]).toEqual([false, "cannot start xdg-open"]);
  });
});
