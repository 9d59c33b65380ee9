// The four pages in headless Chromium against the fake bridge: the player's roads through
// them, what they send to the native side, chat text kept as text, and every page in all 17
// UI languages without a raw text key. Screenshots land in build/test-artifacts/web/.
import assert from "node:assert/strict";
import { after, describe, test } from "node:test";

import {
  COMMANDS,
  EVENTS,
  LANGS,
  LOCALES,
  RAW_KEY,
  calls,
  close,
  consented,
  cutTexts,
  drawn,
  openPage,
  push,
  pushEvents,
  readableTexts,
  shot,
  waitForCall,
} from "./harness.mjs";

after(close);

const MARK = "\u2063";
const text = (page, selector) => page.locator(selector).first().innerText();
const visible = (page, selector) => page.locator(selector).first().isVisible();

async function noProblems(opened) {
  await drawn(opened.page);
  await opened.page.waitForTimeout(50);
  assert.deepEqual(opened.problems, [], "script errors or blocked content on the page");
}

// Records, at every change of the page and every frame, each card of the window's shape (the
// last `command` call) that no shown, fully opaque card of the page (`selector`) covers:
// without a compositing manager it would show black. Read them from window.__shapeFaults.
function watchShape(page, command, selector) {
  return page.evaluate(
    ([command, selector]) => {
      window.__shapeFaults = [];
      const held = () => window.__fake.calls.filter((c) => c.cmd === command).at(-1)?.args.cards ?? [];
      const check = (when) => {
        const painted = [...document.querySelectorAll(selector)]
          .filter((n) => !n.hidden && getComputedStyle(n).opacity === "1")
          .map((n) => n.getBoundingClientRect());
        for (const c of held()) {
          const inside = painted.some(
            (r) => c.x >= r.left - 0.5 && c.y >= r.top - 0.5 && c.x + c.width <= r.right + 0.5 && c.y + c.height <= r.bottom + 0.5,
          );
          if (!inside) window.__shapeFaults.push(`${when}: ${JSON.stringify(c)}`);
        }
      };
      new MutationObserver(() => check("change")).observe(document.body, {
        subtree: true,
        childList: true,
        attributes: true,
        characterData: true,
      });
      const frame = () => {
        check("frame");
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    },
    [command, selector],
  );
}

// Where the shown settings tabs are: those not wholly inside the strip (or cut), whether
// the strip scrolls or leaves the window, and how many tabs each row holds.
function settingsTabs(page) {
  return page.evaluate(() => {
    const bar = document.querySelector("#settings-tabs");
    const box = bar.getBoundingClientRect();
    const shown = [...bar.querySelectorAll("button")].filter((b) => !b.hidden);
    const rows = new Map();
    for (const top of shown.map((b) => Math.round(b.getBoundingClientRect().top))) rows.set(top, (rows.get(top) ?? 0) + 1);
    return {
      outside: shown
        .filter((b) => {
          const r = b.getBoundingClientRect();
          return r.left < box.left || r.right > box.right || r.top < box.top || r.bottom > box.bottom || b.scrollWidth > b.clientWidth;
        })
        .map((b) => b.textContent),
      scrolls: bar.scrollWidth > bar.clientWidth || bar.scrollHeight > bar.clientHeight,
      inWindow: box.right <= innerWidth && box.bottom < innerHeight / 2,
      counts: [...rows.values()],
    };
  });
}

describe("main page", () => {
  test("welcome and onboarding lead to home, storing the language and the consent", async () => {
    const opened = await openPage("index.html", { locale: "de-DE" });
    const { page } = opened;
    await page.locator("#view-welcome").waitFor();
    // The system language is offered first; the texts follow the choice at once.
    assert.equal(await page.locator("#welcome-lang").inputValue(), "de");
    assert.equal(await text(page, "#welcome-go"), LOCALES.de["welcome.continue"]);
    assert.equal(await page.locator("#welcome-go").isDisabled(), true);
    await page.locator("#welcome-lang").selectOption("ru");
    await page.waitForFunction(() => document.documentElement.lang === "ru");
    await page.locator("#welcome-consent").check();
    await shot(page, "main-welcome-ru");
    await page.locator("#welcome-go").click();

    const save = await waitForCall(page, "save_config");
    const stored = save.args.config;
    assert.equal(stored.ui_lang, "ru");
    assert.equal(stored.user_lang, "ru");
    assert.equal(stored.consent.version, 3);
    assert.ok(!Number.isNaN(Date.parse(stored.consent.accepted_at)));
    assert.match(stored.consent.accepted_at, /Z$/);
    // The rest of the settings go back whole and unchanged.
    const { ui_lang, user_lang, consent, ...rest } = stored;
    const { ui_lang: _u, user_lang: _l, consent: _c, ...goldenRest } = COMMANDS.get_config;
    assert.deepEqual(rest, goldenRest);

    await page.locator("#view-onboarding").waitFor();
    assert.match(await text(page, "#onboarding-reply"), /Ctrl\+Alt\+C/);
    await page.locator("#onboarding-go").click();
    await page.locator("#view-home").waitFor();
    assert.equal(await text(page, "#start-btn"), LOCALES.ru["home.start"]);
    await noProblems(opened);
    await opened.context.close();
  });

  test("a consent below version 2 counts as not given", async () => {
    const opened = await openPage("index.html", { config: consented({ consent: { version: 1, accepted_at: "x" } }) });
    await opened.page.locator("#view-welcome").waitFor();
    await opened.context.close();
  });

  test("start picks the game of the first game window, then lines and deltas stream into the feed", async () => {
    const opened = await openPage("index.html", { config: consented({ game: "cs2" }) });
    const { page } = opened;
    await page.locator("#view-home").waitFor();
    await page.locator("#start-btn").click();
    const start = await waitForCall(page, "start_pipeline");
    assert.deepEqual(start.args, { game: "dota2" });
    const order = (await calls(page)).map((c) => c.cmd);
    assert.ok(order.indexOf("list_windows") < order.indexOf("start_pipeline"));
    await pushEvents(page, "status_running");
    await page.locator("#run-pill").waitFor();
    assert.equal(await text(page, "#start-btn"), LOCALES.en["home.stop"]);

    await pushEvents(page, "line_ru");
    await page.locator('.feed-item[data-id="41"]').waitFor();
    assert.equal(await text(page, '[data-id="41"] .feed-original'), "мид не ходи, там трое");
    assert.equal(await text(page, '[data-id="41"] .feed-translation'), LOCALES.en["feed.translating"]);
    await pushEvents(page, "delta_ru_1");
    await page.waitForFunction(() => document.querySelector('[data-id="41"] .feed-translation').textContent === "Don't go mid,");
    await pushEvents(page, "delta_ru_2", "translated_ru");
    await page.waitForFunction(
      () => document.querySelector('[data-id="41"] .feed-translation').textContent === "Don't go mid, there are three of them",
    );
    assert.match(await text(page, '[data-id="41"] .feed-route'), /Luna Fast · 640 ms/);
    // The speaker's colour is shown.
    assert.equal(
      await page.locator('[data-id="41"] .speaker').evaluate((n) => getComputedStyle(n).color),
      "rgb(255, 120, 40)",
    );
    await pushEvents(page, "line_es", "delta_es", "translated_es", "line_pt", "delta_pt", "line_self", "outgoing_sent");
    await page.locator(".feed-item.outgoing").waitFor();
    await page.waitForTimeout(250);
    await shot(page, "main-home-feed-en");

    // Stop goes back to idle.
    await page.locator("#start-btn").click();
    await waitForCall(page, "stop_pipeline");
    await pushEvents(page, "status_idle");
    await page.locator("#run-pill").waitFor({ state: "hidden" });
    await noProblems(opened);
    await opened.context.close();
  });

  test("chat text from other players is shown as text, never as markup", async () => {
    const opened = await openPage("index.html", { config: consented() });
    const { page } = opened;
    await page.locator("#view-home").waitFor();
    await pushEvents(page, "line_xss", "delta_xss");
    await page.waitForFunction(() => document.querySelector('[data-id="46"] .feed-translation')?.textContent.includes("<script>"));
    assert.equal(await text(page, '[data-id="46"] .feed-original'), EVENTS.line_xss.item.text);
    assert.equal(await text(page, '[data-id="46"] .speaker'), "<b>Mallory</b>");
    assert.equal(await text(page, '[data-id="46"] .feed-translation'), EVENTS.delta_xss.text);
    assert.equal(await page.locator("#feed img, #feed script, #feed b").count(), 0);
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await noProblems(opened);
    await opened.context.close();
  });

  test("a reply from the input bar is sent with its channel and reported", async () => {
    const opened = await openPage("index.html", { config: consented({ reply: { auto_enter: false, default_channel: "all" } }) });
    const { page } = opened;
    await page.locator("#view-home").waitFor();
    // The bar starts in the default channel; a click switches it.
    assert.equal(await text(page, "#input-channel"), LOCALES.en["common.all"]);
    await page.locator("#input-channel").click();
    assert.equal(await text(page, "#input-channel"), LOCALES.en["common.team"]);
    await page.locator("#input-text").fill("wait for me");
    await page.locator("#input-text").press("Enter");
    const send = await waitForCall(page, "main_send");
    assert.deepEqual(send.args, { text: "wait for me", translated: null, target: null, channel: "team" });
    await page.locator(".toast-ok").waitFor();
    assert.equal(await text(page, ".toast-ok"), "Sent: подождите меня");
    assert.equal(await page.locator("#input-text").inputValue(), "");
    await opened.context.close();

    // Left on the clipboard: the native side's notice tells it, the page adds no second toast.
    const copied = await openPage("index.html", { config: consented(), answers: { main_send: { ...COMMANDS.main_send, pasted: false } } });
    await copied.page.locator("#view-home").waitFor();
    await copied.page.locator("#input-text").fill("wait for me");
    await copied.page.locator("#input-text").press("Enter");
    await waitForCall(copied.page, "main_send");
    await copied.page.waitForFunction(() => document.querySelector("#input-text").value === "");
    await copied.page.waitForTimeout(100);
    assert.equal(await copied.page.locator(".toast").count(), 0);
    await copied.context.close();
  });

  test("Ctrl+A selects a text field's text and, outside one, nothing of the page", async () => {
    const opened = await openPage("index.html", { config: consented() });
    const { page } = opened;
    await page.locator("#view-home").waitFor();
    // A chat line in the feed, whose text can be selected by hand.
    await pushEvents(page, "line_ru");
    await page.locator('.feed-item[data-id="41"]').waitFor();
    const selected = () => page.evaluate(() => String(window.getSelection()));
    const selectAll = (key, code) =>
      page.evaluate(([k, c]) => {
        const event = new KeyboardEvent("keydown", { key: k, code: c, ctrlKey: true, bubbles: true, cancelable: true });
        document.activeElement.dispatchEvent(event);
        return event.defaultPrevented;
      }, [key, code]);

    // Outside a field: on the page and on a focused button.
    await page.locator('.feed-item[data-id="41"]').click();
    for (const key of ["Control+a", "Control+Shift+a", "Meta+a"]) {
      await page.keyboard.press(key);
      assert.equal(await selected(), "", `${key} on the page`);
    }
    await page.locator("#input-channel").focus();
    await page.keyboard.press("Control+a");
    assert.equal(await selected(), "");
    // The A key on a Russian layout gives "ф": the key's place counts, not its letter.
    assert.equal(await selectAll("ф", "KeyA"), true, "Ctrl and the A key on a Russian layout");

    // In a field, all of the field's text.
    await page.locator("#input-text").fill("wait for me");
    await page.locator("#input-text").press("Home");
    await page.locator("#input-text").press("Control+a");
    assert.equal(
      await page.locator("#input-text").evaluate((input) => input.value.slice(input.selectionStart, input.selectionEnd)),
      "wait for me",
    );
    assert.equal(await selectAll("ф", "KeyA"), false);
    await noProblems(opened);
    await opened.context.close();
  });

  test("a marked error shows its text in the UI language without the mark; others the generic text", async () => {
    const marked = MARK + LOCALES.de["backend.not_sent"];
    const opened = await openPage("index.html", {
      config: consented({ ui_lang: "de", user_lang: "de" }),
      rejects: { main_send: marked, clear_feed: "io error: disk full" },
    });
    const { page } = opened;
    await page.locator("#view-home").waitFor();
    await page.locator("#input-text").fill("hallo");
    await page.locator("#input-send").click();
    await page.locator(".toast-error").waitFor();
    assert.equal(await text(page, ".toast-error"), LOCALES.de["backend.not_sent"]);
    assert.ok(!(await text(page, ".toast-error")).includes(MARK));
    await page.locator("#feed-clear").click();
    await page.locator(`.toast-error:text("${LOCALES.de["errors.generic"]}")`).waitFor();
    const all = await page.locator(".toast").allInnerTexts();
    assert.ok(!all.some((t) => t.includes("disk full")), "an unmarked native text reached the player");
    // A failed line shows its marked reason.
    await pushEvents(page, "line_fail", "failed_marked");
    await page.locator('[data-id="47"] .feed-error').waitFor();
    assert.equal(await text(page, '[data-id="47"] .feed-error'), EVENTS.failed_marked.error.slice(1));
    // A line given up untranslated (an empty reason) keeps its original and waits no more.
    await pushEvents(page, "line_ru");
    await page.locator('[data-id="41"] .feed-translation.streaming').waitFor();
    await push(page, { type: "failed", id: 41, error: "" });
    await page.locator('[data-id="41"] .feed-translation:not(.streaming)').waitFor({ state: "attached" });
    assert.equal(await text(page, '[data-id="41"] .feed-translation'), "");
    assert.equal(await page.locator('[data-id="41"] .feed-error').count(), 0);
    assert.equal(await text(page, '[data-id="41"] .feed-original'), EVENTS.line_ru.item.text);
    await opened.context.close();
  });

  test("settings changes send the whole settings and take the stored answer", async () => {
    // Built where the overlay can be kept out of screen captures (its switch is offered).
    const opened = await openPage("index.html", { config: consented(), build: { capture_exclusion: true } });
    const { page } = opened;
    await page.locator("#view-home").waitFor();
    await page.locator("#tb-settings").click();
    await page.locator("#view-settings").waitFor();
    await shot(page, "main-settings-general-en");

    // General: an empty name is stored as null in a per-game entry built from the unset fields.
    await page.locator("#g-my-name").fill("Vovan");
    await page.locator("#g-my-name").press("Tab");
    let save = await waitForCall(page, "save_config");
    assert.deepEqual(save.args.config.games.dota2, {
      roi: null,
      source: "auto",
      console_log: null,
      my_name: "Vovan",
      auto_send: null,
    });
    // auto_send shows the game's default (on for Dota 2) while unset.
    assert.equal(await page.locator("#g-auto-send").isChecked(), true);

    // Overlay: visibility to capture is the inverse of exclude_from_capture.
    await page.locator('#settings-tabs [data-page="overlay"]').click();
    await page.locator("#o-capture").uncheck();
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === "save_config").length >= 2);
    save = (await calls(page, "save_config")).at(-1);
    assert.equal(save.args.config.overlay.exclude_from_capture, true);
    assert.equal(save.args.config.games.dota2.my_name, "Vovan", "the earlier change was kept");
    // Sliders: the font size range is 12 to 36; opacity steps of 0.05.
    assert.equal(await page.locator("#o-font").getAttribute("min"), "12");
    assert.equal(await page.locator("#o-font").getAttribute("max"), "36");
    await page.locator("#o-opacity").fill("0.6");
    await page.locator("#o-opacity").dispatchEvent("change");
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === "save_config").length >= 3);
    save = (await calls(page, "save_config")).at(-1);
    assert.equal(save.args.config.overlay.opacity, 0.6);
    assert.equal(await text(page, "#o-fade-out"), "20 s");
    await shot(page, "main-settings-overlay-en");

    // Hotkeys: what is typed is lowered; an empty field is unset; combos show capitalized.
    await page.locator('#settings-tabs [data-page="hotkeys"]').click();
    const composer = page.locator('.hk-input[data-field="composer"]');
    assert.equal(await composer.inputValue(), "Ctrl+Alt+C");
    await composer.fill("Ctrl+Shift+R");
    await composer.press("Enter");
    await page.waitForFunction(() => window.__fake.answers.get_config.hotkeys.composer === "ctrl+shift+r");
    const mark = page.locator('.hk-input[data-field="mark"]');
    await mark.fill("");
    await mark.press("Enter");
    await page.waitForFunction(() => window.__fake.answers.get_config.hotkeys.mark === "");
    assert.equal(await mark.getAttribute("placeholder"), LOCALES.en["hotkeys.unset"]);
    await waitForCall(page, "hotkey_status");

    // Stream: the player's own language is stored as null.
    await page.locator('#settings-tabs [data-page="stream"]').click();
    await page.waitForFunction(() => document.querySelector("#s-url").value === "http://127.0.0.1:17890/overlay");
    await page.locator("#s-lang").selectOption("ja");
    await page.waitForFunction(() => window.__fake.answers.get_config.stream.lang === "ja");
    await page.locator("#s-lang").selectOption("");
    await page.waitForFunction(() => window.__fake.answers.get_config.stream.lang === null);

    // The developer page is not offered outside development builds.
    assert.equal(await visible(page, '#settings-tabs [data-page="developer"]'), false);
    await noProblems(opened);
    await opened.context.close();
  });

  test("the home card names the game read, and the empty feed what it waits for", async () => {
    const opened = await openPage("index.html", { config: consented({ game: "cs2" }) });
    const { page } = opened;
    await page.locator("#view-home").waitFor();
    assert.equal(await text(page, "#game-name"), "Counter-Strike 2");
    assert.equal(await text(page, "#game-badge"), "CS2");
    assert.equal(await text(page, "#feed-empty"), LOCALES.en["feed.empty"]);
    // The status names the game being read, whatever the settings hold.
    await pushEvents(page, "status_running");
    await page.waitForFunction(() => document.querySelector("#game-name").textContent === "Dota 2");
    assert.equal(await text(page, "#game-badge"), "D2");
    assert.equal(await text(page, "#feed-empty"), LOCALES.en["feed.empty_running"]);
    await noProblems(opened);
    await opened.context.close();
  });

  test("the home card says whether the game's console log is followed, awaited, unreadable or was not found", async () => {
    const fill = (template, values) => Object.entries(values).reduce((t, [k, v]) => t.replaceAll(`{${k}}`, v), template);
    for (const lang of LANGS) {
      const opened = await openPage("index.html", { config: consented({ ui_lang: lang }) });
      const { page } = opened;
      await page.locator("#view-home").waitFor();
      const running = EVENTS.status_running.status;
      const cases = [
        // Only the log is read: nothing waits for a window.
        [{ sources: "log", window_found: false, window_title: null, message: fill(LOCALES[lang]["home.log_following"], { game: "Dota 2", file: "console.log" }) }, "log"],
        // The log is followed while the screen reader waits for the window.
        [{ window_found: false, window_title: null, message: fill(LOCALES[lang]["home.log_following_waiting"], { game: "Dota 2" }) }, "log-waiting"],
        // No log where one was wanted: the screen is read instead.
        [{ sources: "ocr", log_path: null, window_found: false, window_title: null, message: fill(LOCALES[lang]["home.log_not_found_waiting"], { game: "Dota 2" }) }, "log-missing"],
        // The game's folder is there, its log not yet: the screen is read until it comes.
        [{ window_found: false, window_title: null, message: fill(LOCALES[lang]["home.log_awaited_waiting"], { game: "Dota 2" }) }, "log-awaited"],
        // The log is there and cannot be read, alone or beside the screen reader.
        [{ sources: "log", window_found: false, window_title: null, message: fill(LOCALES[lang]["home.log_unreadable"], { game: "Counter-Strike 2", file: "console.log", error: "Permission denied" }) }, "log-unreadable"],
        [{ window_found: false, window_title: null, message: fill(LOCALES[lang]["home.log_unreadable_waiting"], { game: "Counter-Strike 2", error: "Permission denied" }) }, "log-unreadable-waiting"],
      ];
      for (const [change, name] of cases) {
        await push(page, { type: "status", status: { ...running, ...change } });
        await page.waitForFunction((m) => document.querySelector("#status-line").textContent === m, change.message);
        assert.equal(await visible(page, "#run-pill"), true);
        // The whole line is read: the home card's status is clamped to three lines.
        const clamped = await page.evaluate(() => {
          const line = document.querySelector("#status-line");
          return line.scrollHeight > line.clientHeight + 1;
        });
        assert.equal(clamped, false, `${lang} ${name}: the status line is cut`);
        if (["en", "ru", "zh"].includes(lang)) await shot(page, `main-home-${name}-${lang}`);
      }
      await noProblems(opened);
      await opened.context.close();
    }
  });

  test("what start-up had to tell shows once on the first screen and stays until closed", async () => {
    const resetIn = (lang) =>
      LOCALES[lang]["notice.config_reset"]
        .replace("{file}", "config.json.bad")
        .replace("{folder}", "/home/player/.local/share/com.quillmarai.desktop");
    const reset = resetIn("ru");
    // A reset leaves no language chosen and no consent: the welcome screen in the desktop's.
    const opened = await openPage("index.html", {
      locale: "ru-RU",
      answers: { window_notices: [Object.fromEntries(LANGS.map((lang) => [lang, resetIn(lang)]))] },
    });
    const { page } = opened;
    await page.locator("#view-welcome").waitFor();
    await page.locator("#notice-banner").waitFor();
    assert.deepEqual(await page.locator("#notice-list li").allInnerTexts(), [reset]);
    await shot(page, "main-notice-config-reset-ru");
    // A refused autostart after the page has loaded joins it.
    const refusedIn = (lang) => LOCALES[lang]["notice.autostart_refused"].replace("{why}", LOCALES[lang]["backend.consent_needed"]);
    const refused = refusedIn("ru");
    await page.evaluate((t) => (window.__fake.answers.window_notices = [t]), Object.fromEntries(LANGS.map((lang) => [lang, refusedIn(lang)])));
    await pushEvents(page, "window_notices");
    await page.waitForFunction(() => document.querySelectorAll("#notice-list li").length === 2);
    assert.deepEqual(await page.locator("#notice-list li").allInnerTexts(), [reset, refused]);
    assert.deepEqual(await cutTexts(page), []);
    await page.locator("#notice-close").click();
    assert.equal(await visible(page, "#notice-banner"), false);
    // Taken once: another event brings nothing back.
    await pushEvents(page, "window_notices");
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === "window_notices").length === 3);
    assert.equal(await visible(page, "#notice-banner"), false);
    assert.equal((await calls(page, "window_notices")).length, 3);
    await noProblems(opened);
    await opened.context.close();
  });

  test("the snapshot, the OCR test and opening a folder show the command's own error text", async () => {
    const notFound = MARK + LOCALES.en["backend.window_not_found"].replace("{game}", "Dota 2");
    const opened = await openPage("index.html", {
      config: consented(),
      rejects: {
        open_folder: "No such file or directory (os error 2)",
        snapshot: "no frame within 3000 ms",
        ocr_test: notFound,
      },
    });
    const { page } = opened;
    await page.locator("#tb-settings").click();
    await page.locator('#settings-tabs [data-page="advanced"]').click();
    await page.locator("#a-data").click();
    await page.locator('.toast-error:text("No such file or directory (os error 2)")').waitFor();
    await page.locator('#settings-tabs [data-page="region"]').click();
    await page.locator("#roi-snap").click();
    await page.locator('.toast-error:text("no frame within 3000 ms")').waitFor();
    await page.locator("#roi-test").click();
    await page.locator(`.toast-error:text("${notFound.slice(1)}")`).waitFor();
    const all = await page.locator(".toast").allInnerTexts();
    assert.ok(!all.includes(LOCALES.en["errors.generic"]), "a command's own text became the generic one");
    await noProblems(opened);
    await opened.context.close();
  });

  test("a hotkey that does not parse is refused in its field with the reason, which goes once the field reads again", async () => {
    const reason = MARK + LOCALES.en["backend.hotkey_invalid"].replace("{combo}", "banana");
    const opened = await openPage("index.html", { config: consented(), rejects: { save_config: reason } });
    const { page } = opened;
    await page.locator("#tb-settings").click();
    await page.locator('#settings-tabs [data-page="hotkeys"]').click();
    const composer = page.locator('.hk-input[data-field="composer"]');
    await composer.fill("Banana");
    await composer.press("Enter");
    await page.locator(".hk-error:visible").waitFor();
    assert.equal(await text(page, ".hk-error:visible"), "banana (invalid format)");
    // The field keeps what was typed, marked; nothing else tells it twice.
    assert.equal(await composer.inputValue(), "Banana");
    assert.equal(await composer.getAttribute("aria-invalid"), "true");
    assert.equal(await page.locator(".toast").count(), 0);
    await shot(page, "main-settings-hotkey-refused-en");
    // Half a combo keeps the note; one that reads takes it away before it is saved.
    await composer.fill("ctrl+alt+");
    assert.equal(await page.locator(".hk-error:visible").count(), 1);
    await page.evaluate(() => delete window.__fake.rejects.save_config);
    await composer.fill("Ctrl+Alt+B");
    assert.equal(await page.locator(".hk-error:visible").count(), 0);
    assert.equal(await composer.getAttribute("aria-invalid"), null);
    await composer.press("Enter");
    await page.waitForFunction(() => window.__fake.answers.get_config.hotkeys.composer === "ctrl+alt+b");
    assert.equal(await page.locator(".hk-error:visible").count(), 0);
    await noProblems(opened);
    await opened.context.close();
  });

  test("a combo another action has is refused in its field, naming that action in the player's language", async () => {
    const opened = await openPage("index.html", { config: consented({ ui_lang: "ru", user_lang: "ru" }) });
    const { page } = opened;
    await page.locator("#tb-settings").click();
    await page.locator('#settings-tabs [data-page="hotkeys"]').click();
    const composer = page.locator('.hk-input[data-field="composer"]');
    const refused = (combo, action) =>
      LOCALES.ru["hotkeys.taken"].replace("{action}", LOCALES.ru[`hotkeys.${action}`]).replace("{combo}", combo);
    // The stored combos are ctrl+alt+o (the overlay toggle) and ctrl+alt+e (edit mode): any
    // spelling of them is the same combo.
    const cases = [
      ["Ctrl+Alt+O", "toggle_overlay"],
      ["alt+ctrl+o", "toggle_overlay"],
      [" Control + ALT + o ", "toggle_overlay"],
      ["ctrl+alt+e", "overlay_edit"],
      ["ctrl+alt+return", "translate_chatbox"],
    ];
    for (const [typed, action] of cases) {
      await composer.fill(typed);
      // Said as it is typed, and again when it is entered, with nothing saved.
      assert.equal(await text(page, ".hk-error:visible"), refused(typed.trim().toLowerCase(), action), typed);
      await composer.press("Enter");
      assert.equal(await text(page, ".hk-error:visible"), refused(typed.trim().toLowerCase(), action), typed);
      assert.equal(await composer.getAttribute("aria-invalid"), "true");
    }
    await shot(page, "main-settings-hotkey-taken-ru");
    assert.deepEqual(await calls(page, "save_config"), []);
    // Its own combo, or one no other action has, is saved.
    await composer.fill("ctrl+alt+c");
    assert.equal(await page.locator(".hk-error:visible").count(), 0);
    await composer.fill("ctrl+alt+k");
    await composer.press("Enter");
    await page.waitForFunction(() => window.__fake.answers.get_config.hotkeys.composer === "ctrl+alt+k");
    // Leaving the page forgets a refused combo: the field shows what is stored.
    await page.locator('.hk-input[data-field="mark"]').fill("ctrl+alt+k");
    await page.locator('#settings-tabs [data-page="general"]').click();
    await page.locator('#settings-tabs [data-page="hotkeys"]').click();
    assert.equal(await page.locator('.hk-input[data-field="mark"]').inputValue(), "Ctrl+Alt+M");
    assert.equal(await page.locator(".hk-error:visible").count(), 0);
    await noProblems(opened);
    await opened.context.close();
  });

  test("the settings tabs stay in view from the smallest window to a wide one, and after a language change", async () => {
    const opened = await openPage("index.html", { config: consented({ ui_lang: "ru", user_lang: "ru" }), developer: true });
    const { page } = opened;
    await page.locator("#tb-settings").click();
    await page.locator('#settings-tabs [data-page="general"]').waitFor();
    const at = async (width, want) => {
      await page.setViewportSize({ width, height: 760 });
      await page.waitForFunction(
        (w) => document.querySelector("#settings-tabs").getBoundingClientRect().width === w,
        width,
      );
      // The strip lays its tabs out again on the frame after a resize: a busy machine may
      // still show the last width's rows for a while.
      let tabs = await settingsTabs(page);
      for (const until = Date.now() + 20000; !want(tabs.counts) && Date.now() < until; ) {
        await page.waitForTimeout(50);
        tabs = await settingsTabs(page);
      }
      assert.deepEqual([tabs.outside, tabs.scrolls], [[], false], `${width} px`);
      assert.ok(want(tabs.counts), `${width} px: rows ${tabs.counts}`);
    };
    await at(360, (r) => r.length <= 4 && Math.max(...r) - Math.min(...r) <= 1);
    await at(1400, (r) => r.length === 1);
    await at(430, (r) => r.length === 3);
    await shot(page, "main-settings-tabs-ru");
    // German labels are laid out anew.
    await page.locator("#g-ui-lang").selectOption("de");
    await page.waitForFunction(() => document.querySelector('#settings-tabs [data-page="general"]').textContent === "Allgemein");
    assert.deepEqual((await settingsTabs(page)).outside, [], "de: tabs outside the strip");
    await noProblems(opened);
    await opened.context.close();
  });

  test("the stream port is offered from 1024 to 65535, anything else is refused in its field", async () => {
    const opened = await openPage("index.html", { config: consented() });
    const { page } = opened;
    await page.locator("#tb-settings").click();
    await page.locator('#settings-tabs [data-page="stream"]').click();
    const port = page.locator("#s-port");
    assert.equal(await port.inputValue(), "17890");
    for (const bad of ["80", "65536", "12.5", ""]) {
      await port.fill(bad);
      await port.press("Enter");
      await port.blur();
      await page.waitForFunction((t) => document.querySelector("#s-port-hint").textContent === t, LOCALES.en["stream.port_invalid"]);
      assert.equal(await port.inputValue(), "17890", bad);
    }
    assert.equal((await calls(page, "save_config")).length, 0);
    await port.fill("31337");
    await port.blur();
    await page.waitForFunction(() => window.__fake.answers.get_config.stream.port === 31337);
    assert.equal(await text(page, "#s-port-hint"), LOCALES.en["stream.port_hint"]);
    await shot(page, "main-settings-stream-en");
    await noProblems(opened);
    await opened.context.close();
  });

  test("the Stream tab shows what the server does and follows it as it changes", async () => {
    const opened = await openPage("index.html", { config: consented({ ui_lang: "ru" }) });
    const { page } = opened;
    await page.locator("#tb-settings").click();
    await page.locator('#settings-tabs [data-page="stream"]').click();
    const state = (t) => page.waitForFunction((want) => document.querySelector("#s-state").textContent === want, t);
    await state(LOCALES.ru["stream.state_serving"].replace("{address}", COMMANDS.stream_status.address));
    await push(page, EVENTS.stream_status_busy);
    await state(LOCALES.ru["stream.state_busy"].replace("{port}", "17890"));
    assert.equal(await page.locator("#s-state").evaluate((node) => node.classList.contains("error-text")), true);
    await shot(page, "main-settings-stream-busy-ru");
    // A port the server cannot use is said as such, not as a busy one.
    for (const [what, key, port] of [["port_invalid", "stream.state_invalid", 0], ["port_denied", "stream.state_denied", 80], ["failed", "stream.state_failed", 17890]]) {
      await push(page, { type: "stream_status", status: { ...EVENTS.stream_status_busy.status, state: what, port } });
      await state(LOCALES.ru[key].replace("{port}", String(port)));
      assert.equal(await page.locator("#s-state").evaluate((node) => node.classList.contains("error-text")), true, what);
    }
    await push(page, { type: "stream_status", status: { ...EVENTS.stream_status_busy.status, state: "serving" } });
    await state(LOCALES.ru["stream.state_serving"].replace("{address}", COMMANDS.stream_status.address));
    assert.equal(await page.locator("#s-state").evaluate((node) => node.classList.contains("error-text")), false);
    await noProblems(opened);
    await opened.context.close();
  });

  test("what a build cannot do is not offered: updates, the changelog, keeping the overlay out of captures", async () => {
    const bare = await openPage("index.html", {
      config: consented(),
      build: { updates: false, changelog: false, capture_exclusion: false },
      rejects: { update_check: MARK + LOCALES.en["update.not_configured"] },
    });
    let { page } = bare;
    await pushEvents(page, "update");
    await page.locator("#update-banner").waitFor();
    assert.equal(await visible(page, "#update-notes"), false);
    await page.locator("#tb-settings").click();
    await page.locator('#settings-tabs [data-page="updates"]').click();
    assert.equal(await visible(page, "#u-notes"), false);
    await page.locator("#u-check").click();
    await page.locator(`.toast-error:text("${LOCALES.en["update.not_configured"]}")`).waitFor();
    await page.locator('#settings-tabs [data-page="overlay"]').click();
    assert.equal(await visible(page, "#o-capture"), false);
    await bare.context.close();

    const full = await openPage("index.html", { config: consented(), build: { updates: true, changelog: true, capture_exclusion: true } });
    page = full.page;
    await page.locator("#tb-settings").click();
    await page.locator('#settings-tabs [data-page="updates"]').click();
    assert.equal(await visible(page, "#u-notes"), true);
    assert.equal(await text(page, "#u-state"), LOCALES.en["update.none_pending"]);
    await page.locator('#settings-tabs [data-page="overlay"]').click();
    assert.equal(await visible(page, "#o-capture"), true);
    await full.context.close();
  });

  test("names in dark player colours are lifted to 4.5:1 on the cards, keeping their hue", async () => {
    const opened = await openPage("index.html", { config: consented() });
    const { page } = opened;
    const seen = await page.evaluate(() => {
      const rgb = (text) => text.match(/\d+/g).map(Number);
      const lin = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      const lum = ([r, g, b]) => 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
      const hue = ([r, g, b]) => {
        const max = Math.max(r, g, b), min = Math.min(r, g, b), d = max - min;
        if (!d) return null;
        const h = max === r ? ((g - b) / d) % 6 : max === g ? (b - r) / d + 2 : (r - g) / d + 4;
        return (h * 60 + 360) % 360;
      };
      const card = lum([0x17, 0x22, 0x38]);
      const cases = [[0x33, 0x75, 0xff], [0x00, 0x42, 0xff], [0x8b, 0x00, 0x8b], [255, 120, 40], [0, 0, 0]];
      return cases.map((color) => {
        const out = rgb(Q.speakerColor(color));
        return { color, out, contrast: (Math.max(lum(out), card) + 0.05) / (Math.min(lum(out), card) + 0.05), hueIn: hue(color), hueOut: hue(out) };
      });
    });
    for (const s of seen) {
      assert.ok(s.contrast >= 4.5, `${s.color} -> ${s.out}: ${s.contrast.toFixed(2)}:1`);
      if (s.hueIn !== null) assert.ok(Math.abs(s.hueIn - s.hueOut) < 1.5, `${s.color} -> ${s.out}: hue ${s.hueIn} -> ${s.hueOut}`);
    }
    // A colour already readable stays as it is.
    assert.deepEqual(seen[3].out, [255, 120, 40]);
    // The feed and the overlay draw names the same way.
    await page.locator("#view-home").waitFor();
    await push(page, { ...EVENTS.line_ru, item: { ...EVENTS.line_ru.item, color: [0x33, 0x75, 0xff] } });
    const feedColor = await page.locator('[data-id="41"] .speaker').evaluate((n) => getComputedStyle(n).color);
    assert.equal(feedColor, `rgb(${seen[0].out.join(", ")})`);
    await opened.context.close();
    const overlay = await openPage("overlay.html", { size: [560, 300], config: consented() });
    await waitForCall(overlay.page, "get_config");
    await push(overlay.page, { ...EVENTS.line_ru, item: { ...EVENTS.line_ru.item, color: [0x33, 0x75, 0xff] } });
    await pushEvents(overlay.page, "delta_ru_1");
    await overlay.page.locator('.ov-line[data-id="41"]').waitFor();
    assert.equal(
      await overlay.page.locator('.ov-line[data-id="41"] .ov-speaker').evaluate((n) => getComputedStyle(n).color),
      feedColor,
    );
    await overlay.context.close();
  });

  test("the overlay button flips enabled, saves, then hides the overlay", async () => {
    const opened = await openPage("index.html", { config: consented() });
    const { page } = opened;
    await page.locator("#view-home").waitFor();
    await page.locator("#overlay-btn").click();
    await waitForCall(page, "show_overlay");
    const order = (await calls(page)).map((c) => c.cmd);
    assert.ok(order.lastIndexOf("save_config") < order.lastIndexOf("show_overlay"));
    assert.deepEqual((await calls(page, "show_overlay")).at(-1).args, { visible: false });
    assert.equal((await calls(page, "save_config")).at(-1).args.config.overlay.enabled, false);
    await opened.context.close();
  });

  test("the chat-region editor takes a snapshot, stores a drawn region and tests it", async () => {
    const opened = await openPage("index.html", { config: consented() });
    const { page } = opened;
    await page.locator("#view-home").waitFor();
    await page.locator("#tb-settings").click();
    await page.locator('#settings-tabs [data-page="region"]').click();
    // Without a saved region the test reads the game's built-in one.
    await page.locator("#roi-test").click();
    const test1 = await waitForCall(page, "ocr_test");
    assert.deepEqual(test1.args, { game: "dota2", roi: { x: 0.28, y: 0.42, w: 0.42, h: 0.3 } });
    await page.locator("#roi-lines li").first().waitFor();
    assert.match(await text(page, "#roi-lines"), /Vovan: mid no go/);

    await page.locator("#roi-snap").click();
    assert.deepEqual((await waitForCall(page, "snapshot")).args, { game: "dota2" });
    await page.locator("#roi-img").waitFor();
    const box = await page.locator("#roi-img").boundingBox();
    await page.mouse.move(box.x + box.width * 0.1, box.y + box.height * 0.5);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.4, box.y + box.height * 0.9, { steps: 4 });
    await page.mouse.up();
    await page.waitForFunction(() => window.__fake.answers.get_config.games?.dota2?.roi);
    const roi = await page.evaluate(() => window.__fake.answers.get_config.games.dota2.roi);
    assert.ok(Math.abs(roi.x - 0.1) < 0.02 && Math.abs(roi.y - 0.5) < 0.02, JSON.stringify(roi));
    assert.ok(Math.abs(roi.w - 0.3) < 0.02 && Math.abs(roi.h - 0.4) < 0.02, JSON.stringify(roi));
    await page.locator("#roi-test").click();
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === "ocr_test").length === 2);
    assert.deepEqual((await calls(page, "ocr_test")).at(-1).args.roi, roi);
    await shot(page, "main-settings-region-en");
    await opened.context.close();
  });

  test("account: signed in shows the account; signed out offers the listed ways in", async () => {
    let opened = await openPage("index.html", { config: consented() });
    let { page } = opened;
    await page.locator("#tb-settings").click();
    await page.locator('#settings-tabs [data-page="account"]').click();
    await page.locator("#acc-signed-in").waitFor();
    assert.equal(await text(page, "#acc-name"), "Player One");
    assert.match(await text(page, "#acc-usage"), /132 \/ 500/);
    await shot(page, "main-settings-account-en");
    await opened.context.close();

    opened = await openPage("index.html", {
      config: consented(),
      answers: { account_status: { cloud: true, signed_in: false, server: "https://gateway.invalid" }, account_methods: ["email", "discord"] },
      rejects: { login_email_verify: MARK + LOCALES.en["backend.code_wrong"], login_browser: "cancelled" },
    });
    page = opened.page;
    await page.locator("#account-hint").waitFor();
    await page.locator("#account-hint-go").click();
    await page.locator("#acc-signed-out").waitFor();
    assert.equal(await page.locator("#acc-browser button").count(), 1);
    await page.locator("#acc-email").fill("player@example.com");
    await page.locator("#acc-send-code").click();
    assert.deepEqual((await waitForCall(page, "login_email_start")).args, { email: "player@example.com" });
    await page.locator("#acc-code").fill("123456");
    await page.locator("#acc-verify").click();
    await page.locator("#acc-error").waitFor();
    assert.equal(await text(page, "#acc-error"), LOCALES.en["backend.code_wrong"]);
    // A cancelled browser sign-in shows nothing.
    await page.locator("#acc-browser button").click();
    assert.deepEqual((await waitForCall(page, "login_browser")).args, { provider: "discord", link: false });
    await page.locator("#acc-waiting").waitFor({ state: "hidden" });
    assert.equal(await visible(page, "#acc-error"), false);
    await noProblems(opened);
    await opened.context.close();
  });

  test("an update announced while the page is still starting stays shown", async () => {
    const opened = await openPage("index.html", { config: consented(), held: ["update_status"] });
    const { page } = opened;
    await waitForCall(page, "update_status");
    await pushEvents(page, "update");
    await page.locator("#update-banner").waitFor();
    // The status asked for before the check announced the update answers "none pending".
    const before = (await calls(page, "account_status")).length;
    await page.evaluate(() => window.__fake.release("update_status"));
    // The start ends by asking for the account, after it took the update status.
    await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === "account_status").length > n, before);
    assert.equal(await visible(page, "#update-banner"), true);
    assert.match(await text(page, "#update-title"), /0\.1\.4/);
    await opened.context.close();
  });

  test("updates: banner from the event, progress while installing, check answers", async () => {
    const opened = await openPage("index.html", { config: consented(), answers: { update_installed: "0.1.3" } });
    const { page } = opened;
    await page.locator(`.toast:text("${LOCALES.en["update.done"].replace("{version}", "0.1.3")}")`).waitFor();
    await pushEvents(page, "update");
    await page.locator("#update-banner").waitFor();
    assert.match(await text(page, "#update-title"), /0\.1\.4/);
    await page.locator("#update-now").click();
    await waitForCall(page, "update_install").catch(() => {});
    await pushEvents(page, "update_progress");
    await page.waitForFunction(() => document.querySelector(".progress-label").textContent.includes("42%"));
    await opened.context.close();
  });

  // The offline stand-in that makes up its translations, as the catalogue lists it.
  const MOCK_PROVIDER = { id: "mock", label: "Mock (offline, no key)", model: "mock", kind: "mock", tier: "test", has_key: true, enabled: true, price: null };

  test("the developer page exists in development builds, with the Translation page beside it", async () => {
    const opened = await openPage("index.html", {
      config: consented(),
      developer: true,
      answers: { get_providers: [...COMMANDS.get_providers, MOCK_PROVIDER] },
    });
    const { page } = opened;
    await page.locator("#tb-settings").click();
    await page.locator('#settings-tabs [data-page="developer"]').click();
    assert.equal(await page.locator("#d-interval").getAttribute("step"), "10");
    // Signed in through the server, the providers are still chosen on the Translation page.
    await page.locator('#settings-tabs [data-page="translation"]').click();
    await page.waitForFunction(() => document.querySelectorAll("#t-incoming option").length >= 2);
    // The offline stand-in is offered here, to developers.
    assert.equal(await page.locator('#t-incoming option[value="mock"]').count(), 1);
    await page.locator("#t-fallback").selectOption("");
    await page.waitForFunction(() => window.__fake.answers.get_config.translation.fallback === null);
    await noProblems(opened);
    await opened.context.close();
  });

  // A build without a translation server: the player's own provider and key are the road.
  const NO_SERVER = {
    account_status: { cloud: false, signed_in: false, server: "" },
    get_providers: [
      { ...COMMANDS.get_providers[0], has_key: false },
      COMMANDS.get_providers[1],
      { id: "local-qwen", label: "Local Qwen", model: "qwen", kind: "openaicompatible", tier: "local", has_key: true, enabled: true, price: null },
      { id: "off", label: "Switched off", model: "off", kind: "openai", tier: null, has_key: true, enabled: false, price: null },
      MOCK_PROVIDER,
    ],
    key_list: [
      { ...COMMANDS.key_list[0], has: false },
      COMMANDS.key_list[1],
    ],
    translate_text: {
      text: "good game, well played",
      route: { kind: "llm", provider: "deepseek-flash", model: "deepseek-flash", fallback: false },
      detected: "ru",
      first_token_ms: 210,
      total_ms: 640,
      usage: null,
      cost_usd: null,
      hints: [],
      suspect: null,
    },
  };

  test("without a server: the home card and the Account page lead to the Translation page, where a provider is chosen, keyed and tried", async () => {
    // A short window, where the answer of a try lands below the fold.
    const opened = await openPage("index.html", { config: consented(), answers: NO_SERVER, size: [430, 560] });
    const { page } = opened;
    // Home: no sign-in hint, but the way to set translation up.
    await page.locator("#setup-hint").waitFor();
    assert.equal(await visible(page, "#account-hint"), false);
    assert.equal(await text(page, "#setup-hint span"), LOCALES.en["home.setup_hint"]);

    // The Account page says there is no server here and points to the Translation page.
    await page.locator("#tb-settings").click();
    await page.locator('#settings-tabs [data-page="account"]').click();
    await page.locator("#acc-direct").waitFor();
    assert.equal(await text(page, "#acc-direct-title"), LOCALES.en["account.no_server_title"]);
    assert.equal(await text(page, "#acc-direct-text"), LOCALES.en["account.no_server_text"]);
    assert.equal(await visible(page, "#acc-signed-out"), false);
    assert.equal((await calls(page, "account_methods")).length, 0, "no server to ask for sign-in methods");
    await shot(page, "main-settings-account-no-server-en");
    await page.locator("#acc-open-translation").click();
    await page.locator('.page[data-page="translation"]').waitFor();
    assert.equal(await page.locator('#settings-tabs [data-page="translation"].active').count(), 1);

    // The chosen provider has no key yet: the page says which key it needs.
    await page.waitForFunction(() => document.querySelectorAll("#t-keys .key-row").length === 2);
    assert.equal(
      await text(page, "#t-status"),
      LOCALES.en["translation.status_key"].replace("{provider}", "Luna Fast").replace("{key}", "OpenAI"),
    );
    // Only the enabled providers are offered, not the made-up translations of the offline
    // stand-in; the keyless local server among them.
    const offered = await page.locator("#t-incoming option").evaluateAll((all) => all.map((o) => o.value));
    assert.deepEqual(offered, ["gpt-6-luna-fast", "deepseek-flash", "local-qwen"]);
    assert.equal(
      await page.locator('#t-incoming option[value="deepseek-flash"]').textContent(),
      `DeepSeek Flash — ${LOCALES.en["translation.needs_key"]}`,
    );
    await page.locator("#t-incoming").selectOption("deepseek-flash");
    await page.waitForFunction(() => window.__fake.answers.get_config.translation.incoming === "deepseek-flash");

    // Its key, pasted and saved: the provider is ready and the home hint goes.
    const row = page.locator('.key-row[data-slot="deepseek"]');
    assert.equal(await row.locator("button").first().isDisabled(), true, "nothing to save yet");
    await row.locator("input").fill(" sk-test ");
    await row.locator("input").press("Enter");
    assert.deepEqual((await waitForCall(page, "set_api_key")).args, { name: "deepseek", key: " sk-test " });
    await page.waitForFunction(() => document.querySelector("#t-status").classList.contains("ok"));
    assert.equal(await text(page, "#t-status"), LOCALES.en["translation.status_ready"].replace("{provider}", "DeepSeek Flash"));
    await page.locator('.key-row[data-slot="deepseek"] .key-dot.on').waitFor();
    assert.equal(await text(page, '.key-row[data-slot="deepseek"] .key-state'), LOCALES.en["translation.key_stored"]);
    assert.equal(await row.locator("input").inputValue(), "", "the key is not kept in the page");

    // Tried: the translation and who made it.
    await page.locator("#t-text").fill("гг вп");
    await page.locator("#t-translate").click();
    assert.deepEqual((await waitForCall(page, "translate_text")).args, {
      args: { text: "гг вп", target: "en", direction: "incoming" },
    });
    await page.waitForFunction(() => document.querySelector("#t-result-text").textContent === "good game, well played");
    assert.equal(await text(page, "#t-result-meta"), "DeepSeek Flash · 640 ms");
    const shown = await page.locator("#t-result").evaluate((box) => box.getBoundingClientRect().bottom <= innerHeight + 1);
    assert.ok(shown, "the answer is scrolled into view");
    await shot(page, "main-settings-translation-en");
    // A refusal shows what happened as the native side words it, naming the provider.
    const refused = LOCALES.en["backend.provider_key_refused"]
      .replace("{provider}", "DeepSeek Flash")
      .replace("{where}", `${LOCALES.en["common.settings"]} → ${LOCALES.en["settings.translation"]}`);
    await page.evaluate((t) => (window.__fake.rejects.translate_text = t), MARK + refused);
    await page.locator("#t-translate").click();
    await page.locator("#t-result.failed").waitFor();
    assert.equal(await text(page, "#t-result-text"), refused);
    // A new key, or another provider, makes that answer stale: it goes.
    await row.locator("input").fill("sk-new");
    await row.locator("input").press("Enter");
    await page.locator("#t-result").waitFor({ state: "hidden" });
    await page.locator("#t-translate").click();
    await page.locator("#t-result.failed").waitFor();
    await page.locator("#t-incoming").selectOption("local-qwen");
    await page.locator("#t-result").waitFor({ state: "hidden" });
    await page.locator("#t-incoming").selectOption("deepseek-flash");

    // Removed again: an empty key deletes it.
    await page.locator('.key-row[data-slot="deepseek"] .key-remove').click();
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === "set_api_key").length === 3);
    assert.deepEqual((await calls(page, "set_api_key")).at(-1).args, { name: "deepseek", key: "" });
    await page.waitForFunction(() => !document.querySelector("#t-status").classList.contains("ok"));
    await page.locator("#tb-home").click();
    await page.locator("#setup-hint").waitFor();
    await noProblems(opened);
    await opened.context.close();
  });

  test("a server whose sign-in methods cannot be read: the Account page says why and asks again", async () => {
    const opened = await openPage("index.html", {
      config: consented(),
      answers: { account_status: { cloud: true, signed_in: false, server: "https://gateway.invalid" } },
      rejects: { account_methods: MARK + LOCALES.en["backend.cloud_offline"] },
    });
    const { page } = opened;
    await page.locator("#account-hint-go").click();
    await page.locator("#acc-unavailable").waitFor();
    assert.equal(await text(page, "#acc-unavailable-text"), LOCALES.en["backend.cloud_offline"]);
    assert.equal(await visible(page, "#acc-email-box"), false);
    // The Translation page is not offered while the server translates.
    assert.equal(await visible(page, '#settings-tabs [data-page="translation"]'), false);
    await page.evaluate(() => {
      delete window.__fake.rejects.account_methods;
    });
    const before = (await calls(page, "account_methods")).length;
    await page.locator("#acc-retry").click();
    await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === "account_methods").length > n, before);
    await page.locator("#acc-unavailable").waitFor({ state: "hidden" });
    await page.locator("#acc-email-box").waitFor();
    await noProblems(opened);
    await opened.context.close();
  });
});

