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
}

/** Browser mode: POST /api/call, events from /api/events, dialogs under /api/dialog/. */
export class HttpBridge implements Bridge {
  readonly mode = "browser" as const;
  private listeners = new Listeners();
  private source: EventSource | null = null;

  constructor(private base = "") {}

  /** Opens the event stream; EventSource reconnects by itself after a dropout. */
  connect(): void {
    if (this.source) return;
    const src = new EventSource(this.base + "/api/events");
    for (const name of [...APP_EVENTS, "dialog"]) {
      src.addEventListener(name, (e) => {
        let payload: unknown;
        try {
          payload = JSON.parse((e as MessageEvent<string>).data);
        } catch {
          return; // a garbled frame is not worth breaking the page over
        }
        this.listeners.emit(name, payload);
      });
    }
    this.source = src;
  }

  async call<T>(method: string, ...args: unknown[]): Promise<T> {
    let res: Response;
    try {
      res = await fetch(this.base + "/api/call", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ method, args }),
        credentials: "same-origin",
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

  private async post(path: string, body: Blob | null, headers: Record<string, string>): Promise<void> {
    let res: Response;
    try {
      res = await fetch(this.base + path, { method: "POST", body, headers, credentials: "same-origin", cache: "no-store" });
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

/** Starts a download of a one-time address in browser mode. */
export function startDownload(url: string, name: string, doc: Document = document): void {
  const a = doc.createElement("a");
  a.href = url;
  a.download = name;
  a.rel = "noopener";
  a.hidden = true;
  doc.body.appendChild(a);
  a.click();
  a.remove();
}

/** Picks the host the page runs in. */
export function connectBridge(w: Window = window): Bridge {
  const host = w as unknown as HostWindow;
  const handler = host.webkit?.messageHandlers?.nx7;
  if (handler) return new WindowBridge(handler, host);
  const b = new HttpBridge();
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
