// The settings page in headless Chromium: the real dist/ files served on loopback
// with the page's content-security policy, and a scripted stand-in for the window
// commands injected before the page's scripts.

import { createHash } from "node:crypto";
import { mkdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import { standIn } from "./stand_in.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const distDir = process.env.DIST_DIR || resolve(here, "../../dist");
export const artifactDir = process.env.ARTIFACT_DIR || resolve(here, "../../build/test-artifacts");

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8" };
const PAGE_FILES = ["/index.html", "/style.css", "/scale-i18n.js", "/app.js", "/scale.js"];
const SCRIPTS = ["/scale-i18n.js", "/app.js", "/scale.js"];

// Files a test wants served changed (path -> text); cleared with `serveOriginals`.
const overrides = new Map();
export function serveChanged(path, text) {
  overrides.set(path, text);
}
export function serveOriginals() {
  overrides.clear();
}

function fileText(path) {
  return overrides.has(path) ? overrides.get(path) : readFileSync(join(distDir, path));
}

// The same policy the program sends: scripts only from the page itself and by digest.
function policy() {
  const digests = SCRIPTS.map((p) => `'sha256-${createHash("sha256").update(fileText(p)).digest("base64")}'`);
  return [
    "default-src 'self'",
    `script-src 'self' ${digests.join(" ")}`,
    "style-src 'self'",
    "img-src 'self' data:",
    "connect-src ipc: http://ipc.localhost",
  ].join("; ");
}

let server;
export let baseUrl;

async function startServer() {
  server = createServer((req, res) => {
    const path = new URL(req.url, "http://127.0.0.1").pathname;
    const known = PAGE_FILES.includes(path) ? path : "/index.html";
    const headers = { "content-type": TYPES[known.slice(known.lastIndexOf("."))], "cache-control": "no-store" };
    if (known === "/index.html") headers["content-security-policy"] = policy();
    res.writeHead(200, headers);
    res.end(fileText(known));
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  baseUrl = `http://127.0.0.1:${server.address().port}/`;
}

export let browser = null;
export let skipReason = false;

export async function launch() {
  try {
    browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
      ],
    });
  } catch (e) {
    skipReason = `chromium cannot start: ${e.message.split("\n")[0]}`;
    return;
  }
  await startServer();
}

export async function close() {
  await browser?.close();
  server?.close();
}

// An empty bridge as a fresh start has it.
export function freshState() {
  return {
    token: "K7MPQ2XA",
    port: 17811,
    allowed_origins: [],
    printers: [],
    fiscal: null,
    scale: null,
    jobs: [],
    system_printers: [],
    serial_ports: [],
    listen_error: null,
  };
}

// A scale on a serial port, as the settings hold it.
export function serialScale(changes = {}) {
  return {
    name: "Counter",
    protocol: "cas",
    request: "",
    unit: "kg",
    decimals: 3,
    stable_count: 2,
    link: "serial",
    path: "/dev/ttyUSB0",
    baud: 9600,
    data_bits: 8,
    parity: "none",
    stop_bits: 1,
    ...changes,
  };
}

// Opens the page with the stand-in holding `state`. Options: locale, colorScheme,
// timezoneId, clock (install the fake clock before the page loads), plans (command ->
// list of answers planned before the page starts), delay (ms for every answer).
export async function openPage(state, options = {}) {
  const context = await browser.newContext({
    viewport: { width: 720, height: 640 },
    locale: options.locale || "en-GB",
    colorScheme: options.colorScheme || "light",
    timezoneId: options.timezoneId || "UTC",
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  if (options.clock) await page.clock.install({ time: new Date("2026-03-02T10:00:00Z") });
  await page.addInitScript(standIn, { state, plans: options.plans || {}, delay: options.delay || 0 });
  await page.goto(baseUrl);
  page.errors = errors;
  page.closeAll = () => context.close();
  return page;
}

export const calls = (page, command) =>
  page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.command === c), command);
export const commandNames = (page) => page.evaluate(() => window.__fake.calls.map((x) => x.command));
export const plan = (page, command, ...answers) =>
  page.evaluate(([c, a]) => window.__fake.plan(c, ...a), [command, answers]);
export const stored = (page) => page.evaluate(() => window.__fake.state);

export const text = (page, selector) => page.locator(selector).first().textContent();
export const hidden = (page, selector) => page.locator(selector).first().evaluate((e) => e.closest("[hidden]") !== null);

// Waits until `selector`'s text equals `expected`; the failure names what was shown.
export async function waitText(page, selector, expected, timeout = 4000) {
  try {
    await page.waitForFunction(
      ([s, want]) => document.querySelector(s)?.textContent.trim() === want,
      [selector, expected],
      { timeout },
    );
  } catch {
    const shown = await page.evaluate((s) => document.querySelector(s)?.textContent.trim(), selector);
    throw new Error(`${selector} shows ${JSON.stringify(shown)}, expected ${JSON.stringify(expected)}`);
  }
}

export async function waitCalls(page, command, count, timeout = 4000) {
  await page.waitForFunction(
    ([c, n]) => window.__fake.calls.filter((x) => x.command === c).length >= n,
    [command, count],
    { timeout },
  );
}

// Kept as a test artifact: the whole page, only `locator` when given, or with "view"
// what the window shows at its scroll position.
export async function screenshot(page, name, locator) {
  mkdirSync(artifactDir, { recursive: true });
  const path = join(artifactDir, `page-${name}.png`);
  if (locator === "view") await page.screenshot({ path });
  else if (locator) await locator.screenshot({ path });
  else {
    // The cards scroll inside the window, above the status line: the whole page is
    // drawn in a window as tall as both, which then gets its own size back.
    const size = page.viewportSize();
    const height = await page.evaluate(() => {
      const line = document.getElementById("message");
      const cards = line.previousElementSibling;
      return cards.scrollHeight + line.offsetHeight;
    });
    await page.setViewportSize({ width: size.width, height: Math.max(size.height, height) });
    await page.screenshot({ path });
    await page.setViewportSize(size);
  }
}

// Where the status line and the cards' notes show `want`, and whether each is wholly
// inside the window as it is scrolled; with `firstSeen`, only the first place seen, or
// null (runs in the page).
function placesShowing([want, firstSeen]) {
  const places = [...document.querySelectorAll("#message, .note")]
    .filter((e) => e.textContent === want)
    .map((e) => {
      const r = e.getBoundingClientRect();
      const drawn = e.checkVisibility({ opacityProperty: true, visibilityProperty: true }) && r.height > 0;
      const inside = r.top >= 0 && r.bottom <= window.innerHeight && r.left >= 0 && r.right <= window.innerWidth;
      return { id: e.id, top: Math.round(r.top), bottom: Math.round(r.bottom), seen: drawn && inside };
    });
  return firstSeen ? places.find((p) => p.seen) ?? null : places;
}

// Waits until `expected` is seen in the window where the user is; the failure says
// where the text was instead.
export async function waitInView(page, expected, timeout = 4000) {
  if (await page.waitForFunction(placesShowing, [expected, true], { timeout }).then(() => true, () => false)) return;
  const places = await page.evaluate(placesShowing, [expected, false]);
  const height = await page.evaluate(() => window.innerHeight);
  throw new Error(`${JSON.stringify(expected)} is not seen in the ${height} px high window: ${JSON.stringify(places)}`);
}
