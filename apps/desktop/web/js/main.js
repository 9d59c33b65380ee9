// The main window: welcome and onboarding, home with start/stop, the live feed and the input
// bar, and the settings pages. Every settings change sends the whole settings object with
// save_config and continues with the object that comes back.
(() => {
  "use strict";
  const { t, el, $, $$, langName, errorText, unmark, speakerColor, comboLabel, systemLang, LANGS } = Q;

  const BUILD = window.QUILLMAR_BUILD ?? {};
  const DEVELOPER = Boolean(BUILD.developer);
  const FEED_MAX = 300;
  // The least time between two drawings of the feed while a translation streams in, and how
  // long a change waits for those close behind it (a line and its translation).
  const DRAW_GAP_MS = 200;
  const CONSENT_VERSION = 3;
  // The games' built-in chat regions, used by the region editor while none is saved.
  const DEFAULT_ROI = {
    dota2: { x: 0.28, y: 0.42, w: 0.42, h: 0.3 },
    cs2: { x: 0.01, y: 0.55, w: 0.36, h: 0.25 },
    lol: { x: 0.0, y: 0.6, w: 0.32, h: 0.28 },
  };
  // The home card's name and badge of each game.
  const GAMES = {
    dota2: { name: "Dota 2", badge: "D2" },
    cs2: { name: "Counter-Strike 2", badge: "CS2" },
    lol: { name: "League of Legends", badge: "LoL" },
  };
  const PORT_MIN = 1024;
  const PORT_MAX = 65535;
  const BROWSER_LOGINS = ["google", "discord", "steam"];
  const LOGIN_NAMES = { google: "Google", discord: "Discord", steam: "Steam", email: "E-mail" };

  let config = null;
  let status = null;
  let view = "home";
  let settingsPage = "general";
  let inputChannel = "team";
  let accountStatus = null;
  let account = null;
  let methods = [];
  let methodsError = null;
  let updateInfo = null;
  let recordingTimer = 0;
  let snapshotSize = null;
  const feed = new Map();

  // ---- small helpers ---------------------------------------------------------------------
  function toast(message, level = "info") {
    if (!message) return;
    const node = el("div", { class: `toast toast-${level}`, role: "status", text: message });
    $("#toasts").append(node);
    placeToasts();
    setTimeout(() => node.classList.add("toast-out"), 4200);
    setTimeout(() => {
      node.remove();
      placeToasts();
    }, 4600);
  }
  // Toasts never cover the primary button of what is shown (the welcome screen's Continue,
  // Start, a page's main action): they stand at the bottom, else just below the button they
  // would cover, else just above it.
  function placeToasts() {
    const box = $("#toasts");
    box.style.top = box.style.bottom = "";
    if (!box.childElementCount) return;
    const buttons = $$(".btn-primary, .btn-start")
      .map((button) => button.getBoundingClientRect())
      .filter((r) => r.width && r.height);
    const covered = () => {
      const toasts = [...box.children].map((node) => node.getBoundingClientRect());
      return buttons.find((b) => toasts.some((r) => r.left < b.right && r.right > b.left && r.top < b.bottom && r.bottom > b.top));
    };
    const hit = covered();
    if (!hit) return;
    const GAP = 8;
    box.style.top = `${hit.bottom + GAP}px`;
    box.style.bottom = "auto";
    if (box.getBoundingClientRect().bottom <= innerHeight - GAP && !covered()) return;
    box.style.top = "auto";
    box.style.bottom = `${innerHeight - hit.top + GAP}px`;
  }
  const toastError = (error) => toast(errorText(error), "error");
  // The commands that look at the game and the disk (snapshot, OCR test, opening a folder)
  // reject with a text that says what went wrong (an I/O error, a capture time-out): it is
  // shown as it is, a marked one without its mark.
  const toastCommandError = (error) =>
    toast(unmark(typeof error === "string" ? error : String(error?.message ?? error ?? "")) || t("errors.generic"), "error");

  function invoke(command, args) {
    return quillmar.invoke(command, args);
  }

  const game = () => config?.game ?? "dota2";
  const gameDefaultAutoSend = (id) => id !== "lol";
  // The entry of the current game as the pages edit it: unset fields first, the stored
  // entry over them.
  function gameEntry(cfg = config) {
    return {
      roi: null,
      source: "auto",
      console_log: null,
      my_name: null,
      auto_send: null,
      ...(cfg?.games?.[game()] ?? {}),
    };
  }

  // The page's language, and with it the notices' (they come in every language).
  async function setLang(code) {
    const lang = await Q.setLang(code);
    renderNotices();
    return lang;
  }

  function langOptions(select, { auto, autoValue = "" } = {}) {
    const keep = select.value;
    select.replaceChildren(
      ...(auto ? [el("option", { value: autoValue, text: auto })] : []),
      ...LANGS.map(([code, name]) => el("option", { value: code, text: name })),
    );
    select.value = keep;
  }

  // Changes a copy of the settings, saves it whole and takes what comes back. A refused save
  // shows its reason in a toast unless the caller shows it where it belongs (`quiet`).
  async function save(change, { quiet = false } = {}) {
    if (!config) return;
    const next = structuredClone(config);
    change(next);
    try {
      const stored = await invoke("save_config", { config: next });
      const langBefore = Q.uiLangOf(config);
      config = stored;
      if (Q.uiLangOf(stored) !== langBefore) await setLang(Q.uiLangOf(stored));
      refreshAll();
      return stored;
    } catch (error) {
      if (!quiet) toastError(error);
      fillSettings();
      throw error;
    }
  }
  const saveQuiet = (change) => save(change).catch(() => {});

  function saveGame(change) {
    return saveQuiet((next) => {
      const entry = gameEntry(next);
      change(entry);
      next.games = { ...(next.games ?? {}), [game()]: entry };
    });
  }

  // ---- views -----------------------------------------------------------------------------
  function consentGiven(cfg) {
    return Boolean(cfg?.ui_lang) && Number(cfg?.consent?.version) >= 2;
  }

  function show(name) {
    view = name;
    for (const section of $$("#views > .view")) section.hidden = section.id !== `view-${name}`;
    $("#tb-settings").hidden = !(name === "home");
    $("#tb-home").hidden = name !== "settings";
    clearInterval(recordingTimer);
    recordingTimer = 0;
    if (name === "settings") {
      showPage(settingsPage);
      layoutTabs();
      // The native side grabs again the hotkeys another program held when it is asked.
      if (settingsPage !== "hotkeys") refreshHotkeyFailures();
    }
    if (name === "home") $("#feed").scrollTop = $("#feed").scrollHeight;
    placeToasts();
  }

  function showPage(page) {
    if (page === "developer" && !DEVELOPER) page = "general";
    if (page === "translation" && !translationOffered()) page = "general";
    settingsPage = page;
    for (const tab of $$("#settings-tabs button")) tab.classList.toggle("active", tab.dataset.page === page);
    for (const node of $$(".settings-body > .page")) node.hidden = node.dataset.page !== page;
    clearInterval(recordingTimer);
    recordingTimer = 0;
    if (page === "advanced") {
      refreshRecording();
      recordingTimer = setInterval(refreshRecording, 2000);
      refreshAdvanced();
    } else if (page === "account") refreshAccount();
    else if (page === "updates") refreshUpdates();
    else if (page === "stream") refreshStream();
    else if (page === "hotkeys") {
      hotkeyDrafts.clear();
      fillHotkeys();
      refreshHotkeyFailures();
    }
    else if (page === "translation") refreshTranslation();
    else if (page === "developer") refreshDeveloper();
  }

  // ---- welcome and onboarding ------------------------------------------------------------
  function fillWelcome() {
    const select = $("#welcome-lang");
    select.replaceChildren(...LANGS.map(([code, name]) => el("option", { value: code, text: name })));
    select.value = config?.ui_lang ?? systemLang();
    setLang(select.value);
  }
  $("#welcome-lang").addEventListener("change", (event) => setLang(event.target.value));
  $("#welcome-consent").addEventListener("change", (event) => ($("#welcome-go").disabled = !event.target.checked));
  $("#welcome-go").addEventListener("click", async () => {
    const lang = $("#welcome-lang").value;
    const firstChoice = !config.ui_lang;
    try {
      await save((next) => {
        next.ui_lang = lang;
        if (firstChoice) next.user_lang = lang;
        next.consent = { version: CONSENT_VERSION, accepted_at: new Date().toISOString() };
      });
    } catch {
      return;
    }
    if (!accountStatus) await refreshAccount();
    fillOnboarding();
    show("onboarding");
  });
  $("#onboarding-go").addEventListener("click", () => show("home"));
  // Without a server nothing translates until the player has chosen a provider and given its
  // key: that comes first among the steps while it is not done.
  function fillOnboarding() {
    const provider = noServer() && !translationReady();
    $("#onboarding-provider").hidden = !provider;
    const title = $("#onboarding-title");
    title.dataset.i18n = provider ? "onboarding.title_four" : "onboarding.title";
    title.textContent = t(title.dataset.i18n);
    $$("#view-onboarding .steps > li:not([hidden]) .step-no").forEach((node, i) => (node.textContent = String(i + 1)));
    $("#onboarding-reply").textContent = t("onboarding.step_reply_text", {
      combo: comboLabel(config?.hotkeys?.composer),
    });
  }

  // ---- home: start/stop and status -------------------------------------------------------
  function statusText(s) {
    if (!s?.running) return t("home.idle");
    if (s.message) return unmark(s.message);
    if (s.window_found) return t("home.reading", { title: s.window_title ?? "" });
    return t("home.starting");
  }

  function refreshHome() {
    const running = Boolean(status?.running);
    // The game being read, else the one a start reads.
    const shown = GAMES[(running && status?.game) || game()] ?? GAMES.dota2;
    $("#game-name").textContent = shown.name;
    $("#game-badge").textContent = shown.badge;
    $("#game-badge").dataset.game = (running && status?.game) || game();
    $("#feed-empty").textContent = t(running ? "feed.empty_running" : "feed.empty");
    const start = $("#start-btn");
    start.textContent = running ? t("home.stop") : t("home.start");
    start.classList.toggle("running", running);
    $("#status-line").textContent = $("#status-line").title = statusText(status);
    const pill = $("#run-pill");
    pill.hidden = !running;
    pill.textContent = t("home.live");
    const overlayOn = config?.overlay?.enabled !== false;
    $("#overlay-btn").classList.toggle("on", overlayOn);
    $("#overlay-btn").setAttribute("aria-pressed", String(overlayOn));
    const needsSignIn = accountStatus?.cloud && !accountStatus?.signed_in;
    $("#account-hint").hidden = !needsSignIn;
    // Without a server the player's own provider and key are the only road.
    $("#setup-hint").hidden = !(noServer() && !translationReady());
    $("#input-channel").textContent = t(inputChannel === "all" ? "common.all" : "common.team");
    $("#input-channel").classList.toggle("chip-all", inputChannel === "all");
    $("#input-hint").textContent = config?.hotkeys?.composer?.trim()
      ? t("input.hint", { combo: comboLabel(config.hotkeys.composer) })
      : "";
  }

  $("#start-btn").addEventListener("click", async () => {
    const button = $("#start-btn");
    button.disabled = true;
    try {
      if (status?.running) {
        await invoke("stop_pipeline");
      } else {
        let target = game();
        try {
          const windows = await invoke("list_windows");
          target = windows.find((w) => w.game)?.game ?? target;
        } catch {
          // Without a window list the configured game is started.
        }
        await invoke("start_pipeline", { game: target });
      }
      status = await invoke("pipeline_status").catch(() => status);
    } catch (error) {
      toastError(error);
    } finally {
      button.disabled = false;
      refreshHome();
    }
  });

  $("#overlay-btn").addEventListener("click", async () => {
    const enabled = !(config?.overlay?.enabled !== false);
    try {
      await save((next) => (next.overlay.enabled = enabled));
      if (status?.running || !enabled) await invoke("show_overlay", { visible: enabled });
    } catch {
      // save() has shown the error
    }
  });
  $("#account-hint-go").addEventListener("click", (event) => {
    event.preventDefault();
    settingsPage = "account";
    show("settings");
  });
  function openTranslation(event) {
    event?.preventDefault();
    settingsPage = "translation";
    show("settings");
  }
  $("#setup-hint-go").addEventListener("click", openTranslation);
  $("#onboarding-provider-go").addEventListener("click", openTranslation);
  $("#acc-open-translation").addEventListener("click", openTranslation);

  // ---- feed ------------------------------------------------------------------------------
  const CHANNEL_KEYS = { team: "common.team", all: "common.all", party: "feed.party", system: "feed.system" };
  const FALLBACK_END = " (fallback)";

  // Who made a translation, as the player reads it, from the native route label ("phrase",
  // "cache", "skipped (<reason>)", "<provider id>", "<provider id> (fallback)"): the
  // catalogue's name of the provider, the rest in the page's language.
  function routeName(label) {
    if (label === "phrase") return t("translation.route_phrase");
    if (label === "cache") return t("feed.route_cache");
    if (label.startsWith("skipped (")) return t("translation.route_skipped");
    const fallback = label.endsWith(FALLBACK_END);
    const id = fallback ? label.slice(0, -FALLBACK_END.length) : label;
    const name = id === "cloud" ? t("feed.route_cloud") : (providerOf(id)?.label ?? id);
    return fallback ? t("feed.route_fallback", { provider: name }) : name;
  }

  function feedNode(entry) {
    const item = entry.item;
    const speaker = item.speaker ? el("span", { class: "speaker", text: item.speaker }) : null;
    const color = speakerColor(item.color);
    if (speaker && color) speaker.style.color = color;
    const time = new Date(Number(item.ts) || Date.now());
    const meta = [];
    if (entry.route) meta.push(routeName(entry.route));
    if (entry.latency != null) meta.push(`${entry.latency} ms`);
    const translation = entry.error
      ? el("div", { class: "feed-error", text: entry.error })
      : el("div", {
          class: `feed-translation ${entry.done ? "" : "streaming"}`,
          text: entry.translation ?? (entry.outgoing ? "" : t("feed.translating")),
        });
    return el(
      "li",
      {
        class: `feed-item ${item.is_self ? "self" : ""} ${entry.outgoing ? "outgoing" : ""}`,
        dataset: { id: String(entry.key) },
      },
      [
        el("div", { class: "feed-meta" }, [
          CHANNEL_KEYS[item.channel] ? el("span", { class: `tag tag-${item.channel}`, text: t(CHANNEL_KEYS[item.channel]) }) : null,
          entry.outgoing ? el("span", { class: "tag tag-out", text: t(entry.sent ? "feed.sent" : "feed.copied") }) : null,
          speaker,
          el("span", { class: "spacer" }),
          meta.length ? el("span", { class: "feed-route", text: meta.join(" · ") }) : null,
          el("time", { text: time.toLocaleTimeString(Q.lang(), { hour: "2-digit", minute: "2-digit" }) }),
        ]),
        translation,
        el("div", { class: "feed-original", text: item.text }),
      ],
    );
  }

  // The cards are drawn a few times a second at most, and not at all while the window is
  // hidden (in the tray, minimised): events only change `feed`, and the cards they touched
  // are drawn when the page is painted again. A card that changes keeps its element, so its
  // entrance plays once and the list around it stays as it was laid out.
  const feedDirty = new Set();
  let feedWhole = false;
  const askFeed = Q.drawer(drawFeed, DRAW_GAP_MS);

  function drawFeed() {
    const list = $("#feed");
    const stick = list.scrollHeight - list.scrollTop - list.clientHeight < 40;
    let added = false;
    if (feedWhole) {
      list.replaceChildren(...[...feed.values()].map((entry) => (entry.node = feedNode(entry))));
    } else {
      for (const key of feedDirty) {
        const entry = feed.get(key);
        if (!entry) continue;
        const node = feedNode(entry);
        if (entry.node?.isConnected) {
          entry.node.className = node.className;
          entry.node.replaceChildren(...node.childNodes);
        } else {
          list.append((entry.node = node));
          added = true;
        }
      }
      while (list.children.length > FEED_MAX) list.firstElementChild.remove();
    }
    feedWhole = false;
    feedDirty.clear();
    $("#feed-empty").hidden = feed.size > 0;
    if (stick || added) list.scrollTop = list.scrollHeight;
  }

  function renderFeedItem(entry) {
    feedDirty.add(entry.key);
    askFeed();
  }

  function feedEntry(item) {
    return {
      key: item.id,
      item,
      translation: item.translation,
      route: item.route,
      latency: item.latency_ms,
      done: item.translation != null,
    };
  }

  function addFeedItem(item) {
    const entry = feedEntry(item);
    feed.set(item.id, entry);
    while (feed.size > FEED_MAX) feed.delete(feed.keys().next().value);
    renderFeedItem(entry);
  }

  // The feed as the native side keeps it, read as the page starts (also when it was loaded
  // again after its web process ended). Lines that events brought while the answer was on
  // its way are newer than it: they keep what they show, after the lines read.
  function takeFeed(items) {
    const live = new Map(feed);
    feed.clear();
    for (const item of items) {
      feed.set(item.id, live.get(item.id) ?? feedEntry(item));
      live.delete(item.id);
    }
    for (const [key, entry] of live) feed.set(key, entry);
    while (feed.size > FEED_MAX) feed.delete(feed.keys().next().value);
    renderFeed();
  }

  function renderFeed() {
    feedWhole = true;
    askFeed();
  }

  let outgoingSeq = 0;
  function onFeedEvent(event) {
    switch (event.type) {
      case "line":
        return addFeedItem(event.item);
      case "delta": {
        const entry = feed.get(event.id);
        if (!entry) return;
        entry.translation = event.text;
        return renderFeedItem(entry);
      }
      case "translated": {
        const entry = feed.get(event.id);
        if (!entry) return;
        Object.assign(entry, { translation: event.text, route: event.route, latency: event.total_ms, done: true });
        return renderFeedItem(entry);
      }
      case "failed": {
        const entry = feed.get(event.id);
        if (!entry) return;
        entry.done = true;
        // A line given up untranslated while translations fell behind: only its original.
        if (!event.error) {
          entry.translation = "";
          return renderFeedItem(entry);
        }
        entry.error = Q.isMarked(event.error) ? unmark(event.error) : t("errors.translate_failed");
        return renderFeedItem(entry);
      }
      case "outgoing": {
        const key = `out-${++outgoingSeq}`;
        const entry = {
          key,
          outgoing: true,
          sent: event.sent,
          translation: event.text,
          done: true,
          item: { text: event.source, channel: event.channel, speaker: null, ts: Date.now(), is_self: true },
        };
        feed.set(key, entry);
        return renderFeedItem(entry);
      }
    }
  }

  $("#feed-clear").addEventListener("click", () => {
    invoke("clear_feed")
      .then(() => {
        feed.clear();
        renderFeed();
      })
      .catch(toastError);
  });

  // ---- input bar -------------------------------------------------------------------------
  $("#input-channel").addEventListener("click", () => {
    inputChannel = inputChannel === "team" ? "all" : "team";
    refreshHome();
  });
  $("#input-bar").addEventListener("submit", async (event) => {
    event.preventDefault();
    const input = $("#input-text");
    const text = input.value.trim();
    if (!text) return;
    $("#input-send").disabled = true;
    try {
      const result = await invoke("main_send", { text, translated: null, target: null, channel: inputChannel });
      input.value = "";
      // A reply left on the clipboard is already told by the native side's own notice.
      if (result.pasted) toast(t("input.sent", { text: result.text }), "ok");
    } catch (error) {
      toastError(error);
    } finally {
      $("#input-send").disabled = false;
      input.focus();
    }
  });

  // ---- settings: fill and wire -----------------------------------------------------------
  function setRange(id, value, label) {
    $(`#${id}`).value = value;
    $(`#${id}-out`).textContent = label ?? String(value);
  }

  function fillSettings() {
    if (!config) return;
    const c = config;
    const entry = gameEntry();
    // general
    langOptions($("#g-ui-lang"));
    $("#g-ui-lang").value = Q.uiLangOf(c);
    langOptions($("#g-user-lang"));
    $("#g-user-lang").value = c.user_lang;
    $("#g-expected").replaceChildren(
      ...LANGS.map(([code, name]) =>
        el("label", { class: `chip-check ${c.expected_langs?.includes(code) ? "on" : ""}` }, [
          el("input", { type: "checkbox", value: code, checked: Boolean(c.expected_langs?.includes(code)) }),
          el("span", { text: name }),
        ]),
      ),
    );
    $("#g-my-name").value = entry.my_name ?? "";
    $("#g-source").value = entry.source ?? "auto";
    $("#g-auto-send").checked = entry.auto_send ?? gameDefaultAutoSend(game());
    $("#g-channel").value = c.reply?.default_channel ?? "team";
    langOptions($("#g-reply-lang"), { auto: t("general.reply_auto") });
    $("#g-reply-lang").value = c.translation?.outgoing_target ?? "";
    $("#g-auto-enter").checked = Boolean(c.reply?.auto_enter);
    $("#g-auto-enter-hint").textContent = t("general.auto_enter_hint", {
      combo: comboLabel(c.hotkeys?.translate_chatbox),
    });
    // overlay
    const o = c.overlay ?? {};
    $("#o-enabled").checked = o.enabled !== false;
    $("#o-original").checked = o.show_original !== false;
    $("#o-only").checked = o.only_translated !== false;
    $("#o-capture").checked = !o.exclude_from_capture;
    setRange("o-font", o.font_size ?? 18, `${o.font_size ?? 18} px`);
    setRange("o-opacity", o.opacity ?? 0.85, `${Math.round((o.opacity ?? 0.85) * 100)}%`);
    setRange("o-lines", o.max_lines ?? 8);
    const fade = o.fade_secs ?? 20;
    setRange("o-fade", fade, fade === 0 ? t("overlay.never") : t("overlay.seconds", { n: fade }));
    $("#o-edit-hint").textContent = t("overlay.edit_hint", { combo: comboLabel(c.hotkeys?.overlay_edit) });
    // region
    showRoi(entry.roi ?? DEFAULT_ROI[game()]);
    // hotkeys
    fillHotkeys();
    // stream
    const s = c.stream ?? {};
    $("#s-enabled").checked = Boolean(s.enabled);
    langOptions($("#s-lang"), { auto: t("stream.lang_own") });
    $("#s-lang").value = s.lang ?? "";
    $("#s-original").checked = s.show_original !== false;
    $("#s-outgoing").checked = s.include_outgoing !== false;
    setRange("s-font", s.font_size ?? 26, `${s.font_size ?? 26} px`);
    $("#s-port").value = String(s.port ?? 17890);
    showPortError(false);
    showStreamStatus();
    // advanced
    $("#a-log").checked = Boolean(c.log_sessions);
    $("#a-record").checked = Boolean(c.record);
    // developer
    if (DEVELOPER) {
      $("#d-direct").checked = Boolean(c.translation?.direct);
      $("#d-engine").value = c.ocr?.engine ?? "paddle";
      setRange("d-threads", Math.min(4, Math.max(1, c.ocr?.threads ?? 2)));
      setRange("d-interval", c.ocr?.interval_ms ?? 150, `${c.ocr?.interval_ms ?? 150} ms`);
      $("#d-mark-hint").textContent = t("advanced.mark_hint", { combo: comboLabel(c.hotkeys?.mark) });
    }
    // translation
    fillProviders();
  }

  function refreshAll() {
    Q.applyTexts(document);
    layoutTabs();
    fillSettings();
    refreshHome();
    renderFeed();
    renderBanner();
  }

  $("#g-ui-lang").addEventListener("change", (e) => saveQuiet((n) => (n.ui_lang = e.target.value)));
  $("#g-user-lang").addEventListener("change", (e) => saveQuiet((n) => (n.user_lang = e.target.value)));
  $("#g-expected").addEventListener("change", () => {
    const chosen = $$("#g-expected input:checked").map((box) => box.value);
    saveQuiet((n) => (n.expected_langs = Q.LANG_CODES.filter((code) => chosen.includes(code))));
  });
  $("#g-my-name").addEventListener("change", (e) =>
    saveGame((entry) => (entry.my_name = e.target.value.trim() || null)),
  );
  $("#g-source").addEventListener("change", (e) => saveGame((entry) => (entry.source = e.target.value)));
  $("#g-auto-send").addEventListener("change", (e) => saveGame((entry) => (entry.auto_send = e.target.checked)));
  $("#g-channel").addEventListener("change", (e) => {
    inputChannel = e.target.value;
    saveQuiet((n) => (n.reply.default_channel = e.target.value));
  });
  $("#g-reply-lang").addEventListener("change", (e) =>
    saveQuiet((n) => (n.translation.outgoing_target = e.target.value || null)),
  );
  $("#g-auto-enter").addEventListener("change", (e) => saveQuiet((n) => (n.reply.auto_enter = e.target.checked)));

  $("#o-enabled").addEventListener("change", async (e) => {
    const enabled = e.target.checked;
    try {
      await save((n) => (n.overlay.enabled = enabled));
      if (status?.running || !enabled) await invoke("show_overlay", { visible: enabled });
    } catch {
      // shown by save()
    }
  });
  $("#o-original").addEventListener("change", (e) => saveQuiet((n) => (n.overlay.show_original = e.target.checked)));
  $("#o-only").addEventListener("change", (e) => saveQuiet((n) => (n.overlay.only_translated = e.target.checked)));
  $("#o-capture").addEventListener("change", (e) =>
    saveQuiet((n) => (n.overlay.exclude_from_capture = !e.target.checked)),
  );
  // Sliders show their value while dragged and save when let go.
  function wireRange(id, format, apply) {
    const input = $(`#${id}`);
    input.addEventListener("input", () => ($(`#${id}-out`).textContent = format(Number(input.value))));
    input.addEventListener("change", () => saveQuiet((n) => apply(n, Number(input.value))));
  }
  wireRange("o-font", (v) => `${v} px`, (n, v) => (n.overlay.font_size = v));
  wireRange("o-opacity", (v) => `${Math.round(v * 100)}%`, (n, v) => (n.overlay.opacity = Math.round(v * 20) / 20));
  wireRange("o-lines", String, (n, v) => (n.overlay.max_lines = v));
  wireRange("o-fade", (v) => (v === 0 ? t("overlay.never") : t("overlay.seconds", { n: v })), (n, v) => (n.overlay.fade_secs = v));
  wireRange("s-font", (v) => `${v} px`, (n, v) => (n.stream.font_size = v));
  wireRange("d-threads", String, (n, v) => (n.ocr.threads = v));
  wireRange("d-interval", (v) => `${v} ms`, (n, v) => (n.ocr.interval_ms = v));
  $("#o-edit").addEventListener("click", () => invoke("set_overlay_edit", { editing: true }).catch(toastError));
  $("#o-reset").addEventListener("click", () =>
    invoke("reset_overlay_position")
      .then(() => toast(t("overlay.position_reset"), "ok"))
      .catch(toastError),
  );

  $("#s-enabled").addEventListener("change", (e) => saveQuiet((n) => (n.stream.enabled = e.target.checked)));
  $("#s-lang").addEventListener("change", (e) => saveQuiet((n) => (n.stream.lang = e.target.value || null)));
  $("#s-original").addEventListener("change", (e) => saveQuiet((n) => (n.stream.show_original = e.target.checked)));
  $("#s-outgoing").addEventListener("change", (e) =>
    saveQuiet((n) => (n.stream.include_outgoing = e.target.checked)),
  );
  $("#s-copy").addEventListener("click", () => {
    $("#s-url").select();
    navigator.clipboard?.writeText($("#s-url").value).then(
      () => toast(t("stream.copied"), "ok"),
      () => document.execCommand?.("copy"),
    );
  });
  // The port: a whole number in range is stored (and the server moves to it); anything else
  // is refused in the field, which keeps the stored port.
  $("#s-port").addEventListener("change", (e) => {
    const text = e.target.value.trim();
    const port = Number(text);
    const valid = /^\d+$/.test(text) && port >= PORT_MIN && port <= PORT_MAX;
    showPortError(!valid);
    if (!valid) {
      e.target.value = String(config?.stream?.port ?? 17890);
      return;
    }
    if (port !== config?.stream?.port) saveQuiet((n) => (n.stream.port = port)).then(refreshStream);
  });
  function showPortError(shown) {
    const hint = $("#s-port-hint");
    hint.textContent = t(shown ? "stream.port_invalid" : "stream.port_hint");
    hint.classList.toggle("error-text", shown);
    $("#s-port").setAttribute("aria-invalid", String(shown));
  }
  // What the stream server does, as the native side last said: a busy port is shown while the
  // server keeps trying it, a port it cannot use until the player picks another, and the line
  // changes as soon as the server's state does.
  let streamStatus = null;
  const STREAM_STATES = {
    off: "stream.state_off",
    starting: "stream.state_starting",
    serving: "stream.state_serving",
    port_busy: "stream.state_busy",
    port_invalid: "stream.state_invalid",
    port_denied: "stream.state_denied",
    failed: "stream.state_failed",
  };
  const STREAM_TROUBLE = new Set(["port_busy", "port_invalid", "port_denied", "failed"]);
  function showStreamStatus(next) {
    if (next) streamStatus = next;
    const line = $("#s-state");
    const key = STREAM_STATES[streamStatus?.state];
    line.textContent = key ? t(key, { port: streamStatus.port, address: streamStatus.address }) : "";
    line.classList.toggle("error-text", STREAM_TROUBLE.has(streamStatus?.state));
  }
  function refreshStream() {
    invoke("stream_url").then((url) => ($("#s-url").value = url), () => {});
    invoke("stream_status").then(showStreamStatus, () => {});
  }

  $("#a-log").addEventListener("change", (e) => saveQuiet((n) => (n.log_sessions = e.target.checked)));
  $("#a-record").addEventListener("change", (e) => saveQuiet((n) => (n.record = e.target.checked)));

  // ---- hotkeys ---------------------------------------------------------------------------
  const HOTKEYS = [
    ["translate_chatbox", "hotkeys.translate_chatbox"],
    ["composer", "hotkeys.composer"],
    ["toggle_overlay", "hotkeys.toggle_overlay"],
    ["overlay_edit", "hotkeys.overlay_edit"],
    ["mark", "hotkeys.mark"],
  ];
  // The combo grammar as the native side reads it: modifiers and their other names, the other
  // names of keys, and the named keys besides a-z, 0-9 and f1-f24.
  const MODIFIERS = new Map(Object.entries({ ctrl: "ctrl", control: "ctrl", alt: "alt", shift: "shift", super: "super", win: "super" }));
  const KEY_ALIASES = new Map(Object.entries({ return: "enter", escape: "esc", del: "delete", ins: "insert", pgup: "pageup", pgdn: "pagedown" }));
  const NAMED_KEYS = new Set(
    ("enter space tab esc up down left right backspace delete insert home end pageup pagedown pause printscreen " +
      "minus equal comma period slash semicolon quote backquote bracketleft bracketright backslash").split(" "),
  );
  // A combo in one spelling whatever its modifier order, case, blanks and aliases
  // ("Alt + Control + O" reads "ctrl+alt+o"); "" for a blank text, null for one that does not read.
  function comboReading(text) {
    if (!text.trim()) return "";
    const parts = text.split("+").map((part) => part.trim().toLowerCase());
    const key = KEY_ALIASES.get(parts.at(-1)) ?? parts.at(-1);
    if (!/^[a-z0-9]$|^f([1-9]|1[0-9]|2[0-4])$/.test(key) && !NAMED_KEYS.has(key)) return null;
    const mods = new Set();
    for (const part of parts.slice(0, -1)) {
      const mod = MODIFIERS.get(part);
      if (!mod || mods.has(mod)) return null;
      mods.add(mod);
    }
    return [...["ctrl", "alt", "shift", "super"].filter((mod) => mods.has(mod)), key].join("+");
  }
  // Why `value` may not be the combo of `field`: another action's combo reads the same.
  function takenReason(field, value) {
    const reading = comboReading(value);
    const other = reading && HOTKEYS.find(([name]) => name !== field && comboReading(config.hotkeys?.[name] ?? "") === reading);
    return other ? t("hotkeys.taken", { combo: value, action: t(other[1]) }) : null;
  }
  // A combo refused for a field: what the player typed, kept in the field, and why, shown under
  // it until the field reads as a combo again, or the player leaves the page.
  const hotkeyDrafts = new Map();
  function fillHotkeys() {
    $("#hk-list").replaceChildren(
      ...HOTKEYS.map(([field, key]) => {
        const combo = config.hotkeys?.[field] ?? "";
        const draft = hotkeyDrafts.get(field);
        const input = el("input", {
          class: "mono hk-input",
          value: draft ? draft.value : combo.trim() ? comboLabel(combo) : "",
          placeholder: t("hotkeys.unset"),
          dataset: { field },
        });
        const note = el("p", { class: "error-text hk-error", role: "alert" });
        const refuse = (reason) => {
          if (reason) hotkeyDrafts.set(field, { value: input.value, reason });
          else hotkeyDrafts.delete(field);
          note.textContent = reason ?? "";
          note.hidden = !reason;
          input.classList.toggle("invalid", Boolean(reason));
          if (reason) input.setAttribute("aria-invalid", "true");
          else input.removeAttribute("aria-invalid");
        };
        refuse(draft?.reason);
        input.addEventListener("input", () => {
          if (comboReading(input.value) !== null) refuse(takenReason(field, input.value.trim().toLowerCase()));
        });
        input.addEventListener("change", () => {
          const value = input.value.trim().toLowerCase();
          const taken = takenReason(field, value);
          if (taken) return refuse(taken);
          save((n) => (n.hotkeys[field] = value), { quiet: true })
            .then(() => {
              hotkeyDrafts.delete(field);
              fillHotkeys();
              refreshHotkeyFailures();
            })
            .catch((error) => {
              hotkeyDrafts.set(field, { value: input.value, reason: errorText(error) });
              fillHotkeys();
            });
        });
        input.addEventListener("keydown", (event) => {
          if (event.key === "Enter") input.blur();
        });
        return el("div", { class: "hk-item" }, [
          el("label", { class: "hk-row" }, [el("span", { class: "field-label", text: t(key) }), input]),
          note,
        ]);
      }),
    );
  }
  function refreshHotkeyFailures() {
    invoke("hotkey_status")
      .then((failures) =>
        $("#hk-failures").replaceChildren(...failures.map((text) => el("li", { class: "error-text", text }))),
      )
      .catch(() => {});
  }

  // ---- chat-region editor ----------------------------------------------------------------
  let roiDraft = null;
  function showRoi(roi) {
    roiDraft = roi ? { ...roi } : null;
    const box = $("#roi-box");
    const values = $("#roi-values");
    if (!roi) {
      box.hidden = true;
      values.textContent = "";
      return;
    }
    const pct = (v) => `${(v * 100).toFixed(1)}%`;
    values.textContent = `x ${pct(roi.x)} · y ${pct(roi.y)} · w ${pct(roi.w)} · h ${pct(roi.h)}`;
    box.hidden = $("#roi-img").hidden;
    box.style.left = pct(roi.x);
    box.style.top = pct(roi.y);
    box.style.width = pct(roi.w);
    box.style.height = pct(roi.h);
  }
  $("#roi-snap").addEventListener("click", async () => {
    const button = $("#roi-snap");
    button.disabled = true;
    try {
      const snap = await invoke("snapshot", { game: game() });
      snapshotSize = { width: snap.width, height: snap.height };
      const img = $("#roi-img");
      img.src = `data:image/png;base64,${snap.png_base64}`;
      img.hidden = false;
      $("#roi-placeholder").hidden = true;
      showRoi(gameEntry().roi ?? DEFAULT_ROI[game()]);
    } catch (error) {
      toastCommandError(error);
    } finally {
      button.disabled = false;
    }
  });
  $("#roi-default").addEventListener("click", () => saveGame((entry) => (entry.roi = null)));
  (() => {
    const stage = $("#roi-stage");
    let start = null;
    const point = (event) => {
      const r = $("#roi-img").getBoundingClientRect();
      return {
        x: Math.min(1, Math.max(0, (event.clientX - r.left) / r.width)),
        y: Math.min(1, Math.max(0, (event.clientY - r.top) / r.height)),
      };
    };
    stage.addEventListener("mousedown", (event) => {
      if ($("#roi-img").hidden || event.button !== 0) return;
      event.preventDefault();
      start = point(event);
    });
    window.addEventListener("mousemove", (event) => {
      if (!start) return;
      const p = point(event);
      showRoi({ x: Math.min(start.x, p.x), y: Math.min(start.y, p.y), w: Math.abs(p.x - start.x), h: Math.abs(p.y - start.y) });
    });
    window.addEventListener("mouseup", () => {
      if (!start) return;
      start = null;
      const roi = roiDraft;
      if (!roi || roi.w < 0.01 || roi.h < 0.01) {
        showRoi(gameEntry().roi ?? DEFAULT_ROI[game()]);
        return;
      }
      const round = (v) => Math.round(v * 1000) / 1000;
      saveGame((entry) => (entry.roi = { x: round(roi.x), y: round(roi.y), w: round(roi.w), h: round(roi.h) }));
    });
  })();
  $("#roi-test").addEventListener("click", async () => {
    const button = $("#roi-test");
    button.disabled = true;
    try {
      const roi = gameEntry().roi ?? DEFAULT_ROI[game()];
      const result = await invoke("ocr_test", { game: game(), roi });
      $("#roi-result").hidden = false;
      $("#roi-crop").src = `data:image/png;base64,${result.region_png_base64}`;
      $("#roi-engines").textContent = t("roi.engines", { engines: result.engines.join(", "), ms: result.ocr_ms });
      const rows = result.parsed.length
        ? result.parsed.map((line) =>
            el("li", {}, [line.speaker ? el("strong", { text: `${line.speaker}: ` }) : null, line.text]),
          )
        : result.lines.map((line) => el("li", { text: line }));
      $("#roi-lines").replaceChildren(...(rows.length ? rows : [el("li", { class: "muted", text: t("roi.nothing") })]));
    } catch (error) {
      toastCommandError(error);
    } finally {
      button.disabled = false;
    }
  });

  // ---- advanced --------------------------------------------------------------------------
  let recordingDir = null;
  function refreshRecording() {
    invoke("recording_status")
      .then((r) => {
        recordingDir = r.active ? r.dir : r.last_dir;
        $("#a-rec").hidden = !r.active && !r.last_dir;
        $("#a-rec-state").textContent = r.active
          ? t("advanced.recording_active", { seconds: r.seconds, lines: r.lines, marks: r.marks })
          : t("advanced.recording_last");
        $("#a-rec-dir").textContent = recordingDir ?? "";
      })
      .catch(() => ($("#a-rec").hidden = true));
  }
  function refreshAdvanced() {
    invoke("console_log_status", { game: game() })
      .then((s) => {
        const path = s.supported ? s.found : null;
        $("#a-console").textContent = path ?? t(s.supported ? "advanced.console_missing" : "advanced.console_unsupported");
        // A path reads best in the fixed-width font; a sentence does not.
        $("#a-console").classList.toggle("mono", Boolean(path));
      })
      .catch(() => ($("#a-console").textContent = "—"));
    invoke("app_info")
      .then((info) => ($("#a-info").textContent = `v${info.version} · ${info.data_dir}`))
      .catch(() => {});
  }
  $("#a-rec-open").addEventListener("click", () => {
    if (recordingDir) invoke("open_folder", { path: recordingDir }).catch(toastCommandError);
  });
  $("#a-data").addEventListener("click", () =>
    invoke("app_info")
      .then((info) => invoke("open_folder", { path: info.data_dir }))
      .catch(toastCommandError),
  );
  $("#a-export").addEventListener("click", async () => {
    const button = $("#a-export");
    button.disabled = true;
    try {
      const path = await invoke("export_diagnostics");
      toast(t("advanced.diagnostics_saved", { path }), "ok");
    } catch {
      toast(t("errors.generic"), "error");
    } finally {
      button.disabled = false;
    }
  });

  // ---- account ---------------------------------------------------------------------------
  function showAccountError(error) {
    const text = typeof error === "string" && error === "cancelled" ? "" : errorText(error);
    $("#acc-error").hidden = !text;
    $("#acc-error").textContent = text;
  }

  async function refreshAccount() {
    try {
      accountStatus = await invoke("account_status");
    } catch {
      accountStatus = null;
    }
    offerTranslation();
    if (accountStatus?.cloud === false) await loadProviders();
    refreshHome();
    if (view === "onboarding") fillOnboarding();
    const direct = Boolean(accountStatus && !accountStatus.cloud);
    $("#acc-direct").hidden = !direct;
    if (direct) {
      $("#acc-direct-title").textContent = t(noServer() ? "account.no_server_title" : "account.direct_title");
      $("#acc-direct-text").textContent = t(noServer() ? "account.no_server_text" : "account.direct_text");
    }
    account = null;
    if (accountStatus?.signed_in) {
      try {
        account = await invoke("account_me");
      } catch (error) {
        account = null;
        showAccountError(error);
      }
    }
    methodsError = null;
    if (!account && accountStatus?.cloud !== false) {
      try {
        methods = await invoke("account_methods");
      } catch (error) {
        methods = [];
        methodsError = error;
      }
    }
    renderAccount();
  }
  $("#acc-retry").addEventListener("click", refreshAccount);

  function renderAccount() {
    const signedIn = Boolean(account);
    $("#acc-signed-in").hidden = !signedIn;
    $("#acc-signed-out").hidden = signedIn || accountStatus?.cloud === false;
    if (!signedIn) {
      // Without the server's sign-in methods there is nothing to sign in with: say why and
      // offer to ask again.
      const unavailable = methodsError !== null || !methods.some((m) => m === "email" || BROWSER_LOGINS.includes(m));
      $("#acc-unavailable").hidden = !unavailable;
      $("#acc-unavailable-text").textContent = methodsError !== null ? errorText(methodsError) : t("backend.accounts_unavailable");
      $("#acc-email-box").hidden = !methods.includes("email");
      const browser = BROWSER_LOGINS.filter((m) => methods.includes(m));
      $("#acc-or").hidden = !(methods.includes("email") && browser.length);
      $("#acc-browser").replaceChildren(
        ...browser.map((provider) =>
          el("button", {
            class: `btn btn-login btn-${provider}`,
            text: t("account.continue_with", { provider: LOGIN_NAMES[provider] }),
            onclick: () => loginBrowser(provider, false),
          }),
        ),
      );
      return;
    }
    const name = account.name || account.email || account.user;
    $("#acc-avatar").textContent = String(name).trim().charAt(0).toUpperCase() || "?";
    $("#acc-name").textContent = name;
    $("#acc-id").textContent = t("account.id", { id: account.user });
    const usage = account.usage;
    const limits = account.limits;
    $("#acc-usage").replaceChildren(
      ...(usage && limits
        ? [
            ["incoming", "account.usage_incoming"],
            ["outgoing", "account.usage_outgoing"],
          ].map(([field, key]) => {
            const used = usage[field];
            const limit = limits[field];
            const bar = el("div", { class: "meter" }, [el("div", { class: "meter-fill" })]);
            bar.firstChild.style.width = `${limit ? Math.min(100, (used / limit) * 100) : 0}%`;
            return el("div", { class: "usage-row" }, [
              el("div", { class: "row" }, [el("span", { text: t(key) }), el("span", { class: "mono", text: `${used} / ${limit}` })]),
              bar,
            ]);
          })
        : []),
    );
    $("#acc-logins").textContent = account.logins?.length
      ? t("account.linked", { list: account.logins.map((m) => LOGIN_NAMES[m] ?? m).join(", ") })
      : "";
    $("#acc-cn").hidden = account.region !== "cn";
    $("#acc-cn-consent").checked = Boolean(account.cn_consent);
    $("#acc-link").replaceChildren(
      ...BROWSER_LOGINS.filter((m) => methods.includes(m) && !account.logins?.includes(m)).map((provider) =>
        el("button", {
          class: "btn btn-ghost btn-small",
          text: t("account.link", { provider: LOGIN_NAMES[provider] }),
          onclick: () => loginBrowser(provider, true),
        }),
      ),
    );
  }

  async function loginBrowser(provider, link) {
    showAccountError("");
    $("#acc-waiting").hidden = false;
    try {
      account = await invoke("login_browser", { provider, link });
      renderAccount();
    } catch (error) {
      showAccountError(error);
    } finally {
      $("#acc-waiting").hidden = true;
    }
  }
  $("#acc-cancel").addEventListener("click", () => invoke("login_cancel").catch(() => {}));
  async function sendCode() {
    showAccountError("");
    const email = $("#acc-email").value.trim();
    try {
      await invoke("login_email_start", { email });
      $("#acc-code-box").hidden = false;
      $("#acc-code").focus();
      toast(t("account.code_sent", { email }), "ok");
    } catch (error) {
      showAccountError(error);
    }
  }
  $("#acc-send-code").addEventListener("click", sendCode);
  $("#acc-resend").addEventListener("click", sendCode);
  $("#acc-verify").addEventListener("click", async () => {
    showAccountError("");
    try {
      account = await invoke("login_email_verify", { email: $("#acc-email").value.trim(), code: $("#acc-code").value.trim() });
      $("#acc-code-box").hidden = true;
      $("#acc-code").value = "";
      renderAccount();
    } catch (error) {
      showAccountError(error);
    }
  });
  $("#acc-cn-consent").addEventListener("change", async (e) => {
    try {
      account = await invoke("account_cn_consent", { consent: e.target.checked });
      renderAccount();
    } catch (error) {
      showAccountError(error);
      e.target.checked = !e.target.checked;
    }
  });
  $("#acc-logout").addEventListener("click", () => invoke("logout").then(refreshAccount, showAccountError));
  let deleteArmed = 0;
  $("#acc-delete").addEventListener("click", () => {
    const button = $("#acc-delete");
    if (!deleteArmed) {
      button.textContent = t("account.delete_confirm");
      button.classList.add("armed");
      deleteArmed = setTimeout(() => {
        deleteArmed = 0;
        button.classList.remove("armed");
        button.textContent = t("account.delete");
      }, 5000);
      return;
    }
    clearTimeout(deleteArmed);
    deleteArmed = 0;
    button.classList.remove("armed");
    button.textContent = t("account.delete");
    invoke("account_delete").then(refreshAccount, showAccountError);
  });

  // ---- updates ---------------------------------------------------------------------------
  function renderBanner() {
    const banner = $("#update-banner");
    banner.hidden = !updateInfo;
    if (!updateInfo) return;
    banner.classList.toggle("required", Boolean(updateInfo.required));
    $("#update-title").textContent = t(updateInfo.required ? "update.required" : "update.available", {
      version: updateInfo.version,
    });
    $("#update-later").hidden = Boolean(updateInfo.required);
  }
  // ---- notices: what start-up had to tell (reset settings, a refused autostart) -----------
  // Each comes once from the native side, in every language by its code, and stays until the
  // player closes the bar, in the language the page speaks.
  const notices = [];
  function renderNotices() {
    $("#notice-list").replaceChildren(...notices.map((texts) => el("li", { text: unmark(texts[Q.lang()] ?? texts.en) })));
    $("#notice-banner").hidden = notices.length === 0;
  }
  async function takeNotices() {
    const taken = await invoke("window_notices").catch(() => []);
    if (!taken?.length) return;
    notices.push(...taken);
    renderNotices();
  }
  $("#notice-close").addEventListener("click", () => {
    notices.length = 0;
    renderNotices();
  });

  function setProgress(percent) {
    const box = $("#update-progress");
    box.hidden = false;
    $("#update-now").hidden = true;
    $("#update-later").hidden = true;
    const bar = box.querySelector(".progress-bar");
    const label = box.querySelector(".progress-label");
    box.classList.toggle("pulsing", percent == null);
    bar.style.width = `${percent == null ? 100 : percent}%`;
    label.textContent =
      percent === 100 ? t("update.installing") : percent == null ? t("update.downloading") : `${t("update.downloading")} ${percent}%`;
  }
  $("#update-now").addEventListener("click", () => {
    setProgress(0);
    invoke("update_install").catch(() => {
      $("#update-progress").hidden = true;
      $("#update-now").hidden = false;
      renderBanner();
      toast(t("update.failed"), "error");
    });
  });
  $("#update-later").addEventListener("click", () => ($("#update-banner").hidden = true));
  const openNotes = (event) => {
    event?.preventDefault();
    invoke("update_changelog").catch(() => {});
  };
  $("#update-notes").addEventListener("click", openNotes);
  $("#u-notes").addEventListener("click", openNotes);
  $("#u-check").addEventListener("click", async () => {
    const button = $("#u-check");
    button.disabled = true;
    try {
      const info = await invoke("update_check");
      if (info) {
        updateInfo = info;
        renderBanner();
      } else toast(t("update.latest"), "ok");
    } catch (error) {
      // A build without an update address says so (a marked text); anything else is the
      // server's failure.
      toast(Q.isMarked(error) ? unmark(error) : t("update.check_failed"), "error");
    } finally {
      button.disabled = false;
      refreshUpdates();
    }
  });
  function refreshUpdates() {
    invoke("app_info")
      .then((info) => ($("#u-version").textContent = info.version))
      .catch(() => {});
    $("#u-state").textContent = updateInfo
      ? t("update.available", { version: updateInfo.version })
      : t(BUILD.updates ? "update.none_pending" : "update.not_configured");
  }

  // ---- translation: providers and the player's own keys ----------------------------------
  // Offered where translations go straight to the providers (a build without a server, or a
  // provider override), and in development builds.
  let providers = [];
  let keySlots = [];
  // The services behind the key slots, as their makers write them.
  const KEY_NAMES = {
    anthropic: "Anthropic",
    openai: "OpenAI",
    gemini: "Google Gemini",
    deepseek: "DeepSeek",
    qwen: "Qwen (DashScope)",
    openrouter: "OpenRouter",
    groq: "Groq",
    cerebras: "Cerebras",
    deepl: "DeepL",
    google_cloud: "Google Cloud",
  };
  const keyName = (slot) => KEY_NAMES[slot?.name] ?? slot?.name ?? "";
  const noServer = () => accountStatus?.cloud === false && !accountStatus?.server;
  const translationOffered = () => DEVELOPER || accountStatus?.cloud === false;
  const providerOf = (id) => (id ? providers.find((p) => p.id === id) : undefined);
  // The slot that holds a provider's key: the one that lists the provider's label.
  const slotOf = (provider) => keySlots.find((slot) => slot.providers.includes(provider.label));
  // Whether incoming lines have a provider with its key (or one that needs none), as the
  // native side checks before it starts.
  function translationReady() {
    const { incoming, fallback } = config?.translation ?? {};
    return Boolean(providerOf(incoming)?.has_key || providerOf(fallback)?.has_key);
  }

  function offerTranslation() {
    $('#settings-tabs [data-page="translation"]').hidden = !translationOffered();
    layoutTabs();
    if (view === "settings" && settingsPage === "translation" && !translationOffered()) showPage("general");
  }

  async function loadProviders() {
    const names = JSON.stringify(providers.map((p) => [p.id, p.label]));
    [providers, keySlots] = await Promise.all([
      invoke("get_providers").catch(() => []),
      invoke("key_list").catch(() => []),
    ]);
    // The feed names the providers as the catalogue does.
    if (JSON.stringify(providers.map((p) => [p.id, p.label])) !== names) renderFeed();
  }

  function fillProviders() {
    if (!config) return;
    // The offline stand-in makes up its translations: only development builds offer it.
    const enabled = providers.filter((p) => p.enabled && (DEVELOPER || p.kind !== "mock"));
    const fill = (select, value, none) => {
      select.replaceChildren(
        ...(none ? [el("option", { value: "", text: t("advanced.none") })] : []),
        ...enabled.map((p) =>
          el("option", { value: p.id, text: p.has_key ? p.label : `${p.label} — ${t("translation.needs_key")}` }),
        ),
      );
      if (value && !enabled.some((p) => p.id === value)) select.append(el("option", { value, text: value }));
      select.value = value ?? "";
    };
    fill($("#t-incoming"), config.translation?.incoming);
    fill($("#t-outgoing"), config.translation?.outgoing);
    fill($("#t-fallback"), config.translation?.fallback, true);
    renderTranslationStatus();
  }

  function renderTranslationStatus() {
    const chosen = providerOf(config?.translation?.incoming);
    let text = t("translation.status_choose");
    let ok = false;
    if (chosen?.has_key) {
      text = t("translation.status_ready", { provider: chosen.label });
      ok = true;
    } else if (chosen) {
      text = t("translation.status_key", { provider: chosen.label, key: keyName(slotOf(chosen)) });
    }
    const node = $("#t-status");
    node.textContent = text;
    node.classList.toggle("ok", ok);
  }

  function renderKeys() {
    $("#t-keys").replaceChildren(
      ...keySlots.map((slot) => {
        // A key only in the environment variable is used, but not stored here.
        const fromEnv = !slot.has && providers.some((p) => p.has_key && slot.providers.includes(p.label));
        const state = slot.has
          ? t("translation.key_stored")
          : fromEnv
            ? t("translation.key_env", { env: slot.env ?? "" })
            : t("translation.no_key");
        const input = el("input", {
          type: "password",
          class: "mono",
          autocomplete: "off",
          placeholder: slot.has ? "••••••••" : t("translation.key_placeholder"),
          "aria-label": `${keyName(slot)}: ${t("advanced.keys")}`,
        });
        const save = el("button", { class: "btn btn-ghost btn-small", text: t("common.save"), disabled: true });
        input.addEventListener("input", () => (save.disabled = !input.value.trim()));
        input.addEventListener("keydown", (event) => {
          if (event.key === "Enter" && !save.disabled) save.click();
        });
        save.addEventListener("click", () => storeKey(slot.name, input.value, "advanced.key_saved"));
        // Kept in its place while there is nothing to remove, so the rows' fields line up.
        const remove = el("button", {
          class: `btn btn-ghost btn-small key-remove ${slot.has ? "" : "unset"}`,
          text: "✕",
          title: t("translation.key_remove"),
          "aria-label": t("translation.key_remove"),
          disabled: !slot.has,
          onclick: () => storeKey(slot.name, "", "translation.key_removed"),
        });
        return el("div", { class: "key-row", dataset: { slot: slot.name } }, [
          el("span", { class: `key-dot ${slot.has ? "on" : fromEnv ? "env" : ""}` }),
          el("div", { class: "key-who", title: slot.providers.join(", ") }, [
            el("span", { class: "key-name", text: keyName(slot) }),
            el("span", { class: "key-state", text: state }),
          ]),
          input,
          el("div", { class: "key-actions" }, [save, remove]),
        ]);
      }),
    );
  }

  // A tried line's answer speaks of the keys and providers it was made with.
  const dropTried = () => ($("#t-result").hidden = true);

  async function storeKey(name, key, done) {
    dropTried();
    try {
      await invoke("set_api_key", { name, key });
      toast(t(done), "ok");
    } catch (error) {
      toastError(error);
    }
    await refreshTranslation();
  }

  async function refreshTranslation() {
    await loadProviders();
    fillProviders();
    renderKeys();
    refreshHome();
  }

  $("#t-incoming").addEventListener("change", (e) => {
    dropTried();
    saveQuiet((n) => (n.translation.incoming = e.target.value));
  });
  $("#t-outgoing").addEventListener("change", (e) => {
    dropTried();
    saveQuiet((n) => (n.translation.outgoing = e.target.value));
  });
  $("#t-fallback").addEventListener("change", (e) => {
    dropTried();
    saveQuiet((n) => (n.translation.fallback = e.target.value || null));
  });

  // How a tried translation was made, in one line.
  function routeText(result) {
    const route = result.route ?? {};
    if (route.kind === "phrase") return t("translation.route_phrase");
    if (route.kind === "skipped") return t("translation.route_skipped");
    const who = route.kind === "llm" ? (providerOf(route.provider)?.label ?? route.provider) : "";
    return [who, result.total_ms != null ? `${result.total_ms} ms` : ""].filter(Boolean).join(" · ");
  }
  $("#t-try").addEventListener("submit", async (event) => {
    event.preventDefault();
    const text = $("#t-text").value.trim();
    if (!text) return;
    const button = $("#t-translate");
    const box = $("#t-result");
    button.disabled = true;
    box.hidden = false;
    box.classList.remove("failed");
    $("#t-result-text").textContent = t("feed.translating");
    $("#t-result-meta").textContent = "";
    try {
      const result = await invoke("translate_text", { args: { text, target: config.user_lang, direction: "incoming" } });
      $("#t-result-text").textContent = result.text;
      $("#t-result-meta").textContent = routeText(result);
    } catch (error) {
      // The service's own answer says what is wrong with a key or a model.
      box.classList.add("failed");
      $("#t-result-text").textContent = unmark(error);
    } finally {
      button.disabled = false;
      // The answer lands below the key list, under the fold of a short window.
      box.scrollIntoView({ block: "nearest" });
    }
  });

  // ---- developer page --------------------------------------------------------------------
  function refreshDeveloper() {
    invoke("get_metrics")
      .then((m) => {
        const stat = (s) => (s.count ? `p50 ${s.p50} · p95 ${s.p95} ms` : "—");
        $("#d-metrics").textContent = [
          `lines ${m.lines} · llm ${m.llm} · phrase ${m.phrase} · cache ${m.cache} · errors ${m.errors}`,
          `first token ${stat(m.first_token)} · total ${stat(m.total)} · ocr ${stat(m.ocr)}`,
          `$${Number(m.cost_usd).toFixed(4)}`,
        ].join("\n");
      })
      .catch(() => {});
  }
  $("#d-direct").addEventListener("change", (e) => saveQuiet((n) => (n.translation.direct = e.target.checked)));
  $("#d-engine").addEventListener("change", (e) => saveQuiet((n) => (n.ocr.engine = e.target.value)));
  $("#d-demo").addEventListener("click", () => invoke("push_demo").catch(toastError));

  // ---- title bar, tabs -------------------------------------------------------------------
  // Every settings tab stays in view: the strip takes as few rows as its labels need at the
  // window's width, and the rows are made as even as they can be (the breaks of the narrowest
  // width that still needs no more rows), each row then spread across the strip. Runs again
  // whenever the labels, the tabs offered or the width change; nothing while the strip is hidden.
  function layoutTabs() {
    const bar = $("#settings-tabs");
    for (const old of bar.querySelectorAll(".tab-break")) old.remove();
    const tabs = $$("#settings-tabs button").filter((tab) => !tab.hidden);
    if (!tabs.length || !bar.clientWidth) return;
    const style = getComputedStyle(bar);
    const room = bar.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const gap = parseFloat(style.columnGap) || 0;
    bar.classList.add("measuring");
    const widths = tabs.map((tab) => tab.getBoundingClientRect().width);
    bar.classList.remove("measuring");
    // Where the rows start when they are filled one by one up to `limit` pixels.
    const starts = (limit) => {
      const out = [0];
      let used = widths[0];
      for (let i = 1; i < widths.length; i += 1) {
        if (used + gap + widths[i] > limit + 0.5) {
          out.push(i);
          used = widths[i];
        } else used += gap + widths[i];
      }
      return out;
    };
    const rows = starts(room).length;
    let low = Math.max(...widths);
    let high = Math.max(room, low);
    while (high - low > 1) {
      const middle = (low + high) / 2;
      if (starts(middle).length <= rows) high = middle;
      else low = middle;
    }
    for (const start of starts(high).slice(1)) tabs[start].before(el("span", { class: "tab-break", "aria-hidden": "true" }));
  }

  $("#tb-min").addEventListener("click", () => quillmar.window.minimize());
  $("#tb-close").addEventListener("click", () => quillmar.window.close());
  $("#tb-settings").addEventListener("click", () => show("settings"));
  $("#tb-home").addEventListener("click", () => show("home"));
  for (const tab of $$("#settings-tabs button")) tab.addEventListener("click", () => showPage(tab.dataset.page));
  $('#settings-tabs [data-page="developer"]').hidden = !DEVELOPER;
  // What this build or platform cannot do is not offered: the changelog without a web site,
  // keeping the overlay out of screen captures where the window system has no such call.
  for (const link of $$("#update-notes, #u-notes")) link.hidden = !BUILD.changelog;
  $("#o-capture").closest(".switch-row").hidden = !BUILD.capture_exclusion;
  window.addEventListener("resize", () => {
    layoutTabs();
    placeToasts();
  });
  document.fonts?.ready.then(layoutTabs);
  Q.wireDrag();

  // ---- events ----------------------------------------------------------------------------
  quillmar.listen("quillmar:event", (event) => {
    switch (event?.type) {
      case "line":
      case "delta":
      case "translated":
      case "failed":
      case "outgoing":
        return onFeedEvent(event);
      case "status":
        status = event.status;
        return refreshHome();
      case "toast":
        if (event.level === "composer_open") return;
        return toast(unmark(event.message), event.level === "error" ? "error" : event.level === "ok" ? "ok" : "info");
      case "config_changed":
        return invoke("get_config")
          .then(async (value) => {
            const langChanged = Q.uiLangOf(value) !== Q.uiLangOf(config);
            config = value;
            if (langChanged) await setLang(Q.uiLangOf(value));
            refreshAll();
            if (view === "home" || view === "settings") refreshAccount();
          })
          .catch(() => {});
      case "account_changed":
        return refreshAccount();
      case "update":
        updateInfo = { version: event.version, required: event.required };
        return renderBanner();
      case "update_progress":
        return setProgress(event.percent);
      case "open_settings":
        return show("settings");
      case "stream_status":
        return showStreamStatus(event.status);
      case "window_notices":
        return takeNotices();
    }
  });

  // ---- start -----------------------------------------------------------------------------
  async function start() {
    try {
      config = await invoke("get_config");
    } catch (error) {
      await setLang(systemLang());
      show("home");
      toastError(error);
      return;
    }
    inputChannel = config.reply?.default_channel === "all" ? "all" : "team";
    if (!consentGiven(config)) {
      await setLang(config.ui_lang ?? systemLang());
      fillWelcome();
      show("welcome");
    } else {
      await setLang(Q.uiLangOf(config));
      show("home");
    }
    const [feedItems, pipeline, pending, installed] = await Promise.all([
      invoke("get_feed").catch(() => []),
      invoke("pipeline_status").catch(() => null),
      invoke("update_status").catch(() => null),
      invoke("update_installed").catch(() => null),
      loadProviders(),
    ]);
    status = pipeline;
    takeFeed(feedItems);
    // An update announced while these answers were on their way stays shown: the answer
    // may have been read before the check that announced it.
    updateInfo = pending ?? updateInfo;
    refreshAll();
    if (installed) toast(t("update.done", { version: installed }), "ok");
    refreshAccount();
    takeNotices();
  }
  start();
})();