describe("overlay page", () => {
  test("lines show once translated text arrives, skip own and noise lines, and edit mode saves sizes", async () => {
    const opened = await openPage("overlay.html", { size: [560, 300], config: consented() });
    const { page } = opened;
    await waitForCall(page, "get_config");
    await page.evaluate(() => {
      document.documentElement.style.background = "linear-gradient(135deg, #36402a, #1d2b33 60%, #402a22)";
    });
    await pushEvents(page, "line_ru");
    await drawn(page);
    assert.equal(await page.locator(".ov-line").count(), 0, "a line waits for its translation");
    await pushEvents(page, "delta_ru_1");
    await page.locator('.ov-line[data-id="41"]').waitFor();
    await pushEvents(page, "delta_ru_2", "translated_ru", "line_es", "delta_es", "translated_es", "line_self", "line_noise", "delta_noise");
    await page.locator('.ov-line[data-id="45"]').waitFor();
    await pushEvents(page, "translated_noise");
    await page.locator('.ov-line[data-id="45"]').waitFor({ state: "detached" });
    await pushEvents(page, "line_pt", "delta_pt", "line_xss", "delta_xss", "outgoing_sent", "notice_phase");
    await page.locator(".ov-reply").waitFor();
    // Checked once the notice has taken its room, which may push lines out.
    await drawn(page);
    assert.equal(await page.locator('.ov-line[data-id="44"]').count(), 0, "own lines stay off the overlay");
    assert.equal(await text(page, '.ov-line[data-id="41"] .ov-text'), "Don't go mid, there are three of them");
    assert.equal(await text(page, '.ov-line[data-id="41"] .ov-original'), "мид не ходи, там трое");
    assert.equal(await text(page, '.ov-line[data-id="46"] .ov-text'), EVENTS.delta_xss.text);
    assert.equal(await page.locator(".ov-lines img, .ov-lines script").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    // Sizes follow font_size 18: speaker 0.85x, original max(11, 0.66x); background alpha = opacity.
    const sizes = await page.locator('.ov-line[data-id="41"]').evaluate((n) => ({
      text: getComputedStyle(n.querySelector(".ov-main")).fontSize,
      speaker: getComputedStyle(n.querySelector(".ov-speaker")).fontSize,
      original: getComputedStyle(n.querySelector(".ov-original")).fontSize,
      bg: getComputedStyle(n).backgroundColor,
    }));
    assert.deepEqual(sizes, { text: "18px", speaker: "15.3px", original: "11.88px", bg: "rgba(8, 11, 20, 0.85)" });
    await page.waitForTimeout(150);
    await shot(page, "overlay-lines-en");

    // Edit mode: history shown, buttons save font sizes, done leaves edit mode.
    await pushEvents(page, "overlay_edit_on");
    await page.locator("#edit-bar").waitFor();
    // The bar names the keys: a notice still showing would repeat it under the bar.
    assert.equal(await visible(page, "#notice"), false, "a notice stays under the edit bar");
    await page.locator("#ov-bigger").click();
    assert.equal((await waitForCall(page, "save_config")).args.config.overlay.font_size, 20);
    await page.waitForFunction(() => getComputedStyle(document.querySelector(".ov-main")).fontSize === "20px");
    await shot(page, "overlay-edit-en");
    await page.locator("#ov-done").click();
    assert.deepEqual((await waitForCall(page, "set_overlay_edit")).args, { editing: false });
    await pushEvents(page, "overlay_edit_off");
    await page.locator("#edit-bar").waitFor({ state: "hidden" });
    await noProblems(opened);
    await opened.context.close();
  });

  test("a new line leaves the shown lines in place and a fading line keeps what is in it", async () => {
    const config = consented();
    config.overlay = { ...config.overlay, fade_secs: 2 };
    const opened = await openPage("overlay.html", { size: [560, 300], config });
    const { page } = opened;
    await waitForCall(page, "get_config");
    await pushEvents(page, "line_ru", "delta_ru_1", "translated_ru");
    await page.locator('.ov-line[data-id="41"]').waitFor();
    await drawn(page);
    // An element taken out and put back is laid out and painted anew, layer and all.
    await page.evaluate(() => {
      window.__removed = [];
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.removedNodes) window.__removed.push(n.dataset?.id);
      }).observe(document.querySelector("#lines"), { childList: true });
    });
    await pushEvents(page, "line_es", "delta_es", "translated_es");
    await page.locator('.ov-line[data-id="42"]').waitFor();
    await drawn(page);
    assert.deepEqual(await page.evaluate(() => window.__removed), []);
    assert.deepEqual(await page.$$eval("#lines .ov-line", (n) => n.map((e) => e.dataset.id)), ["41", "42"]);
    // A step of a line's fade changes its opacity, not what is in it.
    await page.evaluate(() => {
      window.__rebuilt = 0;
      new MutationObserver((records) => {
        for (const r of records) if (r.target.closest?.(".ov-line")) window.__rebuilt += r.removedNodes.length;
      }).observe(document.querySelector("#lines"), { childList: true, subtree: true });
    });
    await page.waitForFunction(() => document.querySelector('.ov-line[data-id="42"]')?.style.opacity === "0.25", null, { timeout: 20000 });
    assert.equal(await page.evaluate(() => window.__rebuilt), 0);
    await noProblems(opened);
    await opened.context.close();
  });

  test("finished lines fade after fade_secs and at most max_lines show; with only_translated off noise stays", async () => {
    const config = consented();
    config.overlay = { ...config.overlay, fade_secs: 1, max_lines: 2, only_translated: false, show_original: false };
    const opened = await openPage("overlay.html", { size: [560, 300], config });
    const { page } = opened;
    await waitForCall(page, "get_config");
    await pushEvents(page, "line_ru", "delta_ru_2", "line_es", "delta_es", "line_pt", "delta_pt");
    await page.waitForFunction(() => document.querySelectorAll(".ov-line").length === 2);
    assert.equal(await page.locator(".ov-original").count(), 0);
    await pushEvents(page, "line_noise", "delta_noise", "translated_noise");
    await page.locator('.ov-line[data-id="45"]').waitFor();
    await page.locator('.ov-line[data-id="45"]').waitFor({ state: "detached", timeout: 20000 });
    await opened.context.close();
  });

  test("the shape holds only cards painted opaque: a fading line, a leaving notice and a line pushed out are cut away first", async () => {
    const config = consented();
    config.overlay = { ...config.overlay, fade_secs: 1, max_lines: 2, show_original: false };
    const opened = await openPage("overlay.html", { size: [560, 300], config });
    const { page } = opened;
    await waitForCall(page, "get_config");
    await watchShape(page, "overlay_shape", ".ov-line, #notice");
    await push(page, { ...EVENTS.notice_phase, ms: 700 });
    await pushEvents(page, "line_ru", "translated_ru");
    await page.locator('.ov-line[data-id="41"]').waitFor();
    // A third line pushes the first out; a shorter text shrinks its card.
    await pushEvents(page, "line_es", "delta_es", "line_pt", "delta_pt");
    await page.locator('.ov-line[data-id="41"]').waitFor({ state: "detached" });
    await push(page, { ...EVENTS.translated_es, text: "Ok" });
    await push(page, { ...EVENTS.translated_es, id: 43, text: "you guys are so bad lol" });
    // The lines fade and go, and the notice went before them.
    await page.waitForFunction(() => document.querySelectorAll(".ov-line").length === 0, null, { timeout: 20000 });
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === "overlay_shape").at(-1).args.cards.length === 0);
    const reported = await calls(page, "overlay_shape");
    assert.ok(reported.some((c) => c.args.cards.length >= 3), "the lines and the notice were never reported");
    assert.deepEqual(await page.evaluate(() => window.__shapeFaults), [], "the shape held what the page no longer painted");
    await noProblems(opened);
    await opened.context.close();
  });

  test("lines that do not fit leave whole, oldest first, and the native side hears of the cards it shows", async () => {
    const config = consented();
    config.overlay = { ...config.overlay, fade_secs: 0, max_lines: 8 };
    // Room for two or three of these lines, not eight.
    const opened = await openPage("overlay.html", { size: [560, 190], config });
    const { page } = opened;
    await waitForCall(page, "get_config");
    for (let n = 1; n <= 8; n++) {
      await push(page, { ...EVENTS.line_ru, item: { ...EVENTS.line_ru.item, id: 100 + n } });
      await push(page, { ...EVENTS.translated_ru, id: 100 + n, text: `line ${n}: they are pushing the top tower now, all of them` });
    }
    await page.locator('.ov-line[data-id="108"]').waitFor();
    // The lines shown and the room left above the oldest of them, under the notice or the
    // frame's top edge.
    const layout = () =>
      page.evaluate(() => {
        const box = document.querySelector("#lines").getBoundingClientRect();
        const notice = document.querySelector("#notice");
        const ceiling = notice.hidden
          ? document.querySelector("#frame").getBoundingClientRect().top + 6
          : notice.getBoundingClientRect().bottom + 4;
        const lines = [...document.querySelectorAll("#lines > .ov-line")].map((n) => {
          const r = n.getBoundingClientRect();
          return { id: Number(n.dataset.id), top: r.top, bottom: r.bottom, cut: r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5 };
        });
        return { lines, room: lines[0].top - ceiling };
      });
    const seen = await layout();
    const ids = seen.lines.map((l) => l.id);
    assert.ok(ids.length >= 2 && ids.length < 8, `shown: ${ids}`);
    assert.deepEqual(ids, Array.from({ length: ids.length }, (_, i) => 109 - ids.length + i), "the newest lines, in order");
    assert.deepEqual(seen.lines.filter((l) => l.cut), [], "a line is cut");
    const height = seen.lines[0].bottom - seen.lines[0].top;
    assert.ok(seen.room < height + 4, `room for one more line was left: ${seen.room}`);

    // The cards reported last are the ones shown, in whole pixels (once painted); a render of
    // the same cards sends nothing more.
    await page.waitForFunction(
      (n) => window.__fake.calls.filter((c) => c.cmd === "overlay_shape").at(-1).args.cards.length === n,
      seen.lines.length,
    );
    const cards = (await calls(page, "overlay_shape")).at(-1).args.cards;
    assert.deepEqual(
      cards.map((c) => [c.y, c.y + c.height]),
      seen.lines.map((l) => [Math.round(l.top), Math.round(l.bottom)]),
    );
    for (const card of cards) assert.ok(Number.isInteger(card.x) && Number.isInteger(card.width) && card.width > 0);
    const reports = (await calls(page, "overlay_shape")).length;
    await push(page, { ...EVENTS.translated_ru, id: 108, text: "line 8: they are pushing the top tower now, all of them" });
    await drawn(page);
    assert.equal((await calls(page, "overlay_shape")).length, reports, "an unchanged picture was reported again");

    // A notice takes room at the top: the lines under it are still whole, and its pill is a
    // card too.
    await pushEvents(page, "notice_phase");
    await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === "overlay_shape").length > n, reports);
    const under = await layout();
    assert.deepEqual(under.lines.filter((l) => l.cut), [], "a line is cut under the notice");
    assert.ok(under.room >= 0 && under.room < height + 4, `room under the notice: ${under.room}`);
    assert.equal((await calls(page, "overlay_shape")).at(-1).args.cards.length, under.lines.length + 1);
    await shot(page, "overlay-full-en");
    await noProblems(opened);
    await opened.context.close();
  });
});

