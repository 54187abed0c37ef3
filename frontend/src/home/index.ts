// The start screen and the mockup's simulator panel, registered with the page shell.
import type { Controller } from "../controller";
import type { PageUi } from "../ui/page";
import { HomeScreen } from "./screen";
import { SimPanel } from "./sim";

export { HomeScreen } from "./screen";
export { SimPanel } from "./sim";

export function registerHome(c: Controller, ui: PageUi): { home: HomeScreen; sim: SimPanel } {
  const home = new HomeScreen(c);
  c.pages.add(home);
  c.pages.provide("cards", { refresh: () => home.refresh() });

  const sim = new SimPanel(c, () => c.refreshCards());
  sim.mount(ui.headerTools);
  c.pages.listen({
    info: (info) => {
      if (info?.sim === true) sim.enable();
    },
    escape: () => sim.escape(),
  });
  return { home, sim };
}
