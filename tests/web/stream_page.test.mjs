// The stream page in headless Chromium, served by the real stream-overlay server (the
// stream_page_host program): cards through pending, streamed pieces and done, fading and
// eviction, chat text shown as text only, the page's settings and its reconnection after the
// server went away.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const ARTIFACTS = path.join(ROOT, "build/test-artifacts/web");
const require = createRequire(import.meta.url);
const { chromium } = require(path.join(ROOT, ".deps/node_modules/playwright-core"));

// The server program, answering one line per command.
class Host {
  static async start() {
    const exe = process.env.QUILLMAR_STREAM_HOST;
    assert.ok(exe, "QUILLMAR_STREAM_HOST names the stream_page_host program");
    const host = new Host();
    host.proc = spawn(exe, [], { stdio: ["pipe", "pipe", "inherit"] });
    host.lines = readline.createInterface({ input: host.proc.stdout })[Symbol.asyncIterator]();
    const ready = (await host.lines.next()).value;
    assert.match(ready, /^ready \d+$/);
    host.port = Number(ready.split(" ")[1]);
    return host;
  }
  async send(line) {
    this.proc.stdin.write(line + "\n");
    const answer = (await this.lines.next()).value;
    assert.equal(answer, "ok", `${line} -> ${answer}`);
  }
  push(item) {
    return this.send("push " + JSON.stringify({ kind: "incoming", channel: "team", speaker: null, original: "", text: "", done: false, ...item }));
  }
  config(settings) {
    return this.send("config " + JSON.stringify(settings));
  }
  stop() {
    this.proc.stdin.end();
    this.proc.kill();
  }
}

let browser;
let host;
before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.QUILLMAR_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--font-render-hinting=none"],
  });
  host = await Host.start();
});
after(async () => {
  host?.stop();
  await browser?.close();
});