describe("composer page", () => {
  test("previews while typing and sends the preview it shows", async () => {
    const opened = await openPage("composer.html", { size: [720, 210], config: consented() });
    const { page } = opened;
    await waitForCall(page, "composer_context");
    await page.evaluate(() => {
      document.documentElement.style.background = "linear-gradient(135deg, #36402a, #1d2b33 60%, #402a22)";
    });
    assert.equal(await page.locator('[data-channel="team"].active').count(), 1);
    await page.locator("#text").fill("wait for me");
    // The preview is asked for in the team chat's language, and the send names the same one.
    const preview = await waitForCall(page, "composer_preview");
    assert.deepEqual(preview.args, { text: "wait for me", target: "ru" });
    await page.waitForFunction(() => document.querySelector("#preview").textContent.startsWith("подождите меня"));
    await shot(page, "composer-en");
    await page.locator("#text").press("Enter");
    const send = await waitForCall(page, "composer_send");
    assert.deepEqual(send.args, { text: "wait for me", translated: "подождите меня", target: "ru", channel: "team" });
    // The composer_open toast resets the input.
    await page.locator("#text").fill("x");
    await pushEvents(page, "toast_composer_open");
    await page.waitForFunction(() => document.querySelector("#text").value === "");
    await page.locator("#text").press("Escape");
    await waitForCall(page, "composer_close");
    // The native side hears of the card, round corners and all, to cut the window to it.
    const card = await page.locator("#composer").boundingBox();
    assert.deepEqual((await calls(page, "composer_shape")).at(-1).args.cards, [
      { x: card.x, y: card.y, width: card.width, height: card.height, radius: 14 },
    ]);
    await noProblems(opened);
    await opened.context.close();
  });

  test("a preview goes out only to a chat of the language it was made in", async () => {
    const opened = await openPage("composer.html", { size: [720, 210], config: consented() });
    const { page } = opened;
    await waitForCall(page, "composer_context");
    await page.locator("#text").fill("wait for me");
    await page.waitForFunction(() => document.querySelector("#preview").textContent.startsWith("подождите меня"));
    // Tab to the all chat (Spanish here): the Russian preview goes, a Spanish one is asked for.
    await page.evaluate(() => {
      window.__fake.answers.composer_preview = { text: "espérame", target: "es", suspect: null };
    });
    await page.locator("#text").press("Tab");
    assert.equal(await page.locator('[data-channel="all"].active').count(), 1);
    await page.waitForFunction(() =>
      window.__fake.calls.some((c) => c.cmd === "composer_preview" && c.args.target === "es"),
    );
    await page.waitForFunction(() => document.querySelector("#preview").textContent.startsWith("espérame"));
    // Back to the team chat: the Spanish preview is not sent there, whenever Enter comes.
    await page.locator("#text").press("Tab");
    await page.locator("#text").press("Enter");
    const send = await waitForCall(page, "composer_send");
    assert.deepEqual(send.args, { text: "wait for me", translated: null, target: "ru", channel: "team" });
    await noProblems(opened);
    await opened.context.close();
  });

  test("a suspect preview is not sent as the translation", async () => {
    const opened = await openPage("composer.html", {
      size: [720, 210],
      config: consented(),
      answers: { composer_preview: { text: "???", target: "ru", suspect: "same as source" } },
    });
    const { page } = opened;
    await waitForCall(page, "composer_context");
    await page.locator("#text").fill("hello");
    await page.locator("#suspect").waitFor();
    await page.locator("#text").press("Enter");
    assert.equal((await waitForCall(page, "composer_send")).args.translated, null);
    await opened.context.close();
  });
});

