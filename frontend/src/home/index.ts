// Plugs the start screen and the mockup's simulator panel into the page shell.
import type { Controller } from "../controller";
import type { PageUi } from "../ui/page";
import { HomeScreen } from "./screen";
import { SimPanel } from "./sim";

export { HomeScreen } from "./screen";
export { SimPanel } from "./sim";

export function installHome(c: Controller, ui: PageUi): { home: HomeScreen; sim: SimPanel } {
  const home = new HomeScreen(c);
  ui.pages.home = (el) => home.render(el);
  c.ext.refreshCards = () => home.refresh();
  c.ext.cardsBusy = () => home.busy();
  c.ext.closeCardMenu = () => home.closeMenu(true);

  const sim = new SimPanel(c, () => c.refreshCards());
  sim.mount(ui.headerTools);
  // Other pages may listen for Info as well.
  const before = c.ext.onInfo;
  c.ext.onInfo = (info) => {
    before?.(info);
    if (info?.sim === true) sim.enable();
  };
  return { home, sim };
}
