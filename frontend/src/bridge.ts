// The page's only road to the back end. Two hosts carry the same calls and events:
// the desktop window (a WebKit script message handler) and browser mode (HTTP +
// Server-Sent Events, where file dialogs become uploads and downloads).
import { APP_EVENTS, type AppEventName, type AppEvents } from "./types";

/** A file question from the browser-mode host. */
export type DialogRequest =
  | { id: number; kind: "open"; title: string; filterName: string; pattern: string; limit: number }
  | { id: number; kind: "save"; name: string }
  | { id: number; kind: "download"; name: string; url: string }
  | { id: number; kind: "closed" };

export interface Bridge {
  readonly mode: "window" | "browser";
  /**
   * Calls one bound method; a failure rejects with a CallError carrying the back end's
   * text, and the result too when the failed call had done part of its work.
   */
  call<T = unknown>(method: string, ...args: unknown[]): Promise<T>;
  /** Subscribes to one event; returns the unsubscribe function. */
  on<K extends AppEventName>(name: K, fn: (payload: AppEvents[K]) => void): () => void;
  /** Browser mode: the host's file questions. Never fires in the window. */
  onDialog(fn: (req: DialogRequest) => void): () => void;
  /** Browser mode: answers an "open" question with the chosen file. */
  upload(id: number, file: Blob, name: string): Promise<void>;
  /** Browser mode: answers a "save" question with yes. */
  acceptSave(id: number): Promise<void>;
  /** Browser mode: answers any question with no. */
  cancelDialog(id: number): Promise<void>;
  /** Browser mode: fetches a file the host offers and hands it to the browser's downloads. */
  download(url: string, name: string): Promise<void>;
}

type Answer = { ok: true; result?: unknown } | { ok: false; error?: string; result?: unknown };

/** A failed call. `result` is what it did before it failed, when the back end says. */
export class CallError extends Error {
  constructor(
    message: string,
    readonly result?: unknown,
  ) {
    super(message);
  }
}

/** The result a failed call came with, if any (null and undefined count as none). */
export function failedResult<T>(e: unknown): T | undefined {
  if (!(e instanceof CallError) || e.result === undefined || e.result === null) return undefined;
  return e.result as T;
}
type Handler = (payload: never) => void;

class Listeners {
  private map = new Map<string, Set<Handler>>();
  add(name: string, fn: Handler): () => void {
    let set = this.map.get(name);
    if (!set) this.map.set(name, (set = new Set()));
    set.add(fn);
    return () => void set!.delete(fn);
  }
  emit(name: string, payload: unknown): void {
    const set = this.map.get(name);
    if (!set) return;
    for (const fn of [...set]) {
      // One failing subscriber must not starve the others; the page's global
      // error handler reports it.
      try {
        (fn as (p: unknown) => void)(payload);
      } catch (e) {
        queueMicrotask(() => {
          throw e;
        });
      }
    }
  }
}

function settle(answer: Answer): unknown {
  if (answer && answer.ok) return answer.result ?? null;
  const text = answer && typeof answer.error === "string" ? answer.error : "the program gave no answer";
  throw new CallError(text, answer && typeof answer === "object" ? answer.result : undefined);
}

interface WebKitHandler {
  postMessage(message: string): void;
}
interface HostWindow {
  webkit?: { messageHandlers?: { nx7?: WebKitHandler } };
  __nx7?: { reply(id: number, answer: Answer | string): void; event(name: string, payload: unknown): void };
}

/** The desktop window: calls go through the message handler, the host answers by id. */
export class WindowBridge implements Bridge {
  readonly mode = "window" as const;
  private next = 1;
  private pending = new Map<number, { resolve(v: unknown): void; reject(e: Error): void }>();
  private listeners = new Listeners();

  constructor(private handler: WebKitHandler, host: HostWindow) {
    host.__nx7 = {
      reply: (id, answer) => {
        const p = this.pending.get(id);
        if (!p) return;
        this.pending.delete(id);
        try {
          p.resolve(settle(typeof answer === "string" ? (JSON.parse(answer) as Answer) : answer));
        } catch (e) {
          p.reject(e instanceof Error ? e : new Error(String(e)));
        }
      },
      event: (name, payload) => this.listeners.emit(name, payload),
    };
  }