describe("tray page", () => {
  test("opens on tray-open, sizes itself, and a picked item runs", async () => {
    const opened = await openPage("tray.html", { size: [240, 320], config: consented() });
    const { page } = opened;
    await waitForCall(page, "get_config");
    await push(page, {}, "tray-open");
    const show = await waitForCall(page, "tray_menu_show");
    const box = await page.locator("#menu").boundingBox();
    assert.deepEqual(show.args, { width: Math.ceil(box.width), height: Math.ceil(box.height) });
    assert.ok(Number.isInteger(show.args.width) && show.args.width >= 240);
    await page.locator('[data-id="reply"]').click();
    await page.locator('[data-id="reply:es"]').waitFor();
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === "tray_menu_show").length >= 2);
    await page.setViewportSize({ width: 260, height: Math.ceil((await page.locator("#menu").boundingBox()).height) });
    await shot(page, "tray-en");
    await page.locator('[data-id="reply:es"]').click();
    assert.deepEqual((await waitForCall(page, "tray_menu_pick")).args, { id: "reply:es" });
    await page.keyboard.press("Escape");
    await waitForCall(page, "tray_menu_hide");
    await noProblems(opened);
    await opened.context.close();
  });
});

describe("texts a player meets", () => {
  const SHOT_LANGS = ["en", "ru", "zh", "de", "th"];
  const NO_SERVER = {
    account_status: { cloud: false, signed_in: false, server: "" },
    get_providers: [{ ...COMMANDS.get_providers[0], has_key: false }, COMMANDS.get_providers[1]],
    key_list: [{ ...COMMANDS.key_list[0], has: false }, COMMANDS.key_list[1]],
  };
  // Each notice comes in every language, as the native side makes it.
  const inEvery = (make) => Object.fromEntries(LANGS.map((lang) => [lang, make(lang)]));
  // The rectangles of the toasts shown that overlap `selector`'s.
  const toastsOver = (page, selector) =>
    page.evaluate((sel) => {
      const b = document.querySelector(sel).getBoundingClientRect();
      return [...document.querySelectorAll(".toast")]
        .map((n) => n.getBoundingClientRect())
        .filter((r) => r.left < b.right && r.right > b.left && r.top < b.bottom && r.bottom > b.top)
        .map((r) => `${Math.round(r.top)}..${Math.round(r.bottom)}`);
    }, selector);

  test("the console log's path wraps on the Advanced page, with no sideways scrollbar", async () => {
    // Steam installed as a Flatpak: a long path whose first part has no blank to break at.
    const found = "/home/player/.var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/common/dota 2 beta/game/dota/console.log";
    for (const lang of SHOT_LANGS) {
      const opened = await openPage("index.html", {
        config: consented({ ui_lang: lang }),
        answers: { console_log_status: { found, candidates: [found], supported: true } },
      });
      const { page } = opened;
      await page.locator("#tb-settings").click();
      await page.locator('#settings-tabs [data-page="advanced"]').click();
      await page.waitForFunction((f) => document.querySelector("#a-console").textContent === f, found);
      const fit = await page.evaluate(() => {
        const body = document.querySelector(".settings-body");
        const range = document.createRange();
        range.selectNodeContents(document.querySelector("#a-console"));
        return { scrolls: body.scrollWidth > body.clientWidth, right: range.getBoundingClientRect().right, edge: body.getBoundingClientRect().right };
      });
      assert.equal(fit.scrolls, false, `${lang}: the settings page scrolls sideways`);
      assert.ok(fit.right <= fit.edge, `${lang}: the path runs to ${fit.right}, past ${fit.edge}`);
      await shot(page, `main-settings-advanced-path-${lang}`);
      await noProblems(opened);
      await opened.context.close();
    }
  });

  test("without a server the steps begin with choosing a provider and pasting its key; with one they do not", async () => {
    for (const lang of SHOT_LANGS) {
      const opened = await openPage("index.html", { config: { ...consented({ ui_lang: lang }), consent: null }, answers: NO_SERVER });
      const { page } = opened;
      await page.locator("#view-welcome").waitFor();
      await page.locator("#welcome-consent").check();
      await page.locator("#welcome-go").click();
      await page.locator("#view-onboarding").waitFor();
      assert.equal(await text(page, "#onboarding-title"), LOCALES[lang]["onboarding.title_four"]);
      assert.equal(await text(page, "#onboarding-provider strong"), LOCALES[lang]["onboarding.step_provider"]);
      assert.equal(await text(page, "#onboarding-provider p"), LOCALES[lang]["onboarding.step_provider_text"]);
      assert.deepEqual(await page.locator("#view-onboarding .step-no").allInnerTexts(), ["1", "2", "3", "4"]);
      assert.deepEqual(await cutTexts(page), []);
      await shot(page, `main-onboarding-no-server-${lang}`);
      await page.locator("#onboarding-provider-go").click();
      await page.locator('.page[data-page="translation"]').waitFor();
      await noProblems(opened);
      await opened.context.close();
    }
    // With a server (or a provider keyed already) the three steps stay as they were.
    const opened = await openPage("index.html", { config: { ...consented(), consent: null } });
    const { page } = opened;
    await page.locator("#welcome-consent").check();
    await page.locator("#welcome-go").click();
    await page.locator("#view-onboarding").waitFor();
    assert.equal(await text(page, "#onboarding-title"), LOCALES.en["onboarding.title"]);
    assert.equal(await visible(page, "#onboarding-provider"), false);
    assert.deepEqual((await page.locator("#view-onboarding .step-no").allInnerTexts()).filter(Boolean), ["1", "2", "3"]);
    await opened.context.close();
  });

  test("feed cards name the provider as the catalogue does, and the route in the player's language", async () => {
    for (const lang of SHOT_LANGS) {
      const opened = await openPage("index.html", { config: consented({ ui_lang: lang }) });
      const { page } = opened;
      await page.locator("#view-home").waitFor();
      await pushEvents(page, "line_ru", "translated_ru", "line_es", "translated_es", "line_noise", "translated_noise", "line_pt");
      await push(page, { ...EVENTS.translated_ru, id: 43, text: "you guys are so bad lol", route: "deepseek-flash (fallback)", total_ms: 1210 });
      const route = (id) => text(page, `[data-id="${id}"] .feed-route`);
      await page.waitForFunction(() => document.querySelectorAll(".feed-route").length === 4);
      const t = LOCALES[lang];
      assert.equal(await route(41), "Luna Fast · 640 ms");
      assert.equal(await route(42), `${t["feed.route_cache"]} · 2 ms`);
      assert.equal(await route(45), `${t["translation.route_phrase"]} · 0 ms`);
      assert.equal(await route(43), `${t["feed.route_fallback"].replace("{provider}", "DeepSeek Flash")} · 1210 ms`);
      assert.deepEqual(await cutTexts(page), []);
      await shot(page, `main-home-feed-routes-${lang}`);
      await noProblems(opened);
      await opened.context.close();
    }
  });

  test("a toast never covers the welcome screen's Continue button", async () => {
    const long = MARK + LOCALES.en["backend.hotkeys_failed"].replace("{keys}", "ctrl+alt+k (used by another program), ctrl+alt+m (used by another program)");
    for (const height of [520, 560, 600, 640, 760]) {
      const opened = await openPage("index.html", { size: [430, height], config: { ...consented(), consent: null } });
      const { page } = opened;
      await page.locator("#view-welcome").waitFor();
      await push(page, { type: "toast", level: "error", message: long });
      await page.locator(".toast").waitFor();
      assert.deepEqual(await toastsOver(page, "#welcome-go"), [], `${height} px: a toast covers Continue`);
      const inside = await page.evaluate(() => {
        const r = document.querySelector(".toast").getBoundingClientRect();
        return r.top >= 0 && r.bottom <= innerHeight;
      });
      assert.ok(inside, `${height} px: the toast leaves the window`);
      if (height === 560) await shot(page, "main-welcome-toast-en");
      await opened.context.close();
    }
  });

  test("an open notice bar takes the language the player picks on the welcome screen", async () => {
    const folder = "/home/player/.local/share/com.quillmarai.desktop";
    const notice = (lang) => LOCALES[lang]["notice.config_reset"].replace("{file}", "config.json.bad").replace("{folder}", folder);
    const opened = await openPage("index.html", { locale: "ru-RU", config: { ...consented(), ui_lang: null, consent: null }, answers: { window_notices: [inEvery(notice)] } });
    const { page } = opened;
    await page.locator("#notice-banner").waitFor();
    assert.deepEqual(await page.locator("#notice-list li").allInnerTexts(), [notice("ru")]);
    for (const lang of ["de", "zh", "th", "en"]) {
      await page.locator("#welcome-lang").selectOption(lang);
      await page.waitForFunction((l) => document.documentElement.lang === l, lang);
      assert.deepEqual(await page.locator("#notice-list li").allInnerTexts(), [notice(lang)], lang);
      await shot(page, `main-welcome-notice-${lang}`);
    }
    await noProblems(opened);
    await opened.context.close();
  });

  test("opening the settings asks for the hotkeys' failures, which has held ones grabbed again", async () => {
    const opened = await openPage("index.html", { config: consented() });
    const { page } = opened;
    await page.locator("#view-home").waitFor();
    assert.equal((await calls(page, "hotkey_status")).length, 0);
    await page.locator("#tb-settings").click();
    await waitForCall(page, "hotkey_status");
    await opened.context.close();
  });
});

