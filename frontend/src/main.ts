document.getElementById("app")!.textContent = "NX7 Control Panel";
