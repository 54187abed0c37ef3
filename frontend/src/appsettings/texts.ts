// What the App settings dialog says about the Alpaca server. Pure.

/** The back end's AlpacaState answer. */
export interface AlpacaState {
  enabled: boolean;
  network: boolean;
  running: boolean;
  address: string;
  loopback: boolean;
  clientConnected: boolean;
  lastClient: string;
  lastActivity: string;
  lastTime: string;
  requests: number;
  fromCommandLine: boolean;
  error: string;
}

export function alpacaLines(s: AlpacaState | null, saving: boolean): { state: string; client: string } {
  if (saving) return { state: "Saving…", client: "" };
  if (!s) return { state: "", client: "" };
  let state: string;
  if (s.error) state = "The server did not start: " + s.error;
  else if (!s.running) state = "Off.";
  else {
    state = "Serving at http://" + s.address + (s.loopback ? " (this computer only)" : " (local network)") + ".";
    if (s.fromCommandLine) state += " Started by --alpaca for this run.";
  }
  let client = "";
  if (s.running && s.lastClient) {
    client = "Last client: " + s.lastClient + " — " + s.lastActivity + " at " + s.lastTime + (s.clientConnected ? " (connected)" : "");
  } else if (s.running) {
    client = "No client yet.";
  }
  return { state, client };
}
