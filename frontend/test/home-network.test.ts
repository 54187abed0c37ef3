// @vitest-environment jsdom
// The start screen's network section: the search line and button, the card polling
// of a search the user started, and "Add by address…".
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { Controller } from "../src/controller";
import { registerHome } from "../src/home";
import type { DeviceCard, NetDevice, NetSearch } from "../src/types";
import { PageUi } from "../src/ui/page";
import { deferred, FakeBridge, flush, status } from "./fakes";
import { card, usb, wifi } from "./home-fixtures";

let bridge: FakeBridge;
let c: Controller;
let ui: PageUi;
let cards: DeviceCard[];
let netState: NetSearch;

const BOTH = card({ id: "panel:CCCC", label: "NX7+", name: "Observatory", conn: "wifi", routes: [usb(true, "/dev/ttySIM3"), wifi(true, "vlm-nx.local")] });
const NET = card({ id: "panel:DDDD", label: "RQ5", conn: "wifi", identity: "…DDDD", address: "192.168.4.23", routes: [wifi(true, "192.168.4.23")] });

function search(over: Partial<NetSearch> = {}): NetSearch {
  return { seq: 1, state: "ok", running: "", found: 0, unusable: 0, error: "", finished: "2026-12-14T13:05:09Z", manual: false, ...over };
}

const netSection = () => document.querySelector<HTMLElement>("section[aria-labelledby=net-title]")!;
const line = () => netSection().querySelector<HTMLElement>(".search-line")!;
const searchBtn = () => netSection().querySelector<HTMLButtonElement>(".search-btn")!;
const button = (root: ParentNode, text: string) => {
  const b = [...root.querySelectorAll<HTMLButtonElement>("button")].find((x) => x.textContent === text);
  if (!b) throw new Error("no button " + text);
  return b;
};
const visible = (el: Element | null) => {
  for (let e = el as HTMLElement | null; e; e = e.parentElement) if (e.hidden) return false;
  return !!el;
};
const netIds = () => [...netSection().querySelectorAll<HTMLElement>("[data-card-id]")].map((e) => e.dataset.cardId);
const reads = () => bridge.called("Devices").length;
const dialog = () => document.querySelector<HTMLDialogElement>("dialog.addhost");
const isOpen = (d: HTMLDialogElement | null) => !!d?.hasAttribute("open");
const closeBtn = (d: HTMLDialogElement) => d.querySelector<HTMLButtonElement>("button[aria-label=Close]")!;
const toasts = () => [...document.querySelectorAll(".toast .toast-text")].map((t) => t.textContent);

async function showHome(list: DeviceCard[], st: NetSearch): Promise<void> {
  cards = list;
  netState = st;
  c.showStart();
  await flush();
}

beforeEach(() => {
  document.body.replaceChildren();
  const root = document.createElement("div");
  document.body.appendChild(root);
  bridge = new FakeBridge();
  cards = [];
  netState = search();
  bridge.answers.Devices = () => cards;
  bridge.answers.NetSearchState = () => netState;
  bridge.answers.GetStatus = () => status();
  c = new Controller(bridge, { setTimeout: () => 0, setInterval: () => 0 });
  ui = new PageUi(c, root);
  registerHome(c, ui);
});

afterEach(() => {
  // Dialogs count as open page-wide; none may outlive its test.
  const d = dialog();
  if (isOpen(d)) closeBtn(d!).click();
  vi.useRealTimers();
});

