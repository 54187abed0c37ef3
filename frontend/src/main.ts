// Entry point: connect to the host, build the page, start.
import { connectBridge } from "./bridge";
import { registerControl } from "./control";
import { Controller } from "./controller";
import { registerDevice } from "./device";
import { watchPageErrors } from "./errors";
import { registerAppSettings } from "./appsettings";
import { registerOffers } from "./offers";
import { registerFirmware } from "./firmware";
import { registerHome } from "./home";
import { registerModule } from "./module";
import { registerSettings } from "./settings";
import { registerSupport } from "./support";
import { HostDialogs } from "./ui/hostdialogs";
import { PageUi } from "./ui/page";

function boot(): void {
  const bridge = connectBridge();
  const c = new Controller(bridge);

  watchPageErrors(c);

  const ui = new PageUi(c, document.getElementById("app")!);
  registerHome(c, ui);
  registerSettings(c);
  registerControl(c);
  const module = registerModule(c);
  registerDevice(c);
  registerAppSettings(c, ui, registerOffers(c, ui));
  const firmware = registerFirmware(c);
  registerSupport(c, module.store, firmware, module.form);
  if (bridge.mode === "browser") new HostDialogs(bridge, (t, k) => c.toast(t, k));

  void c.start().then(() => {
    // The mockup lets browser tests drive a call through the action wrapper; the
    // real program never exposes this.
    if (c.state.info?.sim === true) {
      (window as unknown as { __nx7test?: unknown }).__nx7test = {
        act: (method: string, args: unknown[] = []) => c.act(() => bridge.call(method, ...args)),
        state: () => JSON.parse(JSON.stringify(c.state)),
      };
    }
  });
  void ui;
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", boot);
else boot();
