// Where the pages plug into the shell. A page registers under the tab or Device
// section it fills (or the start screen) and says what it does when it is shown,
// left, or asked whether it may be left, and which shell events it follows. What
// one feature does for the others (reads of the data it owns, opening its editor)
// is a service: each has a quiet default until its feature registers. No DOM here.
import type { Section, Tab } from "./state";
import type { AppInfo, DownloadProgress, FlashEvent, LogLine } from "./types";

/** The place a page fills: a device tab, a Device section, or the start screen. */
export type PageKey = Tab | Section | "home";

export interface EnterOptions {
  /** Support was reached in update mode or through "diag"/"recovery": its Recovery disclosure opens. */
  recovery: boolean;
}

/** Shell events a page may follow; each runs at the point the shell names. */
export interface PageEvents {
  /** The application's Info was read at start-up (null when that failed). */
  info?(info: AppInfo | null): void;
  /** The device view was shown. */
  deviceView?(): void;
  /** Stop was pressed (Control tab, header STOP or Escape), before the call goes out. */
  stop?(): void;
  /** Escape was pressed anywhere; true when a popover or menu closed on it (it goes no further). */
  escape?(): boolean | void;
  /** An edge of an automatic reconnect: editors of the connection end. */
  reconnect?(): void;
  /** A revealed password was forgotten: password forms close and clear. */
  forgetPassword?(): void;
  /** At the start of every render: dialogs and notices follow the state. */
  sync?(): void;
  log?(line: LogLine): void;
  flash?(e: FlashEvent): void;
  download?(d: DownloadProgress): void;
}

export interface Page {
  readonly key: PageKey;
  /** Draws into its place; runs on every render while it is shown. */
  render(el: HTMLElement): void;
  /** It was selected, again or anew: load what it shows. */
  enter?(how: EnterOptions): void;
  /** Another tab or section, or the start screen, replaced it: drop what it held for this visit. */
  leave?(): void;
  /** Asked before it is left; false keeps it (and the user where they are). */
  mayLeave?(): Promise<boolean>;
  readonly events?: PageEvents;
}

/** How the preset editor opens: a slot, or a new preset in the first free slot. */
export interface PresetEditOptions {
  /** The slot to edit; without it a preset is added in the first free slot. */
  slot?: number;
  /** The brightness a new preset starts with (1–4096, else 1024). */
  value?: number;
  /** Runs after this opening's own successful save, with the slot. */
  then?: (slot: number) => void;
}

export interface Services {
  /** The open panel's settings and brightness presets. */
  settings: {
    read(quiet: boolean): void;
    readPresets(): void;
    editPreset(opts: PresetEditOptions): void;
  };
  /** The Wi-Fi module snapshot; a read may be awaited. */
  module: { read(quiet: boolean): void | Promise<void> };
  /** Offers of an application update and of a firmware release. */
  offers: {
    checkApp(): void;
    checkFirmware(): void;
    /** What the firmware offer depends on; a change checks the release again. */
    context(): string;
    /** Opens the "Firmware update" dialog. */
    openFirmware?(): void;
  };
  /** The start screen's card list. */
  cards: { refresh(): Promise<void> };
  /** The backup and reset dialogs that Advanced lists as rows; null hides the rows. */
  backup: { openBackup(): void; openReset(): void } | null;
}

const quiet = (): void => {};

export class PageRegistry {
  private pages = new Map<PageKey, Page>();
  /** Pages and other followers of the events, in the order they registered. */
  private followers: PageEvents[] = [];
  readonly services: Services;

  constructor(cards: Services["cards"]) {
    this.services = {
      settings: { read: quiet, readPresets: quiet, editPreset: quiet },
      module: { read: quiet },
      offers: { checkApp: quiet, checkFirmware: quiet, context: () => "", openFirmware: quiet },
      cards,
      backup: null,
    };
  }

  /** Registers a page; a later page for the same place replaces the earlier one. */
  add(page: Page): void {
    const before = this.pages.get(page.key)?.events;
    if (before) this.followers = this.followers.filter((f) => f !== before);
    this.pages.set(page.key, page);
    if (page.events) this.followers.push(page.events);
  }

  get(key: PageKey): Page | undefined {
    return this.pages.get(key);
  }

  /** Follows events without filling a place (the simulator switches, update offers). */
  listen(events: PageEvents): void {
    this.followers.push(events);
  }

  provide<K extends keyof Services>(name: K, service: Services[K]): void {
    this.services[name] = service;
  }

  /** Runs the event for every follower; answers whether any of them said it took it (true). */
  emit<K extends keyof PageEvents>(name: K, ...args: Parameters<NonNullable<PageEvents[K]>>): boolean {
    let taken = false;
    for (const f of this.followers) if ((f[name] as ((...a: typeof args) => unknown) | undefined)?.apply(f, args) === true) taken = true;
    return taken;
  }
}
