// The two update feeds. Each check takes a request number so only the latest
// answer counts; the firmware feed also notes the offer context it was asked in,
// so an answer for another panel or route is never offered for the open one.
import type { Controller } from "../controller";
import { errorText } from "../state";
import type { UpdateCheck } from "../types";
import { newDismissed, offerContext, type Dismissed, type Feed, type FirmwareFeed } from "./rules";

export class Feeds {
  fw: FirmwareFeed = { check: null, error: "", pending: false, ctx: "" };
  app: Feed = { check: null, error: "", pending: false };
  readonly dismissed: Dismissed = newDismissed();
  private fwSeq = 0;
  private appSeq = 0;

  constructor(private c: Controller) {}

  context(): string {
    return offerContext(this.c.state);
  }

  async checkFirmware(): Promise<void> {
    const seq = ++this.fwSeq;
    const ctx = this.context();
    this.fw = { check: null, error: "", pending: true, ctx };
    this.c.render();
    try {
      const answer = await this.c.bridge.call<UpdateCheck>("CheckUpdates");
      if (seq === this.fwSeq && this.context() === ctx) this.fw.check = answer;
    } catch (e) {
      if (seq === this.fwSeq) this.fw.error = "Firmware: " + errorText(e);
    }
    if (seq !== this.fwSeq) return;
    this.fw.pending = false;
    this.c.render();
  }

  async checkApp(): Promise<void> {
    const seq = ++this.appSeq;
    this.app = { check: null, error: "", pending: true };
    this.c.render();
    try {
      const answer = await this.c.bridge.call<UpdateCheck>("CheckAppUpdate");
      if (seq === this.appSeq) this.app.check = answer;
    } catch (e) {
      if (seq === this.appSeq) this.app.error = "Control Panel: " + errorText(e);
    }
    if (seq !== this.appSeq) return;
    this.app.pending = false;
    this.c.render();
  }
}