describe("search line and button", () => {
  test("the first background search reads Searching… with Cancel search, which cancels it", async () => {
    await showHome([], search({ seq: 0, state: "idle", running: "background" }));
    expect(line().textContent).toBe("Searching…");
    expect(searchBtn().textContent).toBe("Cancel search");
    expect(netSection().querySelector(".cards-empty .empty-title")?.textContent).toBe("Searching the network…");

    searchBtn().click();
    await flush();
    expect(bridge.called("CancelSearch")).toHaveLength(1);
    expect(bridge.called("SearchNetwork")).toEqual([]);

    netState = search({ state: "cancelled" });
    await c.refreshCards();
    expect(line().textContent).toBe("Search cancelled");
    expect(searchBtn().textContent).toBe("Search network");
    expect(netSection().querySelector(".cards-empty .empty-title")?.textContent).toBe("Network search cancelled");
    expect(netSection().querySelector(".cards-empty .empty-text")?.textContent).toBe("Search again or add the panel by address.");
  });

  test("a panel on both routes: counted as also on USB, and the section never says nothing was found", async () => {
    await showHome([BOTH], search({ found: 1 }));
    expect(line().textContent).toBe("1 WiFi panel found · also on USB");
    expect(netIds()).toEqual([]);
    expect(visible(netSection().querySelector(".also-usb"))).toBe(true);
    expect(netSection().querySelector(".also-usb .empty-title")?.textContent).toBe("Found on the network — also connected by USB");
    expect(netSection().textContent).not.toContain("No panel found on the network");
    expect(visible(netSection().querySelector(".cards-empty"))).toBe(false);
    expect([...document.querySelectorAll("[data-card-id=\"panel:CCCC\"] .badge")].map((b) => b.textContent)).toEqual([
      "/dev/ttySIM3",
      "WiFi vlm-nx.local",
    ]);

    // A search that fails afterwards keeps the panel and says why.
    netState = search({ state: "failed", error: "no network interface is up" });
    await c.refreshCards();
    expect(line().textContent).toBe("Search failed");
    expect(line().getAttribute("title")).toBe("no network interface is up");
    expect(netSection().querySelector(".also-usb .empty-title")?.textContent).toBe("Network search failed — last found on the network:");
  });

  test("the failed search's error is the tooltip; a result line without an error has none", async () => {
    await showHome([NET], search({ found: 1, error: "no broadcast could be sent" }));
    expect([line().textContent, line().getAttribute("title")]).toEqual(["1 WiFi panel found", "no broadcast could be sent"]);
    netState = search({ found: 1 });
    await c.refreshCards();
    expect([line().textContent, line().hasAttribute("title")]).toEqual(["1 WiFi panel found", false]);
    expect(netIds()).toEqual(["panel:DDDD"]);
  });
});

describe("a search the user starts", () => {
  test("runs at once on screen, polls the cards every 500 ms, shows its answer and stops polling", async () => {
    vi.useFakeTimers();
    await showHome([], search({ found: 0 }));
    expect(line().textContent).toBe("No WiFi panel found");
    const answer = deferred<NetSearch>();
    bridge.answers.SearchNetwork = () => answer.promise;
    // The service has not registered the search yet: a state read still says nothing runs.
    const n0 = reads();

    searchBtn().click();
    expect(line().textContent).toBe("Searching…");
    expect(searchBtn().textContent).toBe("Cancel search");
    expect(bridge.called("SearchNetwork")).toHaveLength(1);

    await vi.advanceTimersByTimeAsync(499);
    expect(reads()).toBe(n0);
    cards = [NET];
    await vi.advanceTimersByTimeAsync(1);
    expect(reads()).toBe(n0 + 1);
    // The find shows while the search runs; the stale state read did not end it on screen.
    expect(netIds()).toEqual(["panel:DDDD"]);
    expect(searchBtn().textContent).toBe("Cancel search");
    await vi.advanceTimersByTimeAsync(500);
    expect(reads()).toBe(n0 + 2);

    netState = search({ seq: 2, found: 1, manual: true });
    answer.resolve(search({ seq: 2, found: 1, manual: true }));
    await vi.advanceTimersByTimeAsync(0);
    expect(line().textContent).toBe("1 WiFi panel found");
    expect(searchBtn().textContent).toBe("Search network");
    // One refresh after the search, then no more polling.
    expect(reads()).toBe(n0 + 3);
    await vi.advanceTimersByTimeAsync(3000);
    expect(reads()).toBe(n0 + 3);
  });

  test("Cancel search during it calls CancelSearch; the cancelled answer is shown", async () => {
    await showHome([], search());
    const answer = deferred<NetSearch>();
    bridge.answers.SearchNetwork = () => answer.promise;
    searchBtn().click();
    await flush();
    netState = search({ running: "manual" });
    searchBtn().click();
    await flush();
    expect(bridge.called("CancelSearch")).toHaveLength(1);
    expect(bridge.called("SearchNetwork")).toHaveLength(1);

    netState = search({ seq: 2, state: "cancelled", manual: true });
    answer.resolve(search({ seq: 2, state: "cancelled", manual: true }));
    await flush();
    await flush();
    expect(line().textContent).toBe("Search cancelled");
    expect(searchBtn().textContent).toBe("Search network");
    expect(ui.bannerShown).toBeNull();
  });

  test("a failed search shows the banner and ends the running state", async () => {
    vi.useFakeTimers();
    await showHome([], search());
    bridge.answers.SearchNetwork = () => {
      throw new Error("Error: the network search is not available");
    };
    bridge.answers.NetSearchState = () => {
      throw new Error("not available");
    };
    searchBtn().click();
    await vi.advanceTimersByTimeAsync(0);
    expect(ui.bannerShown).toBe("the network search is not available");
    expect(searchBtn().textContent).toBe("Search network");
    const n = reads();
    await vi.advanceTimersByTimeAsync(3000);
    expect(reads()).toBe(n);
  });

  test("a click hides the error banner first", async () => {
    await showHome([], search());
    c.showBanner("old trouble");
    bridge.answers.SearchNetwork = () => search({ seq: 2 });
    searchBtn().click();
    expect(ui.bannerShown).toBeNull();
    await flush();
  });
});

