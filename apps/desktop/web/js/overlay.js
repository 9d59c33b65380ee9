// The overlay page: translated chat lines over the game, a notice line, and in edit mode the
// text-size buttons, the drag bar and the resize handles.
(() => {
  "use strict";
  const { t, el, $, $$, speakerColor, comboLabel, unmark } = Q;

  const HISTORY = 300;
  const FADE_MS = 700;
  // The line's opacity at each step of its fade.
  const FADE_STEPS = [0.6, 0.25];

  let config = null;
  let editing = false;
  // Lines by feed id (and replies under their own keys), oldest first.
  const lines = new Map();
  let replySeq = 0;
  // The notice shown, or null; the page shows it and takes it away as it draws.
  let notice = null;
  let noticeTimer = 0;

  const overlay = () => config?.overlay ?? {};
  const fontSize = () => Number(overlay().font_size) || 18;
  const maxLines = () => Number(overlay().max_lines) || 8;
  const fadeSecs = () => (overlay().fade_secs ?? 20);
  const onlyTranslated = () => overlay().only_translated !== false;

  function applyLook() {
    const size = fontSize();
    const root = document.body.style;
    root.setProperty("--ov-font", `${size}px`);
    root.setProperty("--ov-speaker", `${size * 0.85}px`);
    root.setProperty("--ov-original", `${Math.max(11, size * 0.66)}px`);
    const opacity = Number(overlay().opacity);
    root.setProperty("--ov-bg", `rgba(8, 11, 20, ${Number.isFinite(opacity) ? opacity : 0.85})`);
  }

  function loadConfig() {
    return quillmar
      .invoke("get_config")
      .then(async (value) => {
        config = value;
        // The page starts in English; the texts follow the settings' language when it differs.
        if (Q.uiLangOf(value) !== Q.lang()) await Q.setLang(Q.uiLangOf(value));
        applyLook();
        render();
      })
      .catch(() => {});
  }

  // ---- lines ----------------------------------------------------------------------------
  function trim() {
    while (lines.size > HISTORY) lines.delete(lines.keys().next().value);
  }

  // A line fades out in a few steps over FADE_MS: a smooth fade would have the window drawn
  // at every frame of it, which without a GPU costs as much as the line's translation.
  // `after` is how long the line stays whole, by default its whole time.
  function startFade(line, after) {
    const secs = Number(fadeSecs());
    if (!secs) return;
    clearTimeout(line.timer);
    const step = () => {
      line.fade += 1;
      if (line.fade > FADE_STEPS.length) line.gone = true;
      else line.timer = setTimeout(step, FADE_MS / FADE_STEPS.length);
      render();
    };
    line.fade = 0;
    line.timer = setTimeout(step, after ?? secs * 1000);
  }

  // Text as the native side compares a translation with its original to call it noise:
  // letters and digits only, lower case.
  const matchKey = (text) =>
    String(text ?? "").normalize("NFKC").toLowerCase().replace(/[^\p{L}\p{N}]/gu, "");

  // The lines the overlay shows now, from the feed the native side keeps: none at the first
  // start; when the page was loaded again (its web process had ended) the translated lines
  // whose time is not up, for the rest of their time, and the lines still being translated.
  // Lines that events brought meanwhile are newer than the answer and stay as they are.
  function restoreLines(items) {
    const secs = Number(fadeSecs());
    const restored = new Map();
    for (const item of items) {
      if (!item || item.overlay === false || item.is_self) continue;
      const live = lines.get(item.id);
      if (live) {
        restored.set(item.id, live);
        continue;
      }
      const line = { key: item.id, speaker: item.speaker, color: item.color, original: item.text, text: "", visible: false };
      if (item.translation != null) {
        // A translation is done some time after its line was stored.
        const left = Number(item.ts) + Number(item.latency_ms ?? 0) + secs * 1000 - Date.now();
        if (secs && left <= 0) continue;
        if (onlyTranslated() && matchKey(item.translation) === matchKey(item.text)) continue;
        line.text = item.translation;
        line.visible = true;
        startFade(line, left);
      }
      restored.set(item.id, line);
    }
    for (const [key, line] of lines) if (!restored.has(key)) restored.set(key, line);
    lines.clear();
    for (const [key, line] of restored) lines.set(key, line);
    trim();
    render();
  }

  function lineNode(line) {
    const showOriginal =
      overlay().show_original !== false &&
      line.original &&
      line.original.trim() !== String(line.text ?? "").trim();
    const speaker = line.speaker
      ? el("span", { class: "ov-speaker", text: line.speaker })
      : null;
    if (speaker) {
      const color = speakerColor(line.color);
      if (color) speaker.style.color = color;
    }
    return el(
      "li",
      {
        class: [
          "ov-line",
          line.kind === "reply" ? "ov-reply" : "",
          line.failed ? "ov-failed" : "",
        ].join(" "),
        dataset: { id: String(line.key) },
      },
      [
        el("div", { class: "ov-main" }, [
          speaker,
          line.kind === "reply" ? el("span", { class: "ov-arrow", text: "➜" }) : null,
          el("span", { class: "ov-text", text: line.text ?? "" }),
        ]),
        showOriginal ? el("div", { class: "ov-original", text: line.original }) : null,
      ],
    );
  }

  // The lines are drawn five times a second at most (a line and its translation close
  // behind it once), and not while the overlay is hidden: they are drawn as they stand when
  // it shows again. The list is left alone when no line changed.
  const render = Q.drawer(draw, 200);

  // A line keeps its element, and so its layer, for as long as it is shown: when its look
  // changes (a longer translation as it streams in) only what is in it is laid out and
  // painted again, and a step of its fade only changes its layer's opacity.
  function nodeOf(line) {
    const look = JSON.stringify([line.text, line.failed, overlay().show_original, line.color]);
    if (line.look !== look) {
      const node = lineNode(line);
      if (line.node) {
        line.node.className = node.className;
        line.node.replaceChildren(...node.childNodes);
      } else {
        line.node = node;
      }
      line.look = look;
    }
    // Edit mode shows every line whole.
    const fade = editing ? 0 : Math.min(line.fade ?? 0, FADE_STEPS.length);
    const opacity = fade ? String(FADE_STEPS[fade - 1]) : "";
    if (line.node.style.opacity !== opacity) line.node.style.opacity = opacity;
    return line.node;
  }

  function draw() {
    const shown = [...lines.values()].filter((line) => line.visible && (editing || !line.gone));
    const list = (editing ? shown.slice(-HISTORY) : shown.slice(-maxLines())).map(nodeOf);
    const box = $("#lines");
    placeLines(box, list);
    const noticeBox = $("#notice");
    noticeBox.hidden = notice === null;
    if (notice !== null && noticeBox.textContent !== notice) noticeBox.textContent = notice;
    const empty = $("#ov-empty");
    empty.hidden = !(editing && list.length === 0);
    empty.textContent = t("overlay_win.empty");
    if (editing) box.scrollTop = box.scrollHeight;
    else dropCutLines(box);
    reportCards();
  }

  // Puts `list` in the box touching only what changed: the lines that stay are neither taken
  // out nor put back, since an element put back is laid out and painted anew, its layer and
  // shadowed text with it (replacing them all cost every shown line a repaint per new line).
  function placeLines(box, list) {
    const keep = new Set(list);
    for (const child of [...box.children]) if (!keep.has(child)) child.remove();
    let at = box.firstElementChild;
    for (const node of list) {
      if (node === at) at = at.nextElementSibling;
      else box.insertBefore(node, at);
    }
  }

  // The list keeps its newest line at the bottom; lines that do not fit would leave at the
  // top, the oldest shown cut in half. Once laid out, the oldest lines go whole until the
  // rest fits (the newest stays even when it alone is taller than the window).
  function dropCutLines(box) {
    const top = box.getBoundingClientRect().top;
    while (box.children.length > 1 && box.firstElementChild.getBoundingClientRect().top < top - 0.5) {
      box.firstElementChild.remove();
    }
  }

  // ---- the window's shape ---------------------------------------------------------------
  // Without a compositing manager the window is cut to the line cards and the notice (see
  // Q.shapeReporter). A fading line is no longer among them: there a line leaves at once.
  const reportShape = Q.shapeReporter("overlay_shape");
  function reportCards() {
    const opaque = [...$$("#lines > .ov-line")].filter((node) => !node.style.opacity);
    reportShape([...opaque, ...$$("#notice:not([hidden])")].map(Q.cardRect));
  }

  function onLine(item) {
    if (!item || item.overlay === false || item.is_self) return;
    lines.set(item.id, {
      key: item.id,
      speaker: item.speaker,
      color: item.color,
      original: item.text,
      text: "",
      visible: false,
    });
    trim();
  }

  function onDelta(event) {
    const line = lines.get(event.id);
    if (!line) return;
    line.text = event.text;
    line.visible = true;
    render();
  }

  function onTranslated(event) {
    const line = lines.get(event.id);
    if (!line) return;
    if (event.noise && onlyTranslated()) {
      lines.delete(event.id);
      render();
      return;
    }
    line.text = event.text;
    line.visible = true;
    startFade(line);
    render();
  }

  function onFailed(event) {
    const line = lines.get(event.id);
    if (!line) return;
    // A line given up untranslated while translations fell behind is not shown.
    if (!event.error) {
      lines.delete(event.id);
      render();
      return;
    }
    line.text = `⚠ ${Q.isMarked(event.error) ? unmark(event.error) : t("errors.translate_failed")}`;
    line.failed = true;
    line.visible = true;
    startFade(line);
    render();
  }

  function onOutgoing(event) {
    const key = `reply-${++replySeq}`;
    const line = { key, kind: "reply", text: event.text, original: event.source, visible: true };
    lines.set(key, line);
    trim();
    startFade(line);
    render();
  }

  function onNotice(event) {
    notice = unmark(event.text);
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(() => {
      notice = null;
      render();
    }, Number(event.ms) || 3000);
    render();
  }

  // ---- edit mode --------------------------------------------------------------------------
  function setEditing(on) {
    editing = Boolean(on);
    document.body.classList.toggle("editing", editing);
    $("#edit-bar").hidden = !editing;
    $(".ov-handles").hidden = !editing;
    if (editing) {
      const combo = config?.hotkeys?.toggle_overlay;
      $(".ov-edit-hint").textContent = combo?.trim()
        ? `${t("overlay_win.edit_hint")} · ${t("overlay_win.toggle_hint", { combo: comboLabel(combo) })}`
        : t("overlay_win.edit_hint");
      // The bar names the keys itself: the notice that names them after a start would
      // repeat it right under the bar.
      clearTimeout(noticeTimer);
      notice = null;
    }
    render.now();
  }

  function changeSize(step) {
    if (!config) return;
    const size = Math.max(12, Math.min(40, fontSize() + step));
    if (size === fontSize()) return;
    const next = structuredClone(config);
    next.overlay.font_size = size;
    config = next;
    applyLook();
    quillmar
      .invoke("save_config", { config: next })
      .then((stored) => {
        config = stored;
        applyLook();
      })
      .catch(() => {});
  }

  $("#ov-smaller").addEventListener("click", () => changeSize(-2));
  $("#ov-bigger").addEventListener("click", () => changeSize(2));
  $("#ov-done").addEventListener("click", () => {
    if (editing) quillmar.invoke("set_overlay_edit", { editing: false }).catch(() => {});
  });
  for (const handle of $$(".ov-handle")) {
    handle.addEventListener("mousedown", (event) => {
      if (event.button === 0 && editing) quillmar.window.startResizing(handle.dataset.edge);
    });
  }
  document.addEventListener("mousedown", (event) => {
    if (!editing || event.button !== 0) return;
    if (event.target.closest("button, .ov-handle")) return;
    quillmar.window.startDragging();
  });

  // A new window size changes what fits; one render per frame while it is being dragged.
  let resizeFrame = 0;
  window.addEventListener("resize", () => {
    cancelAnimationFrame(resizeFrame);
    resizeFrame = requestAnimationFrame(draw);
  });

  quillmar.listen("quillmar:event", (event) => {
    switch (event?.type) {
      case "line":
        return onLine(event.item);
      case "delta":
        return onDelta(event);
      case "translated":
        return onTranslated(event);
      case "failed":
        return onFailed(event);
      case "outgoing":
        return onOutgoing(event);
      case "notice":
        return onNotice(event);
      case "overlay_edit":
        return setEditing(event.editing);
      case "config_changed":
        return loadConfig();
    }
  });

  Q.setLang("en")
    .then(loadConfig)
    .then(() => quillmar.invoke("get_feed"))
    .then(restoreLines)
    .catch(() => {});
})();