describe("before the player picks a language", () => {
  // user_lang (the language translated into) defaults to Chinese; it is no choice of the
  // interface's language, which is the desktop's until the welcome screen sets one.
  test("every page speaks the desktop's language, else English", async () => {
    const fresh = { ...structuredClone(COMMANDS.get_config), ui_lang: null, user_lang: "zh", consent: null };
    const pages = [
      ["index.html", [430, 760]],
      ["overlay.html", [560, 300]],
      ["composer.html", [720, 210]],
      ["tray.html", [240, 320]],
    ];
    for (const [locale, lang] of [["en-US", "en"], ["ru-RU", "ru"], ["nl-NL", "en"]]) {
      for (const [file, size] of pages) {
        const opened = await openPage(file, { size, locale, config: fresh });
        await waitForCall(opened.page, "get_config");
        await opened.page.waitForFunction((l) => document.documentElement.lang === l, lang, { timeout: 5000 }).catch(() => {});
        assert.equal(await opened.page.evaluate(() => document.documentElement.lang), lang, `${file} under ${locale}`);
        await opened.context.close();
      }
    }
  });
});

describe("every page in all 17 languages", () => {
  const SHOT_LANGS = new Set(["en", "zh", "ja", "ko", "th", "ru", "de"]);
  for (const lang of LANGS) {
    test(`${lang}: no raw text key, no unfilled placeholder, no text cut off`, async () => {
      const texts = [];
      const problems = [];
      const cut = [];
      const keep = async (opened, where) => {
        texts.push([where, await readableTexts(opened.page)]);
        problems.push(...opened.problems);
        cut.push(...(await cutTexts(opened.page)).map((c) => `${where}: ${c}`));
      };
      const config = consented({ ui_lang: lang, user_lang: lang });
      // main: welcome, then every view and settings page (the developer page included)
      let opened = await openPage("index.html", { config: { ...config, consent: null } });
      await opened.page.waitForFunction((l) => document.documentElement.lang === l, lang);
      await keep(opened, "welcome");
      await opened.context.close();

      opened = await openPage("index.html", { config, developer: true });
      const { page } = opened;
      await page.waitForFunction((l) => document.documentElement.lang === l, lang);
      await page.locator("#view-home").waitFor();
      assert.equal(await text(page, "#start-btn"), LOCALES[lang]["home.start"]);
      await pushEvents(page, "line_ru", "delta_ru_2", "translated_ru", "line_es", "delta_es", "line_fail", "failed_marked", "outgoing_sent", "update");
      await drawn(page);
      await keep(opened, "home");
      // The feed's small print (channel tags, route and time) at a readable size.
      const small = await page.evaluate(() =>
        [...document.querySelectorAll("#feed .tag, #feed .feed-route, #feed time")].map((n) => parseFloat(getComputedStyle(n).fontSize)),
      );
      assert.ok(small.length > 0 && small.every((size) => size >= 11), `${lang}: feed small print ${small}`);
      if (SHOT_LANGS.has(lang)) await shot(page, `main-home-${lang}`);
      for (const tab of ["general", "translation", "overlay", "region", "hotkeys", "stream", "advanced", "account", "updates", "developer"]) {
        await page.locator("#tb-settings, #tb-home").first().isVisible();
        if (await visible(page, "#tb-settings")) await page.locator("#tb-settings").click();
        await page.locator(`#settings-tabs [data-page="${tab}"]`).click();
        await page.waitForTimeout(60);
        await keep(opened, `settings ${tab}`);
        // Every tab is wholly inside the strip at the window's default size, none hidden
        // behind a scroll; the rows are even.
        const tabs = await settingsTabs(page);
        assert.deepEqual(tabs.outside, [], `${lang}: settings tabs outside the strip on ${tab}`);
        assert.equal(tabs.scrolls, false, `${lang}: the settings tabs scroll`);
        assert.equal(tabs.inWindow, true, `${lang}: the settings tabs leave the window`);
        assert.ok(Math.max(...tabs.counts) - Math.min(...tabs.counts) <= 2, `${lang}: uneven tab rows ${tabs.counts}`);
        if (tab === "hotkeys") {
          // A long action name wraps beside its field; the fields stay in one column.
          const lefts = await page.locator(".hk-input").evaluateAll((all) => all.map((n) => Math.round(n.getBoundingClientRect().left)));
          assert.equal(new Set(lefts).size, 1, `${lang}: hotkey fields out of line ${lefts}`);
        }
        if (SHOT_LANGS.has(lang) && ["general", "translation", "overlay"].includes(tab)) await shot(page, `main-settings-${tab}-${lang}`);
      }
      await opened.context.close();

      opened = await openPage("overlay.html", { size: [560, 300], config });
      await opened.page.waitForFunction((l) => document.documentElement.lang === l, lang);
      await pushEvents(opened.page, "overlay_edit_on", "line_ru", "delta_ru_2", "notice_phase");
      await opened.page.locator("#edit-bar").waitFor();
      await drawn(opened.page);
      await keep(opened, "overlay");
      // The edit bar, however many lines its hint takes, covers neither the notice nor a line.
      const covered = await opened.page.evaluate(() => {
        const bar = document.querySelector("#edit-bar").getBoundingClientRect();
        return [...document.querySelectorAll("#notice, .ov-line")]
          .filter((n) => !n.hidden && n.getBoundingClientRect().top < bar.bottom)
          .map((n) => n.textContent);
      });
      assert.deepEqual(covered, [], `${lang}: under the overlay's edit bar`);
      await opened.context.close();

      opened = await openPage("composer.html", { size: [720, 210], config });
      await opened.page.waitForFunction((l) => document.documentElement.lang === l, lang);
      await waitForCall(opened.page, "composer_context");
      await opened.page.waitForTimeout(50);
      await keep(opened, "composer");
      if (SHOT_LANGS.has(lang)) await shot(opened.page, `composer-${lang}`);
      await opened.context.close();

      opened = await openPage("tray.html", { size: [240, 320], config, answers: { tray_menu: { ...COMMANDS.tray_menu, ui: lang } } });
      await opened.page.waitForFunction((l) => document.documentElement.lang === l, lang);
      await push(opened.page, {}, "tray-open");
      // The window takes the size the page asks for, as the native side gives it.
      const asked = await waitForCall(opened.page, "tray_menu_show");
      await opened.page.setViewportSize(asked.args);
      await keep(opened, "tray");
      // The menu is as wide as its entries, whatever the window it opens in; only at its
      // widest may an entry take two lines.
      const tray = await opened.page.evaluate(() => ({
        width: document.querySelector("#menu").getBoundingClientRect().width,
        wrapped: [...document.querySelectorAll(".tray-label, .tray-value")]
          .filter((node) => {
            const range = document.createRange();
            range.selectNodeContents(node);
            return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size > 1;
          })
          .map((node) => node.textContent),
      }));
      if (tray.width < 319) assert.deepEqual(tray.wrapped, [], `${lang}: tray entries on two lines`);
      await opened.context.close();

      for (const [where, all] of texts) {
        const raw = all.match(RAW_KEY);
        assert.equal(raw, null, `${lang} ${where}: raw key ${raw?.[0]}`);
        const hole = all.match(/\{[a-z_]+\}/);
        assert.equal(hole, null, `${lang} ${where}: unfilled ${hole?.[0]}`);
      }
      assert.deepEqual(problems, [], `${lang}: script errors or blocked content`);
      assert.deepEqual(cut, [], `${lang}: texts cut off or outside the window`);
    });
  }
});
