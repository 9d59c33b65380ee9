// Drives the front-end pages in headless Chromium (playwright-core) against a fake of the
// native bridge. The pages are served from apps/desktop/web with the shell's own content
// policy, so anything the policy would block in the application is blocked here too. The
// fake answers commands from tests/fixtures/pages/commands.json, the answers the native
// command tests check, and the tests push the events of events.json.
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, "../..");
export const WEB = path.join(ROOT, "apps/desktop/web");
export const ARTIFACTS = path.join(ROOT, "build/test-artifacts/web");
const FIXTURES = path.join(ROOT, "tests/fixtures/pages");

const require = createRequire(import.meta.url);
const { chromium } = require(path.join(ROOT, ".deps/node_modules/playwright-core"));

export const COMMANDS = JSON.parse(fs.readFileSync(path.join(FIXTURES, "commands.json"), "utf8"));
export const EVENTS = JSON.parse(fs.readFileSync(path.join(FIXTURES, "events.json"), "utf8"));
export const LANGS = ["zh", "zh-tw", "en", "ru", "uk", "es", "pt", "fr", "de", "pl", "tr", "fil", "id", "vi", "th", "ko", "ja"];
export const LOCALES = Object.fromEntries(
  LANGS.map((code) => [code, JSON.parse(fs.readFileSync(path.join(WEB, "locales", `${code}.json`), "utf8"))]),
);

