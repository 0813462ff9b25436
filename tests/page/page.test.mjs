// The settings page (pairing, printers, fiscal printer, recent jobs) in Chromium.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import * as h from "./harness.mjs";

await h.launch();

const FRONT = { role: "receipt", name: "Front", kind: "network", host: "192.168.1.50", port: 9100 };
const KITCHEN = { role: "kitchen", name: "Kitchen", kind: "path", path: "/dev/usb/lp0" };
const BAR = { role: "bar", name: "Bar USB", kind: "system", queue: "Star_TSP100" };

function fullState() {
  const jobs = [];
  // 25 records, newest first, one minute apart.
  for (let i = 0; i < 25; i++) {
    jobs.push({
      at: 1700000000 - i * 60,
      role: i % 2 ? "kitchen" : "receipt",
      printer: i % 2 ? "Kitchen" : "Front",
      bytes: 512 + i,
      ok: i !== 1,
      attempts: i === 1 ? 3 : 1,
      error: i === 1 ? "printer_offline" : null,
    });
  }
  return {
    ...h.freshState(),
    allowed_origins: ["https://pos.example.com", "https://second.example.com"],
    printers: [FRONT, KITCHEN, BAR],
    fiscal: { protocol: "posnet", name: "Till", link: "network", host: "192.168.1.60", port: 6666 },
    scale: h.serialScale({ protocol: "toledo", data_bits: 7, parity: "even" }),
    jobs,
    system_printers: ["Star_TSP100", "Epson_TM20"],
    serial_ports: ["/dev/ttyS0", "/dev/ttyUSB0"],
  };
}

const rowTexts = (page, list) =>
  page.evaluate((id) => [...document.querySelectorAll(`#${id} > li > span:first-child`)].map((s) => s.textContent), list);

// Installed in the page (window.__probe) by the tests of the status line: the element
// that scrolls the cards, the part of the window where it shows them, and what the
// line lies over. Runs in the page, so it refers to nothing outside itself.
function installProbe() {
  const line = () => document.getElementById("message");
  // The nearest ancestor of the cards that scrolls them, else the document.
  function scroller() {
    for (let e = document.getElementById("printers").parentElement; e && e !== document.documentElement; e = e.parentElement) {
      const overflow = getComputedStyle(e).overflowY;
      if ((overflow === "auto" || overflow === "scroll") && e.scrollHeight > e.clientHeight) return e;
    }
    return document.scrollingElement;
  }
  function shown() {
    const s = scroller();
    if (s === document.scrollingElement) return { top: 0, left: 0, bottom: innerHeight, right: innerWidth };
    const r = s.getBoundingClientRect();
    const top = r.top + s.clientTop;
    const left = r.left + s.clientLeft;
    return {
      top: Math.max(0, top),
      left: Math.max(0, left),
      bottom: Math.min(innerHeight, top + s.clientHeight),
      right: Math.min(innerWidth, left + s.clientWidth),
    };
  }
  const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  const clip = (a, b) => ({
    top: Math.max(a.top, b.top),
    left: Math.max(a.left, b.left),
    bottom: Math.min(a.bottom, b.bottom),
    right: Math.min(a.right, b.right),
  });
  const name = (c) => {
    const field = c.getAttribute("name");
    const text = c.textContent.replace(/\s+/g, " ").trim().slice(0, 24);
    return `${c.tagName.toLowerCase()}${c.id ? "#" + c.id : ""}${field ? `[name=${field}]` : ""} "${text}"`;
  };
  // What the line lies over where the page is scrolled now: the part of a control that
  // can be seen (and so pressed), a point of the line that a click would pass, or the
  // line itself out of the window.
  function coveredHere() {
    const box = line().getBoundingClientRect();
    const found = [];
    if (box.top < 0 || box.bottom > innerHeight || box.height === 0) found.push(`line out of view at ${box.top}-${box.bottom}`);
    const view = shown();
    for (const c of document.querySelectorAll("button, input, select, textarea, a[href], [tabindex]")) {
      if (line().contains(c) || !c.checkVisibility()) continue;
      const seen = clip(c.getBoundingClientRect(), view);
      if (seen.bottom > seen.top && seen.right > seen.left && overlap(seen, box)) found.push(name(c));
    }
    for (let i = 1; i < 8; i++) {
      for (let j = 1; j < 4; j++) {
        const hit = document.elementFromPoint(box.left + (box.width * i) / 8, box.top + (box.height * j) / 4);
        if (hit && !line().contains(hit)) found.push(`a click on the line reaches ${name(hit)}`);
      }
    }
    return found;
  }
  window.__probe = {
    // Every scroll position, `step` px apart, top and bottom included.
    covered(step = 40) {
      const s = scroller();
      const start = s.scrollTop;
      const max = s.scrollHeight - s.clientHeight;
      const found = new Set();
      for (let y = 0; ; y = Math.min(y + step, max)) {
        s.scrollTop = y;
        for (const what of coveredHere()) found.add(what);
        if (y >= max) break;
      }
      s.scrollTop = start;
      return [...found].slice(0, 12);
    },
    // Scrolls the element's centre to the height of the line's centre; answers where a
    // click there lands: the element's centre across, the line's centre down.
    under(selector) {
      const element = document.querySelector(selector);
      const s = scroller();
      const target = () => element.getBoundingClientRect();
      const box = () => line().getBoundingClientRect();
      s.scrollTop += (target().top + target().bottom) / 2 - (box().top + box().bottom) / 2;
      const b = box();
      const x = (target().left + target().right) / 2;
      return { x, y: (b.top + b.bottom) / 2, acrossLine: x > b.left && x < b.right };
    },
    // Scrolls the element's foot to just above the line, or above the window's foot.
    toFoot(selector) {
      const s = scroller();
      const foot = Math.min(line().getBoundingClientRect().top, shown().bottom);
      s.scrollTop += document.querySelector(selector).getBoundingClientRect().bottom - foot + 2;
    },
    top() {
      scroller().scrollTop = 0;
    },
    // How far the element is from being wholly seen, and whether the line lies over it.
    seen(selector) {
      const r = document.querySelector(selector).getBoundingClientRect();
      const view = shown();
      const cut = Math.max(0, view.top - r.top) + Math.max(0, r.bottom - view.bottom);
      return { cut: Math.round(cut), underLine: overlap(r, line().getBoundingClientRect()) };
    },
    lines() {
      const l = line();
      const style = getComputedStyle(l);
      const text = l.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
      return Math.round(text / parseFloat(style.lineHeight));
    },
  };
}

