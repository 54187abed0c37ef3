// Browser mode: the program's file dialogs become questions on the page. An open
// dialog uploads the chosen file; a save dialog asks, then the file downloads.
import { matchesPattern, patternExtensions, type Bridge, type DialogRequest } from "../bridge";
import { errorText } from "../state";
import { h, setDisabled, setText } from "./dom";
import { Modal } from "./modal";

type Question = Extract<DialogRequest, { kind: "open" } | { kind: "save" }>;

export class HostDialogs {
  readonly modal = new Modal("filedlg", "File");
  private queue: Question[] = [];
  private current: Question | null = null;
  /** The current question was answered (or withdrawn); closing must not cancel it. */
  private answered = false;

  private title = h("h2", { class: "modal-title" });
  private text = h("p", { class: "modal-text" });
  private input = h("input", { type: "file", class: "file-input" });
  private status = h("p", { class: "modal-status", role: "status" });
  private cancel = h("button", { type: "button", class: "btn" }, "Cancel");
  private ok = h("button", { type: "button", class: "btn primary" });

  constructor(private bridge: Bridge, private toast: (text: string, kind: "ok" | "err") => void) {
    this.modal.el.append(
      this.title,
      this.text,
      this.input,
      this.status,
      h("div", { class: "modal-actions" }, this.cancel, this.ok),
    );
    this.cancel.addEventListener("click", () => this.modal.close());
    this.ok.addEventListener("click", () => void this.confirm());
    this.input.addEventListener("change", () => this.checkFile());
    this.modal.onClose(() => this.finish());
    bridge.onDialog((req) => this.handle(req));
  }

  handle(req: DialogRequest): void {
    switch (req.kind) {
      case "open":
      case "save":
        this.queue.push(req);
        if (!this.current) this.next();
        break;
      case "download":
        this.bridge.download(req.url, req.name).catch((e) => this.toast(capital(errorText(e)), "err"));
        break;
      case "closed":
        this.queue = this.queue.filter((q) => q.id !== req.id);
        if (this.current?.id === req.id) {
          this.answered = true;
          this.modal.close();
        }
        break;
    }
  }

  private next(): void {
    const q = this.queue.shift();
    this.current = q ?? null;
    this.answered = false;
    if (!q) return;
    setText(this.status, "");
    this.input.value = "";
    if (q.kind === "open") {
      setText(this.title, q.title || "Choose a file");
      setText(this.text, q.filterName ? "Choose a file: " + q.filterName : "Choose a file.");
      const exts = patternExtensions(q.pattern);
      this.input.accept = exts.join(",");
      this.input.hidden = false;
      this.ok.textContent = "Open";
      setDisabled(this.ok, true);
    } else {
      setText(this.title, "Save file");
      setText(this.text, "Save " + q.name + "? Your browser downloads it.");
      this.input.hidden = true;
      this.ok.textContent = "Save";
      setDisabled(this.ok, false);
    }
    this.modal.show();
    (q.kind === "open" ? this.input : this.ok).focus();
  }

  /** The chosen file, or null with the reason shown. */
  private checkFile(): File | null {
    const q = this.current;
    if (!q || q.kind !== "open") return null;
    const f = this.input.files?.[0] ?? null;
    let problem = "";
    if (!f) problem = "";
    else if (!matchesPattern(f.name, q.pattern)) problem = "Choose a file of the type " + (q.filterName || q.pattern) + ".";
    else if (q.limit > 0 && f.size > q.limit) problem = f.name + " is too large.";
    setText(this.status, problem);
    setDisabled(this.ok, !f || problem !== "");
    return f && !problem ? f : null;
  }

  private async confirm(): Promise<void> {
    const q = this.current;
    if (!q || this.answered) return;
    setDisabled(this.ok, true);
    setDisabled(this.cancel, true);
    try {
      if (q.kind === "open") {
        const f = this.checkFile();
        if (!f) return;
        setText(this.status, "Sending " + f.name + "…");
        await this.bridge.upload(q.id, f, f.name);
      } else {
        await this.bridge.acceptSave(q.id);
      }
      if (this.current !== q) return;
      this.answered = true;
      this.modal.close();
    } catch (e) {
      if (this.current !== q) return;
      setText(this.status, capital(errorText(e)));
      setDisabled(this.ok, q.kind === "open" && !this.input.files?.length);
    } finally {
      setDisabled(this.cancel, false);
    }
  }

  private finish(): void {
    const q = this.current;
    if (q && !this.answered) {
      this.bridge.cancelDialog(q.id).catch((e) => this.toast(capital(errorText(e)), "err"));
    }
    this.current = null;
    this.answered = false;
    this.input.value = "";
    // The next question opens after this close has settled.
    if (this.queue.length) queueMicrotask(() => this.next());
  }
}

function capital(t: string): string {
  return t ? t[0].toUpperCase() + t.slice(1) : t;
}
