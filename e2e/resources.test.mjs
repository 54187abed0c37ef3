// What browser mode costs the machine it runs on: no GUI library is loaded, every
// thread is named, and no pool grows with the number of processors.
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import { describe, test } from "node:test";
import { call, DUAL_CARD, startServe, until } from "./harness.mjs";

// The name a thread inherits when nobody names it: the program's own, cut to 15 bytes.
const UNNAMED = "nx7-control-pan";

async function threadNames(pid) {
  const names = [];
  for (const tid of await readdir(`/proc/${pid}/task`)) {
    try {
      names.push((await readFile(`/proc/${pid}/task/${tid}/comm`, "utf8")).trim());
    } catch {
      // the thread ended meanwhile
    }
  }
  return names;
}

async function openPanel(server) {
  await until(async () => {
    const cards = await call(server, "Devices");
    return cards.status === 200 && JSON.stringify(cards.body).includes(DUAL_CARD);
  }, "the mockup's panel card");
  const r = await call(server, "ConnectDevice", [DUAL_CARD]);
  assert.equal(r.status, 200, JSON.stringify(r.body));
  assert.equal(r.body.ok, true, JSON.stringify(r.body));
}

describe("browser mode resources", () => {
  test("no GUI library is mapped, idle or with a panel open", async () => {
    const server = await startServe();
    try {
      const gui = /\/lib(gtk-3|gdk-3|webkit2gtk|javascriptcoregtk|gdk_pixbuf)[^/]*\.so/;
      const check = async () => {
        const maps = await readFile(`/proc/${server.proc.pid}/maps`, "utf8");
        assert.deepEqual(maps.split("\n").filter((l) => gui.test(l)), []);
      };
      await check();
      await openPanel(server);
      await check();
    } finally {
      await server.stop();
    }
  });

  test("every thread carries a name of its own", async () => {
    const server = await startServe();
    try {
      const unnamed = async () => (await threadNames(server.proc.pid)).filter((n) => n === UNNAMED).length;
      // The main thread keeps the program's name.
      assert.equal(await unnamed(), 1, (await threadNames(server.proc.pid)).join(", "));
      await openPanel(server);
      assert.equal(await unnamed(), 1, (await threadNames(server.proc.pid)).join(", "));
    } finally {
      await server.stop();
    }
  });

  test("the thread count does not follow the number of processors", async () => {
    // A pool per processor passes this only on a small machine: the mockup's peers
    // and the program together stay well below it anywhere.
    const limit = 48;
    const server = await startServe();
    try {
      const names = async () => threadNames(server.proc.pid);
      assert.ok((await names()).length <= limit, (await names()).join(", "));
      await openPanel(server);
      assert.ok((await names()).length <= limit, (await names()).join(", "));
    } finally {
      await server.stop();
    }
  });
});