  call<T>(method: string, ...args: unknown[]): Promise<T> {
    const id = this.next++;
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      try {
        this.handler.postMessage(JSON.stringify({ id, method, args }));
      } catch (e) {
        this.pending.delete(id);
        reject(new Error("the program could not be reached: " + (e instanceof Error ? e.message : String(e))));
      }
    });
  }

  on<K extends AppEventName>(name: K, fn: (payload: AppEvents[K]) => void): () => void {
    return this.listeners.add(name, fn as Handler);
  }
  onDialog(): () => void {
    return () => {};
  }
  upload(): Promise<void> {
    return Promise.reject(new Error("file uploads exist only in browser mode"));
  }
  acceptSave(): Promise<void> {
    return Promise.reject(new Error("file downloads exist only in browser mode"));
  }
  cancelDialog(): Promise<void> {
    return Promise.resolve();
  }
  download(): Promise<void> {
    return Promise.reject(new Error("file downloads exist only in browser mode"));
  }
}

const TOKEN_KEY = "nx7.token";

/**
 * The browser-mode access token. The printed address carries it in its fragment
 * ("#token=..."), which browsers never send to a server; the page moves it into the
 * tab's session storage and out of the address bar and history. Never a cookie:
 * browsers send cookies to every port of the address.
 */
export function takeToken(w: Window = window): string {
  const m = /(?:^#|&)token=([0-9a-f]+)(?:&|$)/.exec(w.location.hash);
  let store: Storage | null = null;
  try {
    store = w.sessionStorage;
  } catch {
    // storage refused: the token lives as long as the page
  }
  if (m) {
    try {
      store?.setItem(TOKEN_KEY, m[1]);
    } catch {
      // keep it in memory only
    }
    w.history.replaceState(null, "", w.location.pathname + w.location.search);
    return m[1];
  }
  try {
    return store?.getItem(TOKEN_KEY) ?? "";
  } catch {
    return "";
  }
}

/** One Server-Sent Events frame out of its lines (comments and unknown fields skipped). */
export function parseFrame(raw: string): { event: string; data: string; retry?: number } | null {
  let event = "message";
  const data: string[] = [];
  let retry: number | undefined;
  for (const line of raw.split(/\r\n|\r|\n/)) {
    if (line === "" || line.startsWith(":")) continue;
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "event") event = value;
    else if (field === "data") data.push(value);
    else if (field === "retry" && /^\d+$/.test(value)) retry = Number(value);
  }
  if (data.length === 0) return retry === undefined ? null : { event: "", data: "", retry };
  return { event, data: data.join("\n"), retry };
}

/** The most a single frame may grow before the stream is given up as garbled. */
const MAX_FRAME = 16 << 20;

/** Browser mode: POST /api/call, events from /api/events, dialogs under /api/dialog/. */
export class HttpBridge implements Bridge {
  readonly mode = "browser" as const;
  private listeners = new Listeners();
  private stream: AbortController | null = null;
  private retryMs = 2000;