describe("Add by address", () => {
  const dome: NetDevice = {
    host: "192.168.4.23", name: "Dome NX7", mac: "3C71BF0A77C0", version: "1.4.0", product: 2, firmware: "2.1.0",
    serial: "E6614C311B7A5E21", bootId: 7, v2: true, note: "",
  };

  async function openDialog(): Promise<HTMLDialogElement> {
    await showHome([], search());
    button(netSection(), "Add by address…").click();
    const d = dialog()!;
    expect(isOpen(d)).toBe(true);
    return d;
  }
  const field = (d: HTMLDialogElement) => d.querySelector<HTMLInputElement>("input")!;
  const statusLine = (d: HTMLDialogElement) => d.querySelector(".modal-status")!.textContent;

  test("its texts; Enter adds the trimmed host, which is contacted, toasted and refreshed", async () => {
    const d = await openDialog();
    expect(d.querySelector(".modal-title")?.textContent).toBe("Add a WiFi panel");
    expect(d.querySelector(".modal-text")?.textContent).toBe(
      "Enter the host name or IP address of the panel's WiFi controller (factory name vlm-nx.local).",
    );
    expect(d.querySelector(".modal-text code")?.textContent).toBe("vlm-nx.local");
    expect(field(d).placeholder).toBe("vlm-nx.local or 192.168.1.40");
    expect(document.activeElement).toBe(field(d));
    expect(c.dialogOpen()).toBe(true);

    const answer = deferred<NetDevice>();
    bridge.answers.AddHost = () => answer.promise;
    field(d).value = "  192.168.4.23 ";
    field(d).dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    expect(bridge.called("AddHost").map((x) => x.args)).toEqual([["192.168.4.23"]]);
    expect(statusLine(d)).toBe("Contacting 192.168.4.23…");
    const add = button(d, "Add");
    expect(add.disabled).toBe(true);
    add.click();
    expect(bridge.called("AddHost")).toHaveLength(1);

    const before = reads();
    cards = [NET];
    answer.resolve(dome);
    await flush();
    await flush();
    expect(isOpen(d)).toBe(false);
    expect(c.dialogOpen()).toBe(false);
    expect(statusLine(d)).toBe("");
    expect(add.disabled).toBe(false);
    expect(toasts()).toEqual(["Found RQ5 “Dome NX7” at 192.168.4.23"]);
    expect(reads()).toBe(before + 1);
    expect(netIds()).toEqual(["panel:DDDD"]);
  });

  test("a host nobody answers: the error stays in the open dialog; reopening clears it", async () => {
    const d = await openDialog();
    bridge.answers.AddHost = () => {
      throw new Error("Error: no NX7 WiFi module answers at 192.168.4.99");
    };
    field(d).value = "192.168.4.99";
    button(d, "Add").click();
    await flush();
    expect(isOpen(d)).toBe(true);
    expect(statusLine(d)).toBe("no NX7 WiFi module answers at 192.168.4.99");
    expect(button(d, "Add").disabled).toBe(false);
    expect(toasts()).toEqual([]);
    expect(ui.bannerShown).toBeNull();

    closeBtn(d).click();
    expect(isOpen(d)).toBe(false);
    button(netSection(), "Add by address…").click();
    expect(statusLine(d)).toBe("");
    expect(field(d).value).toBe("192.168.4.99");
  });

  test("an empty field does nothing", async () => {
    const d = await openDialog();
    field(d).value = "   ";
    button(d, "Add").click();
    await flush();
    expect(bridge.called("AddHost")).toEqual([]);
    expect(statusLine(d)).toBe("");
  });

  test("an answer after the dialog was closed and opened again leaves the new opening alone", async () => {
    const d = await openDialog();
    const answer = deferred<NetDevice>();
    bridge.answers.AddHost = () => answer.promise;
    field(d).value = "nx7-dome.local";
    button(d, "Add").click();
    closeBtn(d).click();
    button(netSection(), "Add by address…").click();
    answer.resolve({ ...dome, host: "nx7-dome.local" });
    await flush();
    expect(isOpen(d)).toBe(true);
    expect(toasts()).toEqual(["Found RQ5 “Dome NX7” at nx7-dome.local"]);
  });
});
