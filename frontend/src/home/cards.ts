// What a device card shows and offers, decided from the card record alone. Pure:
// no DOM, so the rules are tested without a page.
import { capitalize } from "../logic";
import { productName } from "../state";
import type { DeviceCard, NetDevice, NetSearch, Route } from "../types";

export type CardIcon = "chip" | "wifi" | "usb";
export type BadgeTone = "lit" | "warn" | "plain";

export interface CardBadge {
  text: string;
  tone: BadgeTone;
  /** Lit with a dot: the route is there now and usable. */
  dot: boolean;
  tooltip: string;
  pulse: boolean;
}

export type MenuAction = "usb" | "wifi" | "forget";
export interface MenuItem {
  action: MenuAction;
  label: string;
}

function route(card: DeviceCard, kind: string): Route | undefined {
  return (card.routes ?? []).find((r) => r.kind === kind);
}

/** The card belongs under "Local devices" (else "Network devices"). */
export function isLocal(card: DeviceCard): boolean {
  if (card.conn === "boot") return true;
  const usb = route(card, "usb");
  const wifi = route(card, "wifi");
  // An absent panel stays where it was last reachable.
  return !!usb?.present || (!wifi?.present && !!usb);
}

/** A local card that the network search found too. */
export function alsoOnUsb(card: DeviceCard): boolean {
  return card.conn !== "boot" && isLocal(card) && !!route(card, "wifi")?.present;
}

export function cardIcon(card: DeviceCard): CardIcon {
  if (card.conn === "boot") return "chip";
  return card.conn === "wifi" ? "wifi" : "usb";
}

export function cardLine(card: DeviceCard): string {
  const parts = [card.name, card.identity].filter((p) => p);
  return parts.length ? parts.join(" · ") : card.address;
}

/** The card opens on its default route when clicked. */
export function canOpen(card: DeviceCard): boolean {
  return card.present && !card.note;
}

function badge(text: string, tone: BadgeTone, over: Partial<CardBadge> = {}): CardBadge {
  return { text, tone, dot: false, tooltip: "", pulse: false, ...over };
}

export function routeBadges(card: DeviceCard): CardBadge[] {
  if (card.conn === "boot") return [badge(card.address || "—", "lit", { dot: true })];
  return (card.routes ?? []).map((r) => {
    const addr = r.address || "—";
    const text = r.kind === "wifi" ? "WiFi " + addr : addr;
    if (r.note) return badge(text, "warn", { tooltip: r.note });
    return r.present ? badge(text, "lit", { dot: true }) : badge(text, "plain");
  });
}

/** The one state badge of a card, or null when nothing applies. */
export function stateBadge(card: DeviceCard): CardBadge | null {
  if (card.conn === "boot") return badge("Recovery install", "warn");
  if (card.note) return badge("Module update needed", "warn", { tooltip: card.note });
  if (!card.present) return badge("Not connected", "plain");
  if (card.open) {
    const via = card.openRoute === "wifi" ? "WiFi" : card.openRoute === "usb" ? "USB" : "";
    return badge(via ? "Open · " + via : "Open", "lit");
  }
  if (card.firmware) return badge("Firmware " + card.firmware, "plain");
  if (card.possible) return badge("Unconfirmed", "warn");
  return null;
}

export const CONNECTING_BADGE: CardBadge = badge("Connecting…", "lit", { pulse: true });

export function menuItems(card: DeviceCard): MenuItem[] {
  if (card.conn === "boot") return [];
  const items: MenuItem[] = [];
  const usb = route(card, "usb");
  const wifi = route(card, "wifi");
  if (card.present && usb?.present && wifi?.present && !wifi.note) {
    items.push({ action: "usb", label: "Connect over USB" }, { action: "wifi", label: "Connect over the network" });
  }
  if (card.saved && !card.present) items.push({ action: "forget", label: "Forget device" });
  return items;
}

export function forgetQuestion(card: DeviceCard): { title: string; text: string; confirm: string } {
  return {
    title: "Forget " + card.label + "?",
    text: "It is removed from the device list. It appears again when it is connected.",
    confirm: "Forget",
  };
}