  constructor(private base = "", private token = "", private sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms))) {}

  private auth(headers: Record<string, string> = {}): Record<string, string> {
    return this.token ? { ...headers, Authorization: "Bearer " + this.token } : headers;
  }

  /**
   * Opens the event stream and keeps it open: after a dropout it connects again. It is
   * read with fetch, since an EventSource cannot send the token's header.
   */
  connect(): void {
    if (this.stream) return;
    const ctrl = new AbortController();
    this.stream = ctrl;
    void this.readEvents(ctrl.signal);
  }

  /** Ends the event stream. */
  disconnect(): void {
    this.stream?.abort();
    this.stream = null;
  }

  private async readEvents(signal: AbortSignal): Promise<void> {
    while (!signal.aborted) {
      let refused = false;
      try {
        const res = await fetch(this.base + "/api/events", {
          headers: this.auth({ Accept: "text/event-stream" }),
          cache: "no-store",
          signal,
        });
        // Without the right token, asking again cannot help.
        refused = res.status === 401 || res.status === 403;
        if (res.ok && res.body) await this.readFrames(res.body, signal);
      } catch {
        // a dropout: connect again below
      }
      if (refused || signal.aborted) return;
      await this.sleep(this.retryMs);
    }
  }

  private async readFrames(body: ReadableStream<Uint8Array>, signal: AbortSignal): Promise<void> {
    const reader = body.getReader();
    const decoder = new TextDecoder();
    let buf = "";
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done || signal.aborted) return;
        buf += decoder.decode(value, { stream: true });
        for (let m = /\r\n\r\n|\n\n|\r\r/.exec(buf); m; m = /\r\n\r\n|\n\n|\r\r/.exec(buf)) {
          const raw = buf.slice(0, m.index);
          buf = buf.slice(m.index + m[0].length);
          this.dispatch(raw);
        }
        if (buf.length > MAX_FRAME) return;
      }
    } finally {
      reader.cancel().catch(() => {});
    }
  }

  private dispatch(raw: string): void {
    const f = parseFrame(raw);
    if (!f) return;
    if (f.retry !== undefined) this.retryMs = f.retry;
    if (!f.event || !(f.event === "dialog" || (APP_EVENTS as readonly string[]).includes(f.event))) return;
    let payload: unknown;
    try {
      payload = JSON.parse(f.data);
    } catch {
      return; // a garbled frame is not worth breaking the page over
    }
    this.listeners.emit(f.event, payload);
  }

  async call<T>(method: string, ...args: unknown[]): Promise<T> {
    let res: Response;
    try {
      res = await fetch(this.base + "/api/call", {
        method: "POST",
        headers: this.auth({ "Content-Type": "application/json" }),
        body: JSON.stringify({ method, args }),
        credentials: "omit",
        cache: "no-store",
      });
    } catch {
      throw new Error("the program is not reachable");
    }
    let answer: Answer;
    try {
      answer = (await res.json()) as Answer;
    } catch {
      throw new Error(`the program gave no usable answer (HTTP ${res.status})`);
    }
    return settle(answer) as T;
  }

  on<K extends AppEventName>(name: K, fn: (payload: AppEvents[K]) => void): () => void {
    return this.listeners.add(name, fn as Handler);
  }
  onDialog(fn: (req: DialogRequest) => void): () => void {
    return this.listeners.add("dialog", fn as Handler);
  }

  upload(id: number, file: Blob, name: string): Promise<void> {
    return this.post(`/api/dialog/${id}`, file, { "X-File-Name": encodeURIComponent(name) });
  }
  acceptSave(id: number): Promise<void> {
    return this.post(`/api/dialog/${id}`, null, {});
  }
  cancelDialog(id: number): Promise<void> {
    return this.post(`/api/dialog/${id}/cancel`, null, {});
  }

  async download(url: string, name: string, doc: Document = document): Promise<void> {
    let res: Response;
    try {
      res = await fetch(this.base + url, { headers: this.auth(), credentials: "omit", cache: "no-store" });
    } catch {
      throw new Error("the program is not reachable");
    }
    if (!res.ok) throw new Error(`${name} could not be downloaded (HTTP ${res.status})`);
    startDownload(URL.createObjectURL(await res.blob()), name, doc);
  }

  private async post(path: string, body: Blob | null, headers: Record<string, string>): Promise<void> {
    let res: Response;
    try {
      res = await fetch(this.base + path, { method: "POST", body, headers: this.auth(headers), credentials: "omit", cache: "no-store" });
    } catch {
      throw new Error("the program is not reachable");
    }
    if (res.ok) return;
    if (res.status === 413) throw new Error("the file is too large");
    let text = "";
    try {
      text = (await res.text()).trim();
    } catch {
      // keep the status line below
    }
    throw new Error(text && text.length < 300 ? text : `the program refused the file (HTTP ${res.status})`);
  }
}

/** Hands a file the page holds (an object address) to the browser's downloads. */
export function startDownload(url: string, name: string, doc: Document = document): void {
  const a = doc.createElement("a");
  a.href = url;
  a.download = name;
  a.rel = "noopener";
  a.hidden = true;
  doc.body.appendChild(a);
  a.click();
  a.remove();
  // The download has taken its copy once the click has been handled.
  if (url.startsWith("blob:")) setTimeout(() => URL.revokeObjectURL(url), 60000);
}

/** Picks the host the page runs in. */
export function connectBridge(w: Window = window): Bridge {
  const host = w as unknown as HostWindow;
  const handler = host.webkit?.messageHandlers?.nx7;
  if (handler) return new WindowBridge(handler, host);
  const b = new HttpBridge("", takeToken(w));
  b.connect();
  return b;
}

/**
 * Turns a file pattern such as "*.vlm" or "*.json;*.txt" into the extensions an
 * <input type=file> accepts and a name check.
 */
export function patternExtensions(pattern: string): string[] {
  return pattern
    .split(/[;,\s]+/)
    .map((p) => p.trim())
    .filter((p) => /^\*\.[^*?./\\]+$/.test(p))
    .map((p) => p.slice(1).toLowerCase());
}

export function matchesPattern(name: string, pattern: string): boolean {
  const exts = patternExtensions(pattern);
  if (exts.length === 0) return true;
  const lower = name.toLowerCase();
  return exts.some((e) => lower.endsWith(e) && lower.length > e.length);
}
