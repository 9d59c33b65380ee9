// What every page shares: UI texts, error texts, element building, small formatting helpers.
//
// Text from other players never becomes markup: every page builds its lines with `el` and
// `textContent`, and nothing here or in the pages assigns HTML.
(() => {
  "use strict";

  // The 17 UI languages, each named in its own language.
  const LANGS = [
    ["zh", "简体中文"],
    ["zh-tw", "繁體中文"],
    ["en", "English"],
    ["ru", "Русский"],
    ["uk", "Українська"],
    ["es", "Español"],
    ["pt", "Português"],
    ["fr", "Français"],
    ["de", "Deutsch"],
    ["pl", "Polski"],
    ["tr", "Türkçe"],
    ["fil", "Filipino"],
    ["id", "Bahasa Indonesia"],
    ["vi", "Tiếng Việt"],
    ["th", "ไทย"],
    ["ko", "한국어"],
    ["ja", "日本語"],
  ];
  const LANG_CODES = LANGS.map(([code]) => code);
  const langName = (code) => LANGS.find(([c]) => c === code)?.[1] ?? String(code ?? "");

  // A user-facing error text from the native side starts with U+2063.
  const MARK = "\u2063";

  let texts = {};
  let english = {};
  let current = "en";

  function load(code) {
    return fetch(`locales/${code}.json`).then((response) => {
      if (!response.ok) throw new Error(`locale ${code}: ${response.status}`);
      return response.json();
    });
  }

  // Loads the texts of a language (English stays loaded for keys a table might lack).
  async function setLang(code) {
    const lang = LANG_CODES.includes(code) ? code : "en";
    if (!english["common.settings"]) english = await load("en");
    texts = lang === "en" ? english : await load(lang).catch(() => english);
    current = lang;
    document.documentElement.lang = lang;
    applyTexts(document);
    return lang;
  }

  // The text of `key` with its {name} placeholders filled.
  function t(key, params) {
    let text = texts[key] ?? english[key] ?? key;
    if (params) {
      for (const [name, value] of Object.entries(params)) {
        text = text.split(`{${name}}`).join(String(value));
      }
    }
    return text;
  }

  // Fills every element that names its text key in a data attribute.
  function applyTexts(root) {
    for (const node of root.querySelectorAll("[data-i18n]")) node.textContent = t(node.dataset.i18n);
    for (const node of root.querySelectorAll("[data-i18n-title]")) {
      node.title = t(node.dataset.i18nTitle);
      node.setAttribute("aria-label", node.title);
    }
    for (const node of root.querySelectorAll("[data-i18n-placeholder]")) {
      node.placeholder = t(node.dataset.i18nPlaceholder);
    }
  }

  // What the player reads for a rejected command: a marked text as it is, anything else as
  // the generic message.
  function errorText(error) {
    const text = typeof error === "string" ? error : String(error?.message ?? error ?? "");
    return text.startsWith(MARK) ? text.slice(MARK.length) : t("errors.generic");
  }
  const isMarked = (text) => typeof text === "string" && text.startsWith(MARK);
  const unmark = (text) => (isMarked(text) ? text.slice(MARK.length) : String(text ?? ""));

  // el("div", { class: "x", text: "y", onclick: f }, [children]) builds one element; texts
  // are always set as text.
  function el(tag, props = {}, children = []) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(props)) {
      if (value === undefined || value === null || value === false) continue;
      if (name === "text") node.textContent = String(value);
      else if (name === "class") node.className = value;
      else if (name.startsWith("on")) node.addEventListener(name.slice(2), value);
      else if (name === "dataset") Object.assign(node.dataset, value);
      else if (name in node && typeof value !== "string") node[name] = value;
      else node.setAttribute(name, value === true ? "" : String(value));
    }
    for (const child of [].concat(children)) {
      if (child === null || child === undefined || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  const $ = (selector, root = document) => root.querySelector(selector);
  const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];

  // WCAG relative luminance of an sRGB colour, and the contrast of two luminances.
  const linear = (v) => (v <= 10.0164 ? v / 3294.6 : ((v / 255 + 0.055) / 1.055) ** 2.4);
  const luminance = ([r, g, b]) => 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
  const contrast = (a, b) => (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  // The lightest card a speaker's name sits on (the feed's); the overlay's lines are darker.
  const CARD = luminance([0x17, 0x22, 0x38]);
  const NAME_CONTRAST = 4.5;

  // A speaker's name colour, readable on the dark cards: a dark game colour (Dota 2's blue
  // #3375FF is under 4:1 there) is mixed with white just far enough for 4.5:1, which keeps
  // its hue.
  function speakerColor(color) {
    if (!Array.isArray(color) || color.length !== 3) return null;
    const base = color.map((v) => Math.max(0, Math.min(255, Number(v) || 0)));
    const mix = (share) => base.map((v) => v + (255 - v) * share);
    let out = base;
    if (contrast(luminance(base), CARD) < NAME_CONTRAST) {
      let low = 0;
      let high = 1;
      for (let i = 0; i < 20; i++) {
        const mid = (low + high) / 2;
        if (contrast(luminance(mix(mid)), CARD) >= NAME_CONTRAST) high = mid;
        else low = mid;
      }
      out = mix(high);
    }
    // Rounding up keeps the lifted colour at or above the contrast it reached.
    const [r, g, b] = out.map((v) => Math.min(255, Math.ceil(v - 1e-9)));
    return `rgb(${r}, ${g}, ${b})`;
  }

  // "ctrl+alt+c" is shown as "Ctrl+Alt+C"; an empty combo as the "not set" text.
  function comboLabel(combo) {
    const text = String(combo ?? "").trim();
    if (!text) return t("hotkeys.unset");
    return text
      .split("+")
      .map((part) => (part ? part[0].toUpperCase() + part.slice(1) : part))
      .join("+");
  }

  // The desktop's language when it is one of the 17, else English. The program hands the
  // engine the language its own texts use, so the pages and the native side agree.
  function systemLang() {
    const tags = navigator.languages?.length ? navigator.languages : [navigator.language || "en"];
    for (const raw of tags) {
      const tag = String(raw).toLowerCase();
      if (/^zh-(tw|hk|mo)|^zh-hant/.test(tag)) return "zh-tw";
      const base = tag.split("-")[0];
      if (base === "tl") return "fil";
      if (base === "in") return "id";
      if (LANG_CODES.includes(base)) return base;
    }
    return "en";
  }

  // The UI language of a settings object: ui_lang, else, until the player has chosen one,
  // the desktop's. (user_lang is the language translated into; its default is no choice.)
  const uiLangOf = (config) => config?.ui_lang ?? systemLang();

  // Drag areas move their window with the left button, except on controls inside them.
  function wireDrag(root = document) {
    for (const area of root.querySelectorAll("[data-drag]")) {
      area.addEventListener("mousedown", (event) => {
        if (event.button !== 0 || event.target.closest("button, input, select, a, [data-nodrag]")) return;
        quillmar.window.startDragging();
      });
    }
  }

  // Whether a node is a place to type in: a text area, a text-like input or editable content.
  const NOT_TYPED = new Set(["button", "checkbox", "color", "file", "hidden", "image", "radio", "range", "reset", "submit"]);
  function isTextField(node) {
    if (!(node instanceof Element)) return false;
    if (node.isContentEditable || node instanceof HTMLTextAreaElement) return true;
    return node instanceof HTMLInputElement && !NOT_TYPED.has(node.type);
  }

  // The pages are an application's windows, not documents: Ctrl+A selects all of a text
  // field's text, and outside one it selects nothing. The key's place counts, not its
  // letter, so it works the same on a Cyrillic or Greek layout.
  document.addEventListener(
    "keydown",
    (event) => {
      const selectAll = (event.ctrlKey || event.metaKey) && !event.altKey &&
        (event.code === "KeyA" || event.key === "a" || event.key === "A");
      if (selectAll && !isTextField(event.target)) event.preventDefault();
    },
    true,
  );

  // How many of the page's drawers hold a change they have not drawn yet. The page tests
  // wait for none before they check what a change left undrawn.
  let undrawn = 0;

  // A drawing of what changed, asked for by every change. A change after a quiet spell is
  // drawn `gap` ms later together with whatever else changed meanwhile (a chat line, its
  // translation streaming in and its end, when they come close together, are drawn once),
  // and while changes keep coming at most once every `gap` ms. Nothing is drawn while the
  // page is hidden (its window in the tray, minimised or hidden), where nothing would be
  // painted: what changed is drawn on the first frame after it shows again. With `gap` 0 a
  // change is drawn on the next frame. Answers the function that asks.
  function drawer(draw, gap = 0) {
    let wanted = false;
    let timer = 0;
    let frame = 0;
    let last = -Infinity;
    const want = () => {
      if (!wanted) undrawn += 1;
      wanted = true;
    };
    const run = () => {
      frame = 0;
      if (!wanted) return;
      wanted = false;
      undrawn -= 1;
      last = performance.now();
      draw();
    };
    const onNextFrame = () => {
      if (!frame && !document.hidden) frame = requestAnimationFrame(run);
    };
    const ask = () => {
      want();
      if (timer || frame || document.hidden) return;
      const now = performance.now();
      const wait = now - last >= gap ? gap : last + gap - now;
      if (wait <= 0) onNextFrame();
      else timer = setTimeout(() => ((timer = 0), onNextFrame()), wait);
    };
    document.addEventListener("visibilitychange", () => wanted && onNextFrame());
    // For what the player just did (a key, a drag): drawn on the next frame, whatever the gap.
    ask.now = () => {
      want();
      onNextFrame();
    };
    return ask;
  }

  // ---- a window cut to its cards ----------------------------------------------------------
  // Without a compositing manager a see-through window cannot be see-through: the native side
  // then cuts it to the cards its page reports, and every pixel the cut keeps that the page
  // does not paint opaque shows black. A page reports only the cards it paints opaque (not
  // one that fades); it reports what it shows right after changing it, before that is
  // painted: what no longer shows is cut away at once, and what is new is taken in once it
  // has been painted.

  // A card's corners round off at most half its shorter side.
  const cornerOf = (c) => Math.min(c.radius, Math.min(c.width, c.height) / 2);

  // A card's place in whole pixels, as its background is painted (from and to the nearest
  // pixel), with the radius of its roundest corner in whole pixels.
  function cardRect(node) {
    const r = node.getBoundingClientRect();
    const x = Math.round(r.left);
    const y = Math.round(r.top);
    const width = Math.round(r.right) - x;
    const height = Math.round(r.bottom) - y;
    const style = getComputedStyle(node);
    const corners = [style.borderTopLeftRadius, style.borderTopRightRadius, style.borderBottomLeftRadius, style.borderBottomRightRadius];
    const radius = Math.max(0, ...corners.map((c) => parseFloat(c) || 0));
    return { x, y, width, height, radius: Math.ceil(cornerOf({ width, height, radius })) };
  }

  // The parts of the cards of `a` that cards of `b` cover too, each still a card: its corners
  // rounded as the rounder of the two, so that it stays inside both (a part too thin for that
  // is left out).
  function overlap(a, b) {
    const out = [];
    for (const p of a) {
      for (const q of b) {
        const x = Math.max(p.x, q.x);
        const y = Math.max(p.y, q.y);
        const width = Math.min(p.x + p.width, q.x + q.width) - x;
        const height = Math.min(p.y + p.height, q.y + q.height) - y;
        const corner = Math.max(cornerOf(p), cornerOf(q));
        if (width > 0 && height > 0 && Math.min(width, height) / 2 >= corner)
          out.push({ x, y, width, height, radius: Math.ceil(corner) });
      }
    }
    return out;
  }

  // The page drawn again whole, once the window's shape has taken in more of it: framed by a
  // window manager, the window keeps nothing drawn outside its shape, and the toolkit cannot
  // draw a composited page again by itself. A see-through outline, put on and off by turns,
  // makes the engine draw a new frame.
  let outlined = false;
  function drawAgain() {
    outlined = !outlined;
    document.documentElement.style.outline = outlined ? "1px solid transparent" : "";
  }

  // Answers the function a page calls with its opaque cards each time it changed what it
  // shows; `command` takes them to the native side, once per change.
  function shapeReporter(command) {
    let held = [];
    let heldText = null;
    let wanted = [];
    let frame = 0;
    const send = (cards, then) => {
      const text = JSON.stringify(cards);
      if (text === heldText) return;
      held = cards;
      heldText = text;
      quillmar.invoke(command, { cards }).then(then, () => {});
    };
    return (cards) => {
      wanted = cards.filter((c) => c.width > 0 && c.height > 0);
      // Sent before the change is painted: the cut then holds only what both pictures paint.
      const kept = overlap(held, wanted);
      if (JSON.stringify(kept) !== JSON.stringify(held)) send(kept);
      // The second frame from now starts once the change was painted.
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        frame = requestAnimationFrame(() => {
          frame = 0;
          send(wanted, drawAgain);
        });
      });
    };
  }

  window.Q = Object.freeze({
    LANGS,
    LANG_CODES,
    langName,
    setLang,
    lang: () => current,
    t,
    applyTexts,
    errorText,
    isMarked,
    unmark,
    el,
    $,
    $$,
    speakerColor,
    comboLabel,
    uiLangOf,
    systemLang,
    wireDrag,
    drawer,
    undrawn: () => undrawn,
    cardRect,
    shapeReporter,
  });
})();