/** Splits the list into the two sections, keeping the back end's order. */
export function placeCards(cards: DeviceCard[] | null): { local: DeviceCard[]; network: DeviceCard[]; alsoUsb: DeviceCard[] } {
  const local: DeviceCard[] = [];
  const network: DeviceCard[] = [];
  for (const c of cards ?? []) (isLocal(c) ? local : network).push(c);
  return { local, network, alsoUsb: local.filter(alsoOnUsb) };
}

/** Label of the button that jumps to a USB card that the network search found too. */
export function jumpLabel(card: DeviceCard): string {
  return card.name ? `${card.label} “${card.name}”` : card.label;
}

/**
 * The note in "Network devices" when panels found there sit on their USB cards.
 * It never claims that nothing was found.
 */
export function alsoUsbNote(search: NetSearch | null): { title: string; text: string } {
  const text = "Shown on the USB card above with its network badge. Use its More menu to connect over the network.";
  switch (search?.state) {
    case "failed": {
      const why = search.error ? capitalize(search.error) : "The search could not run.";
      return { title: "Network search failed — last found on the network:", text: why + " " + text };
    }
    case "cancelled":
      return { title: "Network search cancelled — last found on the network:", text };
    default:
      return { title: "Found on the network — also connected by USB", text };
  }
}

/**
 * A search runs as far as the page is concerned: one the user started, or the first
 * background search, which has no result to show yet. A later background search
 * leaves the last result on screen.
 */
export function searchRunning(search: NetSearch | null): boolean {
  if (!search) return false;
  return search.running === "manual" || (search.running !== "" && search.state === "idle");
}

/** The line next to the search button; `alsoUsb` counts the network finds shown on USB cards. */
export function searchLine(search: NetSearch | null, alsoUsb: number): { text: string; tooltip: string } {
  if (!search || searchRunning(search) || search.state === "idle") return { text: "Searching…", tooltip: "" };
  if (search.state === "failed") return { text: "Search failed", tooltip: search.error };
  if (search.state === "cancelled") return { text: "Search cancelled", tooltip: "" };
  const n = search.found;
  let text = n === 0 ? "No WiFi panel found" : `${n} WiFi ${n > 1 ? "panels" : "panel"} found`;
  if (n > 0 && alsoUsb > 0) {
    const which = n === 1 ? "also" : alsoUsb >= n ? "all" : String(alsoUsb);
    text += ` · ${which} on USB`;
  }
  if (search.unusable > 0) text += ` · ${search.unusable} need a module update`;
  return { text, tooltip: search.error };
}

/** What the network section says while it has no card to show. */
export function netPlaceholder(search: NetSearch | null): { title: string; text: string } {
  if (!search || searchRunning(search) || search.state === "idle") {
    return { title: "Searching the network…", text: "Panels with the WiFi module appear here." };
  }
  switch (search.state) {
    case "failed": {
      const why = search.error ? capitalize(search.error) : "The search could not run.";
      return { title: "Network search failed", text: why + " Check that this computer is on the panel’s network, then search again." };
    }
    case "cancelled":
      return { title: "Network search cancelled", text: "Search again or add the panel by address." };
    default:
      return {
        title: "No panel found on the network",
        text: "Panels with the WiFi module appear here. Use Search network or Add by address.",
      };
  }
}

/** The toast after a panel was added by its address. */
export function foundToast(d: NetDevice): string {
  const name = d.name ? ` “${d.name}”` : "";
  return `Found ${productName(d.product) || "NX7"}${name} at ${d.host}`;
}

export const NO_USB_PANEL = { title: "No panel on USB", text: "Connect the NX7 with a USB cable." };

/** Menu position under the button's lower right corner, kept inside the window. */
export function menuPosition(
  button: { bottom: number; right: number },
  menu: { width: number; height: number },
  win: { height: number },
): { top: number; left: number } {
  return {
    top: Math.min(button.bottom + 4, win.height - menu.height - 8),
    left: Math.max(8, button.right - menu.width),
  };
}
