// The tray menu page: drawn from the menu state each time the tray icon opens it, then sized
// to its content through the native side, which places and shows the window.
(() => {
  "use strict";
  const { t, el, $, langName } = Q;

  let state = null;
  let replyOpen = false;

  // The texts in the player's language; an opening waits for them (the page may be loaded by
  // the opening itself).
  const textsReady = quillmar
    .invoke("get_config")
    .then((config) => Q.setLang(Q.uiLangOf(config)))
    .catch(() => Q.setLang("en"))
    .catch(() => {});

  function pick(id) {
    quillmar.invoke("tray_menu_pick", { id }).catch(() => {});
  }

  function item(id, label, extra = {}) {
    return el(
      "button",
      {
        class: `tray-item ${extra.class ?? ""}`,
        role: extra.role ?? "menuitem",
        dataset: { id },
        "aria-checked": extra.checked === undefined ? undefined : String(extra.checked),
        onclick: extra.onclick ?? (() => pick(id)),
      },
      [el("span", { class: "tray-icon", text: extra.icon ?? "" }), el("span", { class: "tray-label", text: label }), extra.after],
    );
  }

  function render() {
    const s = state;
    const replyLabel = s.reply ? langName(s.reply) : t("tray.reply_auto");
    const children = [
      el("div", { class: "tray-head" }, [
        el("span", { class: "logo-mark", "aria-hidden": "true" }),
        el("span", { class: "tray-title", text: "Quillmar AI" }),
        el("span", { class: `tray-state ${s.running ? "on" : ""}` }),
        el("span", { class: "tray-version", text: s.version ? `v${s.version}` : "" }),
      ]),
      s.running
        ? item("stop", t("tray.stop"), { icon: "■", class: "danger" })
        : item("start", t("tray.start"), { icon: "▶", class: "accent" }),
      item("overlay:show", t(s.overlay ? "tray.overlay_hide" : "tray.overlay_show"), { icon: "▣" }),
      item("overlay:edit", t(s.editing ? "tray.overlay_edit_done" : "tray.overlay_edit"), { icon: "⤢" }),
      item("reply", t("tray.reply"), {
        icon: "⇄",
        class: "tray-sub",
        onclick: () => {
          replyOpen = !replyOpen;
          render();
        },
        after: el("span", { class: "tray-value", text: `${replyLabel} ${replyOpen ? "▴" : "▾"}` }),
      }),
    ];
    if (replyOpen) {
      const langs = [null, ...(s.langs ?? [])];
      if (s.reply && !langs.includes(s.reply)) langs.push(s.reply);
      children.push(
        el(
          "div",
          { class: "tray-langs", role: "group" },
          langs.map((code) =>
            item(code ? `reply:${code}` : "reply:auto", code ? langName(code) : t("tray.reply_auto"), {
              role: "menuitemradio",
              class: "tray-lang",
              checked: (s.reply ?? null) === code,
              icon: (s.reply ?? null) === code ? "✓" : "",
            }),
          ),
        ),
      );
    }
    children.push(
      el("hr", { class: "tray-sep" }),
      item("open", t("tray.open"), { icon: "◱" }),
      item("settings", t("tray.settings"), { icon: "⚙" }),
      item("updates", t("tray.updates"), { icon: "⟳" }),
      el("hr", { class: "tray-sep" }),
      item("quit", t("tray.quit"), { icon: "⏻", class: "danger" }),
    );
    $("#menu").replaceChildren(...children);
    // The window takes the menu's own size, in CSS pixels rounded up. Measured at once: a
    // hidden window gets no animation frames.
    const box = $("#menu").getBoundingClientRect();
    quillmar
      .invoke("tray_menu_show", { width: Math.ceil(box.width), height: Math.ceil(box.height) })
      .then(() => $("#menu").querySelector(".tray-item")?.focus({ preventScroll: true }))
      .catch(() => {});
  }

  async function open() {
    try {
      state = await quillmar.invoke("tray_menu");
    } catch {
      return;
    }
    replyOpen = false;
    await textsReady;
    if (state.ui !== Q.lang()) await Q.setLang(state.ui);
    render();
  }

  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      quillmar.invoke("tray_menu_hide").catch(() => {});
      return;
    }
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
    event.preventDefault();
    const items = [...document.querySelectorAll(".tray-item")];
    const at = items.indexOf(document.activeElement);
    const next = event.key === "ArrowDown" ? (at + 1) % items.length : (at - 1 + items.length) % items.length;
    items[next]?.focus();
  });
  document.addEventListener("contextmenu", (event) => event.preventDefault());

  quillmar.listen("tray-open", open);
})();
