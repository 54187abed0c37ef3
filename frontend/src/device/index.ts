// Device → Information and the dialogs of the Advanced rows "Backup configuration"
// and "Reset settings", registered with the page shell.
import type { Controller } from "../controller";
import { BackupDialog, RestoreDialog } from "./backup";
import { IdentityEditor, pageTimers, type Timers } from "./identity";
import { InfoPage } from "./info";
import { ResetDialog } from "./reset";

export interface DevicePages {
  info: InfoPage;
  identity: IdentityEditor;
  backup: BackupDialog;
  restore: RestoreDialog;
  reset: ResetDialog;
}

export function registerDevice(c: Controller, timers: Timers = pageTimers): DevicePages {
  const identity = new IdentityEditor(c, timers);
  const restore = new RestoreDialog(c);
  const backup = new BackupDialog(c, restore);
  const reset = new ResetDialog(c);
  const info = new InfoPage(c, identity, timers);
  c.pages.add(info);
  // Editors opened for one panel or module close when it goes, whichever page is shown.
  c.pages.listen({
    sync: () => {
      identity.guard();
      restore.guard();
      backup.guard();
      reset.guard();
    },
  });
  c.pages.provide("backup", { openBackup: () => backup.open(), openReset: () => reset.open() });
  return { info, identity, backup, restore, reset };
}
