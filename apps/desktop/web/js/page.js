// The placeholder pages: each shows which window it is, loads the settings and shows the
// last native event it received.
(() => {
  "use strict";

  const label = document.body.dataset.window;
  const status = document.getElementById("status");
  const events = document.getElementById("events");

  quillmar
    .invoke("get_config")
    .then((config) => {
      status.textContent = `Settings loaded (version ${config.version}, game ${config.game})`;
    })
    .catch((error) => {
      status.textContent = `Settings not available: ${error}`;
    });

  const show = (name) => (payload) => {
    events.textContent = `Last event: ${name} ${payload?.type ?? ""}`.trim();
  };
  quillmar.listen("quillmar:event", show("quillmar:event"));
  if (label === "tray") quillmar.listen("tray-open", show("tray-open"));

  document.querySelector("[data-drag]")?.addEventListener("mousedown", (event) => {
    if (event.button === 0) quillmar.window.startDragging();
  });
})();