async function openPage(query = "", settings = {}) {
  await host.config({ enabled: true, brand_text: "⚡ Live chat translation", show_original: true, max_lines: 6, fade_secs: 15, font_size: 26, ...settings });
  const page = await browser.newPage({ viewport: { width: 900, height: 500 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.errors = errors;
  await page.goto(`http://127.0.0.1:${host.port}/overlay${query}`);
  // Connected once the server holds the page's event stream: a probe item shows up.
  const probe = Math.floor(Math.random() * 1e9);
  await assert.doesNotReject(async () => {
    for (let i = 0; i < 50; i++) {
      await host.push({ id: probe, kind: "outgoing", original: "probe", text: "probe", done: true });
      if (await page.locator(".item").count()) break;
      await page.waitForTimeout(100);
    }
  });
  await page.evaluate(() => document.querySelectorAll(".item").forEach((e) => e.remove()));
  page.cardTexts = () => page.$$eval(".item .tr", (els) => els.map((e) => e.textContent));
  return page;
}

test("a line streams in as one card: pending, pieces, done, then it fades and goes", async () => {
  const page = await openPage("", { fade_secs: 1 });
  await host.push({ id: 11, channel: "team", speaker: "Bob", original: "привет всем" });
  const card = page.locator(".item").last();
  await card.locator(".tr.pending").waitFor();
  assert.equal(await card.locator(".tr").textContent(), "привет всем");
  assert.equal(await card.locator(".meta").textContent(), "TEAMBob");
  assert.ok(await card.evaluate((e) => e.classList.contains("team")));

  await host.push({ id: 11, channel: "team", speaker: "Bob", original: "привет всем", text: "hello" });
  await page.waitForFunction(() => document.querySelector(".item:last-child .tr").textContent === "hello");
  assert.equal(await card.locator(".tr.pending").count(), 0);
  assert.equal(await card.locator(".orig").textContent(), "привет всем");

  await host.push({ id: 11, channel: "team", speaker: "Bob", original: "привет всем", text: "hello everyone", done: true });
  await page.waitForFunction(() => document.querySelector(".item:last-child .tr").textContent === "hello everyone");
  assert.equal(await page.locator(".item").count(), 1, "updates keep one card");
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, "stream-page.png") });
  await page.locator(".item.fade").waitFor({ timeout: 3000 });
  await page.waitForFunction(() => document.querySelectorAll(".item").length === 0, null, { timeout: 3000 });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("the newest cards push the oldest out; a card that never finishes never fades", async () => {
  const page = await openPage("?max=3&fade=0");
  for (let id = 21; id <= 24; id++) await host.push({ id, original: `line ${id}`, text: `text ${id}`, done: id !== 22 });
  await page.waitForFunction(() => document.querySelectorAll(".item").length === 3 && document.querySelector(".item:last-child .tr").textContent === "text 24");
  assert.deepEqual(await page.cardTexts(), ["text 22", "text 23", "text 24"]);
  await page.waitForTimeout(1200);
  assert.equal(await page.locator(".item.fade").count(), 0);
  await page.close();
});

test("chat text is shown as text, never run as markup", async () => {
  const page = await openPage();
  const evil = `<img src=x onerror="window.__pwned=1"><b>bold</b>`;
  await host.push({ id: 31, channel: "all", speaker: "<script>window.__pwned=2</script>", original: evil, text: "" });
  await page.waitForFunction(() => document.querySelectorAll(".item").length === 1);
  await page.waitForTimeout(300);
  assert.equal(await page.locator(".item .tr").textContent(), evil);
  assert.equal(await page.locator(".item img, .item script, .item .tr b").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator(".item .chip").textContent(), "ALL");
  await page.close();
});

test("outgoing lines are the streamer's, party lines count as team; the brand pill follows the settings", async () => {
  let page = await openPage("", { brand_text: "My Brand" });
  await host.push({ id: 41, kind: "outgoing", channel: "team", speaker: "me", original: "gg wp", text: "gg wp", done: false });
  await host.push({ id: 41, kind: "incoming", channel: "party", speaker: "Ann", original: "ok", text: "d'accord" });
  await page.waitForFunction(() => document.querySelectorAll(".item").length === 2);
  const [self, party] = await page.$$eval(".item", (els) => els.map((e) => ({ cls: e.className, meta: e.querySelector(".meta").textContent })));
  assert.match(self.cls, /\bself\b/);
  assert.equal(self.meta, "🎙 STREAMER");
  assert.doesNotMatch(party.cls, /\b(team|all|self)\b/);
  assert.equal(party.meta, "TEAMAnn");
  assert.equal(await page.locator("#brand").textContent(), "My Brand");
  await page.close();

  page = await openPage("?brand=0", { brand_text: "My Brand" });
  assert.equal(await page.locator("#brand").textContent(), "");
  assert.equal(await page.locator("#brand").isVisible(), false);
  await page.close();
});

test("history=1 shows the recent items first, and a live update changes its card", async () => {
  await host.config({ enabled: true });
  for (let id = 51; id <= 52; id++) await host.push({ id, original: `old ${id}`, text: `recent ${id}`, done: false });
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${host.port}/overlay?history=1&fade=0`);
  await page.waitForFunction(() => [...document.querySelectorAll(".item .tr")].some((e) => e.textContent === "recent 52"));
  await page.waitForTimeout(500);
  await host.push({ id: 52, original: "old 52", text: "recent 52, updated", done: true });
  await page.waitForFunction(() => [...document.querySelectorAll(".item .tr")].some((e) => e.textContent === "recent 52, updated"));
  const texts = await page.$$eval(".item .tr", (els) => els.map((e) => e.textContent));
  assert.equal(texts.filter((t) => t.startsWith("recent 52")).length, 1);
  assert.ok(texts.indexOf("recent 51") < texts.indexOf("recent 52, updated"));
  await page.close();
});

test("the page reconnects after the server went away and came back", async () => {
  const page = await openPage("?fade=0");
  await host.config({ enabled: false });
  await page.waitForTimeout(300);
  await host.config({ enabled: true });
  // The page retries every 1.5 s; items pushed after it is back show up.
  await assert.doesNotReject(async () => {
    for (let i = 0; i < 40; i++) {
      await host.push({ id: 61, original: "back", text: "back again", done: false });
      if (await page.locator(".item .tr", { hasText: "back again" }).count()) return;
      await page.waitForTimeout(250);
    }
    throw new Error("no item after the server came back");
  });
  await page.close();
});