// The shell's content policy, read from the header that defines it.
export const CONTENT_POLICY = (() => {
  const header = fs.readFileSync(path.join(ROOT, "apps/desktop/native/include/quillmar/desktop/shell/shell.hpp"), "utf8");
  const body = header.match(/page_content_policy\s*=\s*((?:\s*"[^"]*")+)\s*;/);
  if (!body) throw new Error("page_content_policy not found in shell.hpp");
  return [...body[1].matchAll(/"([^"]*)"/g)].map((m) => m[1]).join("");
})();

// The pages' origin: a loopback address that is never contacted, every request is answered
// from the route below.
export const ORIGIN = "http://127.0.0.1:9";

const MIME = { html: "text/html", js: "text/javascript", css: "text/css", json: "application/json", svg: "image/svg+xml", png: "image/png" };

// A raw text key of the front end's families, as it would show if a text were missing.
export const RAW_KEY =
  /\b(?:common|settings|account|overlay|general|advanced|stream|update|tray|home|overlay_win|welcome|hotkeys|composer|feed|input|titlebar|roi|onboarding|errors|backend|translation)\.[a-z][a-z0-9_]*\b/;

let browser = null;
export async function launch() {
  browser ??= await chromium.launch({
    executablePath: process.env.QUILLMAR_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--font-render-hinting=none"],
  });
  return browser;
}
export async function close() {
  await browser?.close();
  browser = null;
}

export function consented(overrides = {}) {
  return {
    ...structuredClone(COMMANDS.get_config),
    ui_lang: "en",
    user_lang: "en",
    consent: { version: 3, accepted_at: "2026-12-01T10:00:00.000Z" },
    ...overrides,
  };
}

// The fake bridge, run in the page before its own scripts. Commands are answered from the
// golden answers (a few keep state the way the native side does); calls and window
// operations are recorded for the tests.
function fakeBridge({ answers, rejects, held }) {
  // A held command answers only when the test calls window.__fake.release(cmd).
  const waiting = new Map();
  const fake = {
    calls: [],
    windowOps: [],
    answers,
    rejects,
    release(cmd) {
      for (const resolve of waiting.get(cmd) ?? []) resolve();
      waiting.delete(cmd);
    },
  };
  window.__fake = fake;
  const clone = (v) => JSON.parse(JSON.stringify(v));
  const stateful = {
    save_config(args) {
      const stored = clone(args.config);
      const old = fake.answers.get_config;
      stored.version = 6;
      for (const key of ["x", "y", "width", "height"]) stored.overlay[key] = old.overlay[key];
      fake.answers.get_config = stored;
      return stored;
    },
    start_pipeline() {
      fake.answers.pipeline_status = fake.answers.__running_status;
      return null;
    },
    stop_pipeline() {
      fake.answers.pipeline_status = fake.answers.__idle_status;
      return null;
    },
    // Each notice is handed out once.
    window_notices() {
      const texts = fake.answers.window_notices;
      fake.answers.window_notices = [];
      return texts;
    },
    // A stored key shows in the key list and keys the providers of its slot; an empty one
    // deletes it.
    set_api_key(args) {
      const slot = fake.answers.key_list.find((s) => s.name === args.name);
      if (!slot) return null;
      slot.has = args.key.trim() !== "";
      for (const p of fake.answers.get_providers) if (slot.providers.includes(p.label)) p.has_key = slot.has;
      return null;
    },
  };
  window.webkit = {
    messageHandlers: {
      quillmar: {
        postMessage(text) {
          const message = JSON.parse(text);
          if (message.kind === "window") {
            fake.windowOps.push(message);
            return Promise.resolve("null");
          }
          fake.calls.push({ cmd: message.cmd, args: message.args });
          if (message.cmd in fake.rejects) return Promise.reject(new Error(fake.rejects[message.cmd]));
          const answer = () => {
            const value = stateful[message.cmd] ? stateful[message.cmd](message.args) : fake.answers[message.cmd];
            if (value === undefined) throw new Error(`Command ${message.cmd} not found`);
            return JSON.stringify(value);
          };
          if (!held.includes(message.cmd)) return new Promise((resolve) => resolve(answer()));
          return new Promise((resolve) => {
            if (!waiting.has(message.cmd)) waiting.set(message.cmd, []);
            waiting.get(message.cmd).push(resolve);
          }).then(answer);
        },
      },
    },
  };
}

// Opens one page (index.html, overlay.html, ...) in a window of the given size with the fake
// bridge. `config` replaces the golden settings; `answers` and `rejects` override commands.
// `build` adds build-time constants (js/build.js) beside `developer`.
export async function openPage(
  file,
  { size = [430, 760], config, answers = {}, rejects = {}, held = [], developer = false, build = {}, locale = "en-US" } = {},
) {
  const b = await launch();
  const context = await b.newContext({ viewport: { width: size[0], height: size[1] }, locale, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`uncaught: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  await context.route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort();
    const rel = decodeURIComponent(url.pathname).replace(/^\/+/, "") || "index.html";
    let body;
    if (rel === "js/build.js") {
      body = `window.QUILLMAR_BUILD = Object.freeze(${JSON.stringify({ developer, ...build })});\n`;
    } else {
      const file = path.resolve(WEB, rel);
      if (!file.startsWith(WEB + path.sep) || !fs.existsSync(file)) return route.fulfill({ status: 404, body: "" });
      body = fs.readFileSync(file);
    }
    return route.fulfill({
      status: 200,
      headers: {
        "content-type": MIME[path.extname(rel).slice(1)] ?? "application/octet-stream",
        "content-security-policy": CONTENT_POLICY,
      },
      body,
    });
  });
  const all = {
    ...structuredClone(COMMANDS),
    __running_status: EVENTS.status_running.status,
    __idle_status: EVENTS.status_idle.status,
    ...answers,
  };
  if (config) all.get_config = config;
  await page.addInitScript(fakeBridge, { answers: all, rejects, held });
  await page.goto(`${ORIGIN}/${file}`);
  return { page, context, problems };
}

// Sends a native event to the page, as the shell does.
export async function push(page, payload, name = "quillmar:event") {
  await page.evaluate(([n, p]) => window.__quillmar_event(n, p), [name, JSON.stringify(payload)]);
}
export async function pushEvents(page, ...names) {
  for (const name of names) await push(page, EVENTS[name]);
}

// Waits until the page has drawn every change that the events pushed so far asked for. The
// pages gather changes for a while before they draw them, so a check that a change drew
// nothing means something only after this.
export async function drawn(page, timeout = 20000) {
  // Events reach the page's listeners through a message port, in order: one sent behind them
  // arrives once they all have.
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        const stop = quillmar.listen("harness:behind", () => {
          stop();
          resolve();
        });
        window.__quillmar_event("harness:behind", "null");
      }),
  );
  await page.waitForFunction(() => Q.undrawn() === 0, null, { timeout });
}

export const calls = (page, cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.cmd === c), cmd);

export async function waitForCall(page, cmd, timeout = 20000) {
  await page.waitForFunction((c) => window.__fake.calls.some((x) => x.cmd === c), cmd, { timeout });
  return (await calls(page, cmd)).at(-1);
}

export async function shot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

// Every text a player can read on the page: visible text, placeholders, titles, options.
export function readableTexts(page) {
  return page.evaluate(() => {
    const out = [document.body.innerText];
    for (const node of document.querySelectorAll("[placeholder]")) out.push(node.placeholder);
    for (const node of document.querySelectorAll("[title]")) out.push(node.title);
    for (const node of document.querySelectorAll("option")) out.push(node.textContent);
    return out.join("\n");
  });
}

// Texts a player cannot read whole: an element's own text that runs past the window's right or
// left edge (unless a row that scrolls sideways holds it), or is cut by its box (hidden
// overflow, ellipsis). Each as "selector: text".
export function cutTexts(page) {
  return page.evaluate(() => {
    const out = [];
    // A row that scrolls sideways only (a box scrolling down as well holds nothing beyond
    // its right edge by design).
    const inScroller = (node) => {
      for (let up = node.parentElement; up; up = up.parentElement) {
        const { overflowX, overflowY } = getComputedStyle(up);
        if (["auto", "scroll"].includes(overflowX) && ["hidden", "clip"].includes(overflowY)) return true;
      }
      return false;
    };
    for (const node of document.querySelectorAll("body *")) {
      const box = node.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      if (![...node.childNodes].some((c) => c.nodeType === Node.TEXT_NODE && c.textContent.trim())) continue;
      const style = getComputedStyle(node);
      if (style.visibility === "hidden") continue;
      const outside = (box.right > innerWidth + 1 || box.left < -1) && !inScroller(node);
      const cut = node.scrollWidth > node.clientWidth + 1 && ["hidden", "clip"].includes(style.overflowX);
      if (outside || cut) out.push(`${node.id ? `#${node.id}` : node.className || node.tagName}: ${node.textContent.trim().slice(0, 40)}`);
    }
    return out;
  });
}