describe("settings page", { skip: h.skipReason }, () => {
  before(() => {});
  after(() => h.close());

  test("an empty bridge shows the code, the address and the empty-list texts", async () => {
    for (const colorScheme of ["light", "dark"]) {
      const page = await h.openPage(h.freshState(), { colorScheme });
      await h.waitText(page, "#token", "K7MPQ2XA");
      assert.equal(await h.text(page, "#address"), "ws://127.0.0.1:17811");
      assert.equal(await h.text(page, "#printers"), "No printers yet. Add a network printer below.");
      assert.equal(await h.text(page, "#fiscal-current"), "No fiscal printer.");
      assert.equal(await h.text(page, "#jobs"), "No print jobs yet.");
      assert.equal(await h.hidden(page, "#fiscal-check"), true);
      assert.equal(await h.hidden(page, "#fiscal-remove"), true);
      assert.equal(await h.text(page, "#scale-current"), "No scale.");
      assert.equal(await h.hidden(page, "#scale-test"), true);
      // Only the network fields of the printer form show at first.
      assert.equal(await h.hidden(page, "#add [name=host]"), false);
      assert.equal(await h.hidden(page, "#system-printers"), true);
      assert.equal(await h.hidden(page, "#fiscal [name=path]"), true);
      const colours = await page.evaluate(() => {
        const css = (s) => getComputedStyle(document.querySelector(s));
        return { bg: css("body").backgroundColor, fg: css("body").color, card: css(".card").backgroundColor };
      });
      assert.deepEqual(
        colours,
        colorScheme === "light"
          ? { bg: "rgb(255, 255, 255)", fg: "rgb(12, 13, 15)", card: "rgb(250, 250, 250)" }
          : { bg: "rgb(12, 13, 15)", fg: "rgb(243, 243, 244)", card: "rgb(22, 23, 26)" },
      );
      await h.screenshot(page, `empty-${colorScheme}`);
      assert.deepEqual(page.errors, []);
      await page.closeAll();
    }
  });

  test("a full bridge lists printers, the fiscal printer and the 20 newest jobs in local time", async () => {
    for (const colorScheme of ["light", "dark"]) {
      const page = await h.openPage(fullState(), { colorScheme, timezoneId: "Asia/Tokyo" });
      await h.waitText(page, "#fiscal-current", "Till · Posnet · 192.168.1.60:6666");
      assert.deepEqual(await rowTexts(page, "printers"), [
        "Front · receipt · 192.168.1.50:9100",
        "Kitchen · kitchen · /dev/usb/lp0",
        "Bar USB · bar · Star_TSP100",
      ]);
      assert.equal(await page.inputValue("#origin"), "https://pos.example.com");
      assert.equal(await h.hidden(page, "#fiscal-check"), false);
      const jobs = await rowTexts(page, "jobs");
      assert.equal(jobs.length, 20);
      // 1700000000 is 22:13:20 UTC, 07:13:20 in Tokyo.
      assert.equal(jobs[0], "07:13:20 · receipt → Front · 512 bytes");
      assert.equal(jobs[19], "06:54:20 · kitchen → Kitchen · 531 bytes");
      const outcomes = await page.evaluate(() =>
        [...document.querySelectorAll("#jobs > li > span:last-child")].slice(0, 2).map((s) => s.textContent),
      );
      assert.deepEqual(outcomes, ["printed", "failed: printer_offline"]);
      await h.waitText(page, "#scale-current", "Counter · Mettler Toledo 8217 · /dev/ttyUSB0 · 9600 7E1");
      await page.locator("#scale-tare").waitFor();
      await page.click("#scale-live");
      await h.waitText(page, "#scale-weight", "1.235 kg");
      await page.click("#scale-live");
      await h.screenshot(page, `full-${colorScheme}`);
      assert.deepEqual(page.errors, []);
      await page.closeAll();
    }
  });

  test("texts from settings, devices and the job log are shown as text, never as markup", async () => {
    const evil = '<img src=x id="injected">';
    const state = fullState();
    state.printers = [{ role: `r${evil}`, name: `n${evil}`, kind: "system", queue: `q${evil}` }];
    state.system_printers = [`q${evil}`];
    state.allowed_origins = [`https://a${evil}`];
    state.fiscal = { protocol: `p${evil}`, name: `f${evil}`, link: "serial", path: `/dev/${evil}`, baud: 9600 };
    state.scale = { ...state.scale, name: `s${evil}`, path: `/dev/${evil}` };
    state.serial_ports = [`/dev/${evil}`];
    state.jobs = [{ at: 1700000000, role: `r${evil}`, printer: `n${evil}`, bytes: 1, ok: false, attempts: 3, error: `e${evil}` }];
    const page = await h.openPage(state, {
      plans: { fiscal_status: [{ reply: { ok: false, error: `x${evil}`, detail: `d${evil}` } }] },
    });
    await h.waitText(page, "#fiscal-current", `f${evil} · p${evil} · /dev/${evil} · 9600`);
    assert.equal((await rowTexts(page, "printers"))[0], `n${evil} · r${evil} · q${evil}`);
    assert.match((await rowTexts(page, "jobs"))[0], new RegExp(`r<img.* → n<img`));
    assert.equal(await page.inputValue("#origin"), `https://a${evil}`);
    await h.waitText(page, "#scale-current", `s${evil} · Mettler Toledo 8217 · /dev/${evil} · 9600 7E1`);
    await page.click("#fiscal-check");
    await h.waitText(page, "#message", `Fiscal printer problem: x${evil} (d${evil})`);
    assert.equal(await page.locator("#system-printers option").first().textContent(), `q${evil}`);
    assert.equal(await page.locator("#serial-ports option").first().getAttribute("value"), `/dev/${evil}`);
    assert.equal(await page.locator("#injected").count(), 0);
    assert.equal(await page.locator("main img").count(), 0);
    await page.closeAll();
  });

  test("a job server that could not listen is shown in place of the address", async () => {
    // The server tries its port while the window asks for its first status: the
    // failure may come only with a later one.
    const page = await h.openPage(h.freshState(), { clock: true });
    await h.waitText(page, "#token", "K7MPQ2XA");
    assert.equal(await h.text(page, "#address-line"), "Address: ws://127.0.0.1:17811");
    await page.evaluate(() => {
      window.__fake.state.listen_error = "port 17811 is in use by another program";
    });
    await page.clock.runFor(3000);
    await h.waitText(page, "#address-line", "Not listening: port 17811 is in use by another program");
    const colour = await page.evaluate(() => getComputedStyle(document.getElementById("address-line")).color);
    assert.equal(colour, "rgb(180, 35, 24)", "in the colour of failures");
    await h.screenshot(page, "not-listening", page.locator("#pairing-section"));
    assert.deepEqual(page.errors, []);
    await page.closeAll();
  });

  test("the status is asked for at start and every 3 s, even while an answer is late", async () => {
    const page = await h.openPage(h.freshState(), {
      clock: true,
      plans: { status: [{}, { delay: 5000 }] },
    });
    await h.waitText(page, "#token", "K7MPQ2XA");
    await page.clock.runFor(9100);
    const times = (await h.calls(page, "status")).map((c) => c.at);
    assert.equal(times.length, 4);
    const start = times[0];
    assert.deepEqual(
      times.map((t) => Math.round(t - start)),
      [0, 3000, 6000, 9000],
    );
    await page.closeAll();
  });

  test("New code asks for a code, shows it after the refresh, and a failure says so", async () => {
    const page = await h.openPage(h.freshState());
    await h.waitText(page, "#token", "K7MPQ2XA");
    await page.click("#new-code");
    await h.waitText(page, "#token", "NEWCODE1");
    assert.equal(await h.text(page, "#message"), "New code made. Enter it on the POS again.");
    const names = await h.commandNames(page);
    assert.deepEqual(names.slice(names.indexOf("new_pairing_code")), ["new_pairing_code", "status"]);

    await h.plan(page, "new_pairing_code", { reject: "Permission denied (os error 13)" });
    await page.click("#new-code");
    await h.waitText(page, "#pairing-note", "New code not saved: Permission denied (os error 13)");
    assert.equal(await page.getAttribute("#message", "class"), "bad");
    assert.equal(await h.text(page, "#message"), "New code not saved: Permission denied (os error 13)");
    await page.closeAll();
  });

  test("Add printer stores the entry after the existing ones and resets the form", async () => {
    const cases = [
      {
        what: "network printer with the port emptied",
        fill: async (page) => {
          await page.selectOption("#add [name=role]", "kitchen");
          await page.fill("#add [name=name]", "  Hot line  ");
          await page.fill("#add [name=host]", " 10.0.0.9 ");
          await page.fill("#add [name=port]", "");
        },
        entry: { role: "kitchen", name: "Hot line", kind: "network", host: "10.0.0.9", port: 9100 },
        row: "Hot line · kitchen · 10.0.0.9:9100",
      },
      {
        what: "network printer on its own port",
        fill: async (page) => {
          await page.fill("#add [name=name]", "Back");
          await page.fill("#add [name=host]", "printer.local");
          await page.fill("#add [name=port]", "9101");
        },
        entry: { role: "receipt", name: "Back", kind: "network", host: "printer.local", port: 9101 },
        row: "Back · receipt · printer.local:9101",
      },
      {
        what: "installed printer",
        fill: async (page) => {
          await page.selectOption("#add [name=kind]", "system");
          assert.equal(await h.hidden(page, "#add [name=host]"), true);
          assert.equal(await h.hidden(page, "#add [name=port]"), true);
          assert.equal(await h.hidden(page, "#system-printers"), false);
          await page.selectOption("#system-printers", "Epson_TM20");
          await page.fill("#add [name=name]", "USB");
          await page.selectOption("#add [name=role]", "bar");
        },
        entry: { role: "bar", name: "USB", kind: "system", queue: "Epson_TM20" },
        row: "USB · bar · Epson_TM20",
      },
    ];
    for (const c of cases) {
      const state = fullState();
      const page = await h.openPage(state);
      await h.waitText(page, "#printers > li:first-child > span", "Front · receipt · 192.168.1.50:9100");
      await c.fill(page);
      await page.click("#add [type=submit]");
      await h.waitText(page, "#printers > li:last-child > span", c.row);
      const [save] = await h.calls(page, "save_settings");
      assert.deepEqual(save.args, { printers: [...state.printers, c.entry], allowedOrigins: state.allowed_origins }, c.what);
      assert.equal(await h.text(page, "#message"), "Printer added.");
      const form = await page.evaluate(() => {
        const f = document.getElementById("add").elements;
        return [f.role.value, f.name.value, f.kind.value, f.host.value, f.port.value];
      });
      assert.deepEqual(form, ["receipt", "", "network", "", "9100"], c.what);
      assert.equal(await h.hidden(page, "#add [name=host]"), false, c.what);
      assert.equal(await h.hidden(page, "#system-printers"), true, c.what);
      const names = await h.commandNames(page);
      assert.equal(names[names.indexOf("save_settings") + 1], "status", c.what);
      await page.closeAll();
    }
  });

  test("an installed printer cannot be added while no queue is installed", async () => {
    const page = await h.openPage(h.freshState());
    await h.waitText(page, "#token", "K7MPQ2XA");
    await page.selectOption("#add [name=kind]", "system");
    await page.fill("#add [name=name]", "USB");
    await page.click("#add [type=submit]");
    await page.waitForTimeout(300);
    assert.deepEqual(await h.calls(page, "save_settings"), []);
    await page.closeAll();
  });

  test("Remove drops the printer of its row and keeps the allowed origins", async () => {
    const state = fullState();
    const page = await h.openPage(state);
    await h.waitText(page, "#printers > li:nth-child(2) > span", "Kitchen · kitchen · /dev/usb/lp0");
    await page.click("#printers > li:nth-child(2) button:text('Remove')");
    await h.waitText(page, "#printers > li:nth-child(2) > span", "Bar USB · bar · Star_TSP100");
    const [save] = await h.calls(page, "save_settings");
    assert.deepEqual(save.args, { printers: [FRONT, BAR], allowedOrigins: state.allowed_origins });
    await page.closeAll();
  });

  test("edits wait for the first status, so they never drop printers or empty the origins", async () => {
    const state = fullState();
    // Every status, the polls' too, waits until the test lets them through.
    const page = await h.openPage(state, { plans: { status: Array(10).fill({ hold: "status" }) } });
    await page.fill("#add [name=name]", "Early");
    await page.fill("#add [name=host]", "10.0.0.7");
    assert.equal(await page.isDisabled("#add [type=submit]"), true);
    assert.equal(await page.isDisabled("#save-origin"), true);
    await page.locator("#add [type=submit]").click({ force: true });
    await page.locator("#save-origin").click({ force: true });
    await page.locator("#add").evaluate((f) => f.requestSubmit());
    await page.waitForTimeout(200);
    assert.deepEqual(await h.calls(page, "save_settings"), []);

    await page.evaluate(() => window.__fake.release("status"));
    await h.waitText(page, "#printers > li:first-child > span", "Front · receipt · 192.168.1.50:9100");
    assert.equal(await page.isDisabled("#add [type=submit]"), false);
    await page.click("#add [type=submit]");
    await h.waitText(page, "#printers > li:last-child > span", "Early · receipt · 10.0.0.7:9100");
    const saved = await h.stored(page);
    assert.equal(saved.printers.length, 4);
    assert.deepEqual(saved.allowed_origins, state.allowed_origins);
    await page.closeAll();
  });

  test("two quick clicks and a late status neither drop nor bring back printers", async () => {
    const page = await h.openPage(fullState());
    await h.waitText(page, "#printers > li:first-child > span", "Front · receipt · 192.168.1.50:9100");
    // The first save is held; the second Remove comes while it is on its way.
    await h.plan(page, "save_settings", { hold: "save" });
    await page.click("#printers > li:nth-child(1) button:text('Remove')");
    await page.locator("#printers > li:nth-child(2) button:text('Remove')").click({ force: true });
    await page.evaluate(() => window.__fake.release("save"));
    await h.waitText(page, "#printers > li:first-child > span", "Kitchen · kitchen · /dev/usb/lp0");
    assert.equal((await h.calls(page, "save_settings")).length, 1);

    // A status asked for before the next change but answered after it is old news.
    await h.plan(page, "status", { hold: "late" });
    await page.evaluate(() => {
      window.bridgePage.refresh();
    });
    await page.click("#printers > li:nth-child(1) button:text('Remove')");
    await h.waitText(page, "#printers > li:first-child > span", "Bar USB · bar · Star_TSP100");
    await page.evaluate(() => window.__fake.release("late"));
    await page.waitForTimeout(200);
    assert.deepEqual(await rowTexts(page, "printers"), ["Bar USB · bar · Star_TSP100"]);
    await page.fill("#add [name=name]", "New");
    await page.click("#add [type=submit]");
    await h.waitText(page, "#printers > li:last-child > span", "New · receipt · :9100");
    assert.deepEqual(
      (await h.stored(page)).printers.map((p) => p.name),
      ["Bar USB", "New"],
    );
    await page.closeAll();
  });

  test("Save site sends the field as typed; the poll leaves the field alone while it has focus", async () => {
    const page = await h.openPage({ ...fullState(), allowed_origins: ["https://pos.example.com"] });
    await h.waitText(page, "#printers > li:first-child > span", "Front · receipt · 192.168.1.50:9100");
    await page.fill("#origin", "  https://new.example.com///  ");
    const polls = (await h.calls(page, "status")).length;
    await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.command === "status" && c.answeredAt).length > n, polls, { timeout: 5000 });
    await page.waitForTimeout(50);
    assert.equal(await page.inputValue("#origin"), "  https://new.example.com///  ");
    await page.click("#save-origin");
    await h.waitText(page, "#message", "Site saved.");
    const [save] = await h.calls(page, "save_settings");
    assert.deepEqual(save.args.allowedOrigins, ["  https://new.example.com///  "]);
    assert.deepEqual(save.args.printers, fullState().printers);
    assert.deepEqual((await h.stored(page)).allowed_origins, ["https://new.example.com"]);
    // Once the field is left, the refresh shows what was stored.
    await page.evaluate(() => document.activeElement.blur());
    await page.evaluate(() => window.bridgePage.refresh());
    await page.waitForFunction(() => document.getElementById("origin").value === "https://new.example.com");

    await page.fill("#origin", "");
    await page.click("#save-origin");
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.command === "save_settings").length === 2);
    assert.deepEqual((await h.calls(page, "save_settings"))[1].args.allowedOrigins, [""]);
    await page.closeAll();
  });

  test("a site saved as a full address shows, once saved, as the origin the program stored", async () => {
    const cases = [
      { typed: "https://POS.example.com/till/index.html?x=1", stored: "https://pos.example.com", press: "#save-origin" },
      { typed: " https://pos.example.com:8443/till/ ", stored: "https://pos.example.com:8443", key: "Enter" },
    ];
    for (const c of cases) {
      const page = await h.openPage({ ...fullState(), allowed_origins: [] });
      await h.waitText(page, "#printers > li:first-child > span", "Front · receipt · 192.168.1.50:9100");
      await page.fill("#origin", c.typed);
      if (c.key) await page.press("#origin", c.key);
      else await page.click(c.press);
      await h.waitText(page, "#message", "Site saved.");
      assert.deepEqual((await h.calls(page, "save_settings"))[0].args.allowedOrigins, [c.typed]);
      assert.deepEqual((await h.stored(page)).allowed_origins, [c.stored]);
      const shown = await page
        .waitForFunction((want) => document.getElementById("origin").value === want, c.stored, { timeout: 4000 })
        .then(() => null, () => page.inputValue("#origin"));
      assert.equal(shown, null, `the field shows ${JSON.stringify(shown)} instead of ${JSON.stringify(c.stored)}`);
      await page.closeAll();
    }
  });

  test("a site no page can send is told beside the field; one with a user name is refused", async () => {
    const warning = (site) =>
      `Pages send their site with its scheme (for example https://pos.example.com), so "${site}" admits no page.`;
    const refused = 'Not saved: a site is entered without a user name and "@", for example https://pos.example.com';
    const before = "https://pos.example.com";
    const cases = [
      { typed: "pos.example.com", stored: "pos.example.com", line: warning("pos.example.com") },
      { typed: " localhost:8080/ ", stored: "localhost:8080", line: warning("localhost:8080") },
      { typed: "null", stored: "null", line: "Site saved." },
      { typed: "https://pos.example.com@other.example/", stored: before, line: refused },
    ];
    for (const c of cases) {
      const page = await h.openPage({ ...fullState(), allowed_origins: [before] });
      await h.waitText(page, "#printers > li:first-child > span", "Front · receipt · 192.168.1.50:9100");
      await page.fill("#origin", c.typed);
      await page.click("#save-origin");
      await h.waitText(page, "#message", c.line);
      assert.deepEqual((await h.stored(page)).allowed_origins, [c.stored], c.typed);
      const told = c.line.startsWith("Pages") ? c.line : null;
      await page.evaluate(() => window.bridgePage.refresh());
      assert.equal(await page.getAttribute("#message", "class"), c.line === "Site saved." ? "muted" : "bad", c.typed);
      assert.equal(await h.hidden(page, "#origin-note") ? null : await h.text(page, "#origin-note"), told, c.typed);
      if (told) {
        const colour = await page.evaluate(() => getComputedStyle(document.getElementById("origin-note")).color);
        assert.equal(colour, "rgb(180, 35, 24)", "in the colour of failures");
      }
      if (c.line === refused) {
        assert.equal(await h.text(page, "#printers-note"), refused);
        assert.equal(await page.inputValue("#origin"), c.typed, "the typed text stays to be mended");
      }
      await page.closeAll();
    }

    // Told from the start when the settings hold such a site, until a site with its
    // scheme is saved.
    const page = await h.openPage({ ...fullState(), allowed_origins: ["pos.example.com"] });
    await h.waitText(page, "#origin-note", warning("pos.example.com"));
    await h.screenshot(page, "site-without-scheme", page.locator("#printers-section"));
    await page.fill("#origin", "pos.example.com/till");
    await page.press("#origin", "Enter");
    await h.waitText(page, "#origin-note", warning("pos.example.com/till"));
    await page.fill("#origin", "https://pos.example.com/till");
    await page.click("#save-origin");
    await h.waitText(page, "#message", "Site saved.");
    await page.waitForFunction(() => document.getElementById("origin-note").hidden);
    assert.deepEqual(page.errors, []);
    await page.closeAll();
  });

  test("a failed save shows its error in the card and never looks saved", async () => {
    const page = await h.openPage(fullState());
    await h.waitText(page, "#printers > li:first-child > span", "Front · receipt · 192.168.1.50:9100");
    await h.plan(page, "save_settings", { reject: "No space left on device (os error 28)" });
    await page.fill("#add [name=name]", "Kept");
    await page.fill("#add [name=host]", "10.0.0.5");
    await page.click("#add [type=submit]");
    await h.waitText(page, "#printers-note", "Not saved: No space left on device (os error 28)");
    assert.equal(await h.text(page, "#message"), "Not saved: No space left on device (os error 28)");
    assert.equal(await page.getAttribute("#message", "class"), "bad");
    assert.equal(await page.inputValue("#add [name=name]"), "Kept");

    await h.plan(page, "save_fiscal", { reject: "Read-only file system (os error 30)" });
    await page.fill("#fiscal [name=name]", "Till 2");
    await page.fill("#fiscal [name=host]", "10.0.0.6");
    await page.fill("#fiscal [name=port]", "6666");
    await page.click("#fiscal [type=submit]");
    await h.waitText(page, "#fiscal-note", "Not saved: Read-only file system (os error 30)");
    assert.equal(await page.inputValue("#fiscal [name=name]"), "Till 2");

    await h.plan(page, "save_fiscal", { reject: "Read-only file system (os error 30)" });
    await page.click("#fiscal-remove");
    await h.waitText(page, "#fiscal-note", "Not removed: Read-only file system (os error 30)");
    await page.closeAll();
  });

  test("Test prints on the row's role and reports a printer problem", async () => {
    const page = await h.openPage(fullState());
    await h.waitText(page, "#printers > li:nth-child(2) > span", "Kitchen · kitchen · /dev/usb/lp0");
    await page.click("#printers > li:nth-child(2) button:text('Test')");
    await h.waitText(page, "#message", "Test page sent.");
    assert.deepEqual((await h.calls(page, "test_print"))[0].args, { role: "kitchen" });
    await h.plan(page, "test_print", { reject: "printer_offline" });
    await page.click("#printers > li:nth-child(1) button:text('Test')");
    await h.waitText(page, "#message", "Printer problem: printer_offline");
    assert.equal(await page.getAttribute("#message", "class"), "bad");
    assert.equal(await h.text(page, "#printers-note"), "Printer problem: printer_offline");
    await page.closeAll();
  });

  test("the system printer select keeps the user's choice while the number of queues stays", async () => {
    const page = await h.openPage(fullState());
    await h.waitText(page, "#printers > li:first-child > span", "Front · receipt · 192.168.1.50:9100");
    await page.selectOption("#add [name=kind]", "system");
    await page.selectOption("#system-printers", "Epson_TM20");
    await page.evaluate(() => window.bridgePage.refresh());
    assert.equal(await page.inputValue("#system-printers"), "Epson_TM20");
    await page.evaluate(() => window.__fake.state.system_printers.push("Zebra"));
    await page.evaluate(() => window.bridgePage.refresh());
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll("#system-printers option")].map((o) => o.value)),
      ["Star_TSP100", "Epson_TM20", "Zebra"],
    );
    await page.closeAll();
  });

  test("the fiscal form sends the fields of its link and refuses missing ones", async () => {
    const cases = [
      { what: "network", set: { host: " 10.1.1.1 ", port: "6001" }, link: "network",
        fiscal: { protocol: "novitus_xml", name: "Till", link: "network", host: "10.1.1.1", port: 6001 },
        current: "Till · Novitus (XML) · 10.1.1.1:6001" },
      { what: "serial", set: { path: " /dev/ttyACM0 " }, link: "serial",
        fiscal: { protocol: "novitus_xml", name: "Till", link: "serial", path: "/dev/ttyACM0", baud: 115200 },
        current: "Till · Novitus (XML) · /dev/ttyACM0 · 115200" },
      { what: "network without port", set: { host: "10.1.1.1", port: "" }, link: "network" },
      { what: "network without host", set: { host: "  ", port: "6001" }, link: "network" },
      // Port 0 is outside the field's own range, so the browser refuses the form.
      { what: "network with port 0", set: { host: "10.1.1.1", port: "0" }, link: "network", message: "" },
      { what: "serial without path", set: { path: "   " }, link: "serial" },
    ];
    for (const c of cases) {
      const page = await h.openPage(h.freshState());
      await h.waitText(page, "#token", "K7MPQ2XA");
      await page.fill("#fiscal [name=name]", " Till ");
      await page.selectOption("#fiscal [name=protocol]", "novitus_xml");
      await page.selectOption("#fiscal [name=link]", c.link);
      const serial = c.link === "serial";
      assert.equal(await h.hidden(page, "#fiscal [name=path]"), !serial, c.what);
      assert.equal(await h.hidden(page, "#fiscal [name=baud]"), !serial, c.what);
      assert.equal(await h.hidden(page, "#fiscal [name=host]"), serial, c.what);
      for (const [name, value] of Object.entries(c.set)) await page.fill(`#fiscal [name=${name}]`, value);
      await page.click("#fiscal [type=submit]");
      if (!c.fiscal) {
        const message = c.message ?? "Enter the address and port, or the port name.";
        await h.waitText(page, "#message", message);
        if (message) assert.equal(await page.getAttribute("#message", "class"), "bad", c.what);
        await page.waitForTimeout(100);
        assert.deepEqual(await h.calls(page, "save_fiscal"), [], c.what);
      } else {
        await h.waitText(page, "#fiscal-current", c.current);
        const [save] = await h.calls(page, "save_fiscal");
        assert.equal(JSON.stringify(save.args), JSON.stringify({ fiscal: c.fiscal }), c.what);
        assert.equal(await h.text(page, "#message"), "Fiscal printer saved. Use Check printer to test the connection.");
        assert.equal(await page.inputValue("#fiscal [name=link]"), "network", c.what);
        assert.equal(await h.hidden(page, "#fiscal [name=path]"), true, c.what);
        assert.equal(await page.inputValue("#fiscal [name=name]"), "", c.what);
        await page.click("#fiscal-remove");
        await h.waitText(page, "#fiscal-current", "No fiscal printer.");
        assert.equal(await h.text(page, "#message"), "Fiscal printer removed.");
        assert.deepEqual((await h.calls(page, "save_fiscal"))[1].args, { fiscal: null });
      }
      await page.closeAll();
    }
  });

  test("Check printer shows the model, number and VAT rates, or the problem", async () => {
    const identity = { ok: true, model: "Thermal HD", firmware: "1.02", unique_no: "ABC12345678", online: true };
    const rates = { A: "23,00", B: "8,00", C: "?", D: "", E: "=", F: "?", G: "?" };
    const cases = [
      { answer: { reply: { ...identity, rates, receipt_open: false, daily_report_due: false, paper_out: false } },
        line: "Thermal HD · ABC12345678 · VAT A 23,00%, B 8,00%, E exempt", bad: false },
      { answer: { reply: { ...identity, rates, receipt_open: false, daily_report_due: true, paper_out: true } },
        line: "Thermal HD · ABC12345678 · VAT A 23,00%, B 8,00%, E exempt · daily report needed · no paper", bad: false },
      { answer: { reply: { ok: false, error: "printer_offline", detail: "no reply" } },
        line: "Fiscal printer problem: printer_offline (no reply)", bad: true },
      { answer: { reply: { ok: false, error: "printer_offline" } }, line: "Fiscal printer problem: printer_offline", bad: true },
      { answer: { reject: "no_fiscal_printer" }, line: "Fiscal printer problem: no_fiscal_printer", bad: true },
    ];
    const page = await h.openPage(fullState());
    await h.waitText(page, "#fiscal-current", "Till · Posnet · 192.168.1.60:6666");
    for (const c of cases) {
      // Held until the waiting text has been seen, however slowly the test runs.
      await h.plan(page, "fiscal_status", { ...c.answer, hold: "check" });
      await page.click("#fiscal-check");
      await h.waitText(page, "#message", "Asking the printer…");
      await page.evaluate(() => window.__fake.release("check"));
      await h.waitText(page, "#message", c.line);
      assert.equal(await page.getAttribute("#message", "class"), c.bad ? "bad" : "muted", c.line);
      assert.equal(await h.hidden(page, "#fiscal-note"), !c.bad, c.line);
    }
    await page.closeAll();
  });

  test("an edited Allowed site is kept through refreshes, focused or not, until saved; Enter saves it", async () => {
    const page = await h.openPage({ ...fullState(), allowed_origins: ["https://pos.example.com"] });
    await h.waitText(page, "#printers > li:first-child > span", "Front · receipt · 192.168.1.50:9100");
    assert.equal(await page.inputValue("#origin"), "https://pos.example.com");
    const refreshed = async () => {
      const asked = (await h.calls(page, "status")).length;
      await page.evaluate(() => window.bridgePage.refresh());
      await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.command === "status" && c.answeredAt).length > n, asked);
    };

    // Typed, then left with Tab or by a click elsewhere: the refresh keeps the edit.
    await page.fill("#origin", "https://new.example.com/");
    await page.keyboard.press("Tab");
    await refreshed();
    assert.equal(await page.inputValue("#origin"), "https://new.example.com/", "after Tab");
    await page.click("#printers-section h2");
    await refreshed();
    assert.equal(await page.inputValue("#origin"), "https://new.example.com/", "after a click elsewhere");
    assert.deepEqual(await h.calls(page, "save_settings"), []);

    // Enter saves what the field holds, as the button does.
    await page.focus("#origin");
    await page.keyboard.press("Enter");
    await h.waitText(page, "#message", "Site saved.");
    assert.deepEqual((await h.calls(page, "save_settings"))[0].args.allowedOrigins, ["https://new.example.com/"]);
    // Saved, the field follows the stored value again, focused or not.
    await page.waitForFunction(() => document.getElementById("origin").value === "https://new.example.com");
    await page.evaluate(() => {
      window.__fake.state.allowed_origins = ["https://elsewhere.example.com"];
    });
    await refreshed();
    assert.equal(await page.inputValue("#origin"), "https://elsewhere.example.com");

    // Typing on while a save is on its way: the newer text is not replaced by the
    // stored one when the save answers.
    await h.plan(page, "save_settings", { hold: "save" });
    await page.fill("#origin", "https://one.example.com");
    await page.keyboard.press("Enter");
    await h.waitCalls(page, "save_settings", 2);
    await page.fill("#origin", "https://two.example.com");
    await page.evaluate(() => window.__fake.release("save"));
    await h.waitText(page, "#message", "Site saved.");
    await refreshed();
    assert.equal(await page.inputValue("#origin"), "https://two.example.com");
    assert.deepEqual((await h.stored(page)).allowed_origins, ["https://one.example.com"]);
    await page.closeAll();
  });

  test("what a button answers is seen in the 720x640 window where it was pressed", async () => {
    const page = await h.openPage(fullState());
    await h.waitText(page, "#fiscal-current", "Till · Posnet · 192.168.1.60:6666");
    assert.equal(await page.evaluate(() => document.querySelector("main").lastElementChild.id), "message");
    const identity = { ok: true, model: "Thermal HD", unique_no: "ABC12345678", rates: { A: "23,00" } };
    const cases = [
      { name: "test-sent", press: "#printers > li:nth-child(1) button:text('Test')", seen: ["Test page sent."] },
      { name: "test-failed", press: "#printers > li:nth-child(2) button:text('Test')", plan: ["test_print", { reject: "printer_offline" }],
        seen: ["Printer problem: printer_offline"] },
      { name: "check-failed", press: "#fiscal-check", plan: ["fiscal_status", { hold: "check" }],
        seen: ["Asking the printer…", "Fiscal printer problem: printer_offline"] },
      { name: "check-ok", press: "#fiscal-check", plan: ["fiscal_status", { hold: "check", reply: identity }],
        seen: ["Asking the printer…", "Thermal HD · ABC12345678 · VAT A 23,00%"] },
      { name: "new-code", press: "#new-code", seen: ["New code made. Enter it on the POS again."] },
      { name: "scale-refused", press: "#scale-tare", plan: ["scale_action", { action: "tare", reply: { ok: false, error: "scale_unstable" } }],
        seen: ["The weight is moving. Wait until it is stable."] },
    ];
    await page.locator("#scale-tare").waitFor();
    await page.evaluate(installProbe);
    for (const c of cases) {
      // Each button is pressed where it is, from the top of the page down.
      await page.evaluate(() => window.__probe.top());
      if (c.plan) await h.plan(page, ...c.plan);
      await page.click(c.press);
      for (const [i, text] of c.seen.entries()) {
        const waiting = i < c.seen.length - 1;
        await h.waitInView(page, text);
        await h.screenshot(page, `in-view-${c.name}${waiting ? "-waiting" : ""}`, "view");
        if (waiting) await page.evaluate(() => window.__fake.release("check"));
      }
    }
    // A click on the line is the line's: it passes to nothing beneath.
    const hit = await page.evaluate(() => {
      const line = document.getElementById("message").getBoundingClientRect();
      return document.elementFromPoint(line.left + line.width / 2, line.top + line.height / 2)?.id;
    });
    assert.equal(hit, "message");
    assert.deepEqual(page.errors, []);
    await page.closeAll();
  });

  test("after Save site and Add printer, the focus is back on the button", async () => {
    const page = await h.openPage(fullState());
    await h.waitText(page, "#printers > li:first-child > span", "Front · receipt · 192.168.1.50:9100");
    const focused = () => page.evaluate(() => {
      const e = document.activeElement;
      return e === document.body ? "body" : e.id || e.textContent;
    });
    const enabled = (selector) => page.waitForFunction((s) => !document.querySelector(s).disabled, selector, { timeout: 5000 });

    await page.click("#save-origin");
    await h.waitText(page, "#message", "Site saved.");
    await enabled("#save-origin");
    assert.equal(await focused(), "save-origin");

    await page.fill("#add [name=name]", "Back");
    await page.fill("#add [name=host]", "10.0.0.8");
    await page.click("#add [type=submit]");
    await h.waitText(page, "#message", "Printer added.");
    await enabled("#add [type=submit]");
    assert.equal(await focused(), "Add printer");

    // A refused save gives the button back too, once the next refresh allows edits.
    await h.plan(page, "save_settings", { reject: "Read-only file system (os error 30)" });
    await page.click("#save-origin");
    await h.waitText(page, "#message", "Not saved: Read-only file system (os error 30)");
    await enabled("#save-origin");
    assert.equal(await focused(), "save-origin");
    await page.closeAll();
  });

  test("every closed select shows the whole text of each option, in each language of the scale card", async () => {
    // The engine's own width for the chosen option (field-sizing) against the width
    // the select has in the window.
    const cutOptions = () => {
      const cut = [];
      for (const select of document.querySelectorAll("select")) {
        if (select.closest("[hidden]")) continue;
        const has = select.getBoundingClientRect().width;
        for (const option of select.options) {
          const probe = select.cloneNode(true);
          probe.removeAttribute("id");
          probe.style.cssText = "field-sizing: content; width: auto; min-width: 0; position: absolute; visibility: hidden";
          select.parentNode.append(probe);
          probe.value = option.value;
          const needs = probe.getBoundingClientRect().width;
          probe.remove();
          if (needs > has) cut.push(`${select.closest("form")?.id} ${select.name}: ${option.text} (${Math.ceil(needs)} > ${Math.floor(has)} px)`);
        }
      }
      return cut;
    };
    const choose = (settings) => page.evaluate((list) => {
      for (const [selector, value] of list) {
        const select = document.querySelector(selector);
        select.value = value;
        select.dispatchEvent(new Event("change"));
      }
    }, settings);
    let page;
    for (const locale of ["en-GB", "pl-PL", "tr-TR", "de-DE", "es-ES", "fr-FR", "it-IT", "pt-PT", "ar-EG"]) {
      page = await h.openPage({ ...fullState(), scale: null, system_printers: ["HP_LaserJet_Professional_P1102w_USB"] }, { locale });
      await h.waitText(page, "#printers > li:first-child > span", "Front · receipt · 192.168.1.50:9100");
      const cut = [];
      // Every field of every connection is shown once.
      await choose([["#add [name=kind]", "system"], ["#fiscal [name=link]", "serial"], ["#scale [name=protocol]", "continuous"]]);
      cut.push(...(await page.evaluate(cutOptions)));
      await choose([["#add [name=kind]", "network"], ["#fiscal [name=link]", "network"], ["#scale [name=scale_link]", "network"]]);
      cut.push(...(await page.evaluate(cutOptions)));
      assert.deepEqual([...new Set(cut)], [], locale);
      if (locale === "pl-PL") {
        await choose([["#scale [name=scale_link]", "serial"]]);
        await h.screenshot(page, "selects-polish-scale", page.locator("#scale"));
        await h.screenshot(page, "selects-printers", page.locator("#add"));
      }
      await page.closeAll();
    }
  });

  test("the status line lies over no control at any scroll position, whatever it says", async () => {
    const long = "Permission denied (os error 13) while writing /home/counter/.config/dozez-udirur/dozez-udirur.json";
    const refuse = (reply) => ["scale_action", { action: "tare", reply }];
    const cases = [
      { name: "sent", press: "#printers > li:nth-child(1) button:text('Test')", line: "Test page sent." },
      { name: "failure", plan: ["test_print", { reject: "printer_offline" }], press: "#printers > li:nth-child(2) button:text('Test')",
        line: "Printer problem: printer_offline" },
      { name: "waiting", plan: ["fiscal_status", { hold: "check" }], press: "#fiscal-check", line: "Asking the printer…" },
      { name: "two-lines", plan: ["save_settings", { reject: long }], press: "#save-origin", line: "Not saved: " + long, lines: 2 },
      { name: "scale", plan: refuse({ ok: false, error: "scale_unstable" }), press: "#scale-tare",
        line: "The weight is moving. Wait until it is stable." },
      { name: "arabic", locale: "ar-EG", plan: refuse({ ok: false, error: "scale_unstable" }), press: "#scale-tare",
        line: (page) => page.evaluate(() => window.SCALE_I18N.ar.e_scale_unstable) },
    ];
    for (const c of cases) {
      const page = await h.openPage(fullState(), { locale: c.locale });
      await h.waitText(page, "#printers > li:nth-child(2) > span", "Kitchen · kitchen · /dev/usb/lp0");
      await page.locator("#scale-tare").waitFor();
      await page.evaluate(installProbe);
      if (c.plan) await h.plan(page, ...c.plan);
      await page.click(c.press);
      await h.waitText(page, "#message", typeof c.line === "function" ? await c.line(page) : c.line);
      assert.equal(await page.evaluate(() => window.__probe.lines()), c.lines ?? 1, c.name);
      assert.deepEqual(await page.evaluate(() => window.__probe.covered()), [], c.name);
      await page.evaluate(() => window.__probe.toFoot("#fiscal-remove"));
      await h.screenshot(page, `line-over-nothing-${c.name}`, "view");
      await page.evaluate(() => window.__fake.release("check"));
      assert.deepEqual(page.errors, [], c.name);
      await page.closeAll();
    }
  });

  test("a click on the status line presses nothing, wherever the page is scrolled", async () => {
    const page = await h.openPage(fullState());
    await h.waitText(page, "#printers > li:nth-child(3) > span", "Bar USB · bar · Star_TSP100");
    await page.locator("#scale-tare").waitFor();
    await page.evaluate(installProbe);
    // A filled printer form, so a click that reached "Add printer" would add one.
    await page.fill("#add [name=name]", "Ghost");
    await page.fill("#add [name=host]", "10.0.0.99");
    await page.click("#printers > li:nth-child(1) button:text('Test')");
    await h.waitText(page, "#message", "Test page sent.");
    const before = (await h.commandNames(page)).filter((c) => c !== "status").length;
    const buttons = [
      "#add [type=submit]",
      "#printers > li:nth-child(3) button[data-remove]",
      "#printers > li:nth-child(2) button",
      "#save-origin",
      "#fiscal-check",
      "#fiscal-remove",
      "#scale-live",
      "#scale-tare",
      "#scale-remove",
    ];
    for (const selector of buttons) {
      const at = await page.evaluate((s) => window.__probe.under(s), selector);
      assert.equal(at.acrossLine, true, selector);
      await page.mouse.click(at.x, at.y);
    }
    await page.waitForTimeout(300);
    const after = (await h.commandNames(page)).filter((c) => c !== "status");
    assert.deepEqual(after.slice(before), []);
    assert.equal(await h.text(page, "#message"), "Test page sent.");
    assert.equal((await h.stored(page)).printers.length, 3);
    await page.closeAll();
  });

  test("a message of two lines leaves the focused field in view, clear of the line", async () => {
    const long = "Read-only file system (os error 30) while writing /home/counter/.config/dozez-udirur/dozez-udirur.json";
    const page = await h.openPage(fullState());
    await h.waitText(page, "#printers > li:nth-child(1) > span", "Front · receipt · 192.168.1.50:9100");
    await page.evaluate(installProbe);
    await page.click("#printers > li:nth-child(1) button:text('Test')");
    await h.waitText(page, "#message", "Test page sent.");
    // The site field at the foot of what is seen, typed into, then Enter refused.
    await page.focus("#origin");
    await page.evaluate(() => window.__probe.toFoot("#origin"));
    assert.deepEqual(await page.evaluate(() => window.__probe.seen("#origin")), { cut: 0, underLine: false });
    await page.keyboard.type("/x");
    await h.plan(page, "save_settings", { reject: long });
    await page.keyboard.press("Enter");
    await h.waitText(page, "#message", "Not saved: " + long);
    assert.equal(await page.evaluate(() => window.__probe.lines()), 2);
    assert.equal(await page.evaluate(() => document.activeElement.id), "origin");
    assert.deepEqual(await page.evaluate(() => window.__probe.seen("#origin")), { cut: 0, underLine: false });
    await h.screenshot(page, "line-two-lines-focused-field", "view");
    await page.closeAll();
  });

  test("the status line takes the direction of its text", async () => {
    const page = await h.openPage(fullState(), { locale: "ar-EG" });
    await h.waitText(page, "#printers > li:nth-child(1) > span", "Front · receipt · 192.168.1.50:9100");
    await page.locator("#scale-tare").waitFor();
    // Where the first and the last character of the line are drawn, left to right.
    const ends = () =>
      page.evaluate(() => {
        const line = document.getElementById("message");
        const text = line.firstChild;
        const x = (from) => {
          const range = document.createRange();
          range.setStart(text, from);
          range.setEnd(text, from + 1);
          return range.getBoundingClientRect().left;
        };
        return { direction: getComputedStyle(line).direction, lastRightOfFirst: x(text.length - 1) > x(0) };
      });
    await h.plan(page, "scale_action", { action: "tare", reply: { ok: false, error: "scale_unstable" } });
    await page.click("#scale-tare");
    const arabic = await page.evaluate(() => window.SCALE_I18N.ar.e_scale_unstable);
    assert.match(arabic, /\.$/);
    await h.waitText(page, "#message", arabic);
    // The full stop ends the sentence on its left.
    assert.deepEqual(await ends(), { direction: "rtl", lastRightOfFirst: false });
    await h.screenshot(page, "line-arabic", "view");
    await page.click("#printers > li:nth-child(1) button:text('Test')");
    await h.waitText(page, "#message", "Test page sent.");
    assert.deepEqual(await ends(), { direction: "ltr", lastRightOfFirst: true });
    await page.closeAll();
  });

  test("a printer whose role an earlier row holds says where its jobs go, and its Test names that printer", async () => {
    const back = { role: "receipt", name: "Back", kind: "network", host: "192.168.1.51", port: 9100 };
    const hot = { role: "kitchen", name: "Hot line", kind: "network", host: "192.168.1.52", port: 9100 };
    const page = await h.openPage({ ...fullState(), printers: [FRONT, back, KITCHEN, hot, BAR] });
    await h.waitText(page, "#printers > li:nth-child(5) > span", "Bar USB · bar · Star_TSP100");
    const notes = () =>
      page.evaluate(() => [...document.querySelectorAll("#printers > li")].map((li) => li.querySelector(".row-note")?.textContent ?? null));
    assert.deepEqual(await notes(), [
      null,
      "Its jobs go to Front, the first receipt printer.",
      null,
      "Its jobs go to Kitchen, the first kitchen printer.",
      null,
    ]);
    // The rows' own texts stay as they are.
    assert.equal((await rowTexts(page, "printers"))[1], "Back · receipt · 192.168.1.51:9100");
    await h.screenshot(page, "printers-same-role", page.locator("#printers"));

    const cases = [
      { row: 1, role: "receipt", line: "Test page sent." },
      { row: 2, role: "receipt", line: "Test page sent to Front." },
      { row: 4, role: "kitchen", line: "Test page sent to Kitchen." },
      { row: 5, role: "bar", line: "Test page sent." },
      { row: 2, role: "receipt", reject: "printer_offline", line: "Printer problem on Front: printer_offline" },
      { row: 1, role: "receipt", reject: "printer_offline", line: "Printer problem: printer_offline" },
    ];
    for (const c of cases) {
      await page.evaluate(() => window.bridgeSay("", false));
      if (c.reject) await h.plan(page, "test_print", { reject: c.reject });
      const asked = (await h.calls(page, "test_print")).length;
      await page.click(`#printers > li:nth-child(${c.row}) button:text('Test')`);
      await h.waitText(page, "#message", c.line);
      assert.deepEqual((await h.calls(page, "test_print"))[asked].args, { role: c.role }, c.line);
      assert.equal(await page.getAttribute("#message", "class"), c.reject ? "bad" : "muted", c.line);
    }

    // With the first receipt printer gone, the next one takes the jobs and its own test.
    await page.click("#printers > li:nth-child(1) button:text('Remove')");
    await h.waitText(page, "#printers > li:nth-child(1) > span", "Back · receipt · 192.168.1.51:9100");
    assert.deepEqual(await notes(), [null, null, "Its jobs go to Kitchen, the first kitchen printer.", null]);
    await page.click("#printers > li:nth-child(1) button:text('Test')");
    await h.waitText(page, "#message", "Test page sent.");
    await page.closeAll();
  });

  test("after Remove the focus goes to the next row's Remove, or to Add printer", async () => {
    const page = await h.openPage(fullState());
    await h.waitText(page, "#printers > li:nth-child(3) > span", "Bar USB · bar · Star_TSP100");
    const focusIs = async (want, what) => {
      const focused = () =>
        page.evaluate(() => {
          const e = document.activeElement;
          if (!e || e === document.body) return "nothing";
          const row = e.closest("#printers > li");
          return (row ? row.firstElementChild.textContent + ": " : "") + e.textContent;
        });
      await page.waitForFunction(() => !document.querySelector("#add [type=submit]").disabled, null, { timeout: 5000 });
      assert.equal(await focused(), want, what);
    };
    // The middle row: its place is taken by the next row, whose Remove gets the focus.
    await page.click("#printers > li:nth-child(2) button:text('Remove')");
    await h.waitText(page, "#printers > li:nth-child(2) > span", "Bar USB · bar · Star_TSP100");
    await focusIs("Bar USB · bar · Star_TSP100: Remove", "middle row");
    // The last row, from the keyboard: no row follows.
    await page.keyboard.press("Enter");
    await h.waitText(page, "#printers > li:last-child > span", "Front · receipt · 192.168.1.50:9100");
    await focusIs("Add printer", "last row");
    // The only row.
    await page.click("#printers > li:nth-child(1) button:text('Remove')");
    await h.waitText(page, "#printers", "No printers yet. Add a network printer below.");
    await focusIs("Add printer", "only row");
    assert.deepEqual((await h.stored(page)).printers, []);
    await page.closeAll();
  });
  test("the keys that scroll a page scroll the cards, at start and after a click on a card's text", async () => {
    const page = await h.openPage(fullState());
    await h.waitText(page, "#printers > li:nth-child(1) > span", "Front · receipt · 192.168.1.50:9100");
    const top = () => page.evaluate(() => document.querySelector(".content").scrollTop);
    assert.equal(await top(), 0);
    await page.keyboard.press("PageDown");
    await page.waitForFunction(() => document.querySelector(".content").scrollTop > 200);
    await page.keyboard.press("Home");
    await page.waitForFunction(() => document.querySelector(".content").scrollTop === 0);
    // Focus on a control, then a click on plain text: the keys scroll again.
    await page.focus("#origin");
    await page.click("#pairing-section h2");
    await page.keyboard.press("End");
    await page.waitForFunction(() => {
      const c = document.querySelector(".content");
      return c.scrollTop > 0 && c.scrollTop + c.clientHeight >= c.scrollHeight - 1;
    });
    await page.closeAll();
  });
});
