// The scale card of the settings page in Chromium.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, afterEach, describe, test } from "node:test";

import * as h from "./harness.mjs";

await h.launch();

const SERIAL_CAS = h.serialScale();

const withScale = (scale) => ({ ...h.freshState(), scale, serial_ports: ["/dev/ttyACM0", "/dev/ttyUSB0"] });

const visible = (page, names) =>
  page.evaluate(
    (list) => list.filter((n) => !document.querySelector(`#scale [name=${n}]`).closest("[hidden]")),
    names,
  );

const FIELDS = ["protocol", "path", "baud", "data_bits", "parity", "stop_bits", "host", "port", "request", "unit", "decimals", "stable_count"];

async function submitScale(page) {
  await page.click("#scale [type=submit]");
}

describe("scale card", { skip: h.skipReason }, () => {
  after(() => h.close());
  afterEach(() => h.serveOriginals());

  test("the card follows the language, falls back to English and is right to left in Arabic", async () => {
    const cases = [
      { locale: "pl-PL", lang: "pl", dir: "", title: "Waga", save: "Zapisz wagę" },
      { locale: "nl-NL", lang: "en", dir: "", title: "Scale", save: "Save scale" },
      { locale: "ar-EG", lang: "ar", dir: "rtl", title: "الميزان", save: "حفظ الميزان" },
      { locale: "tr-TR", lang: "tr", dir: "", title: "Terazi", save: "Teraziyi kaydet" },
    ];
    for (const c of cases) {
      const page = await h.openPage(h.freshState(), { locale: c.locale });
      await h.waitText(page, "#scale-current", (await page.evaluate((l) => window.SCALE_I18N[l].none, c.lang)));
      const card = await page.evaluate(() => {
        const s = document.getElementById("scale-section");
        return { lang: s.lang, dir: s.dir, title: s.querySelector("h2").textContent, page: document.documentElement.lang };
      });
      assert.deepEqual(card, { lang: c.lang, dir: c.dir, title: c.title, page: "en" }, c.locale);
      assert.equal(await h.text(page, "#scale [type=submit]"), c.save, c.locale);
      // The rest of the page stays English and left to right.
      assert.equal(await h.text(page, "#printers-section h2"), "Printers");
      await page.closeAll();
    }
  });

  test("every language has the same keys in the same order, none empty", async () => {
    const page = await h.openPage(h.freshState());
    const tables = await page.evaluate(() => window.SCALE_I18N);
    assert.deepEqual(Object.keys(tables), ["en", "pl", "tr", "de", "es", "fr", "it", "pt", "ar"]);
    const keys = Object.keys(tables.en);
    assert.equal(keys.length, 59);
    for (const [language, table] of Object.entries(tables)) {
      assert.deepEqual(Object.keys(table), keys, language);
      for (const key of keys) assert.ok(table[key].trim() !== "", `${language}.${key}`);
      if (language !== "en") {
        // A translation, not a copy: the sentences differ from English.
        for (const key of ["intro", "legal", "saved", "e_scale_offline"]) assert.notEqual(table[key], tables.en[key], `${language}.${key}`);
      }
    }
    await page.closeAll();
  });

  test("a text missing from the language falls back to English, then to its key", async () => {
    const original = readFileSync(join(h.distDir, "scale-i18n.js"), "utf8");
    const changed = original
      .replace('    save: "Zapisz wagę",\n', "")
      .replaceAll(/^ {4}test: ".*",\n/gm, "");
    assert.notEqual(changed, original);
    h.serveChanged("/scale-i18n.js", changed);
    const page = await h.openPage(h.freshState(), { locale: "pl-PL" });
    await h.waitText(page, "#scale-current", "Brak wagi.");
    assert.equal(await h.text(page, "#scale [type=submit]"), "Save scale");
    assert.equal(await h.text(page, "#scale-test h3"), "test");
    assert.deepEqual(page.errors, [], "the changed script ran under its own digest");
    await page.closeAll();
  });

  test("the fields follow the connection and protocol; presets stay editable and are saved as set", async () => {
    const page = await h.openPage(h.freshState());
    await h.waitText(page, "#scale-current", "No scale.");
    assert.deepEqual(await visible(page, FIELDS), ["protocol", "path", "baud", "data_bits", "parity", "stop_bits"]);
    assert.equal(await h.text(page, "#protocol-help"), "CAS ER Plus: set ECr to 6. CAS PD-II: interface type 6. Many other scales offer this mode too. 9600, 8N1.");
    // Only the speeds that the scale link can open.
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll("#scale [name=baud] option")].map((o) => o.value)),
      ["9600", "19200", "38400", "57600", "115200"],
    );
    assert.equal(await page.inputValue("#scale [name=baud]"), "9600");

    const presets = [
      ["toledo", "7", "even", "1"],
      ["cas", "8", "none", "1"],
      ["nci", "7", "even", "1"],
      ["continuous", "8", "none", "1"],
    ];
    for (const [protocol, dataBits, parity, stopBits] of presets) {
      await page.selectOption("#scale [name=protocol]", protocol);
      const got = await page.evaluate(() =>
        ["data_bits", "parity", "stop_bits"].map((n) => document.querySelector(`#scale [name=${n}]`).value),
      );
      assert.deepEqual(got, [dataBits, parity, stopBits], protocol);
      assert.equal(await h.text(page, "#protocol-help"), await page.evaluate((p) => window.SCALE_I18N.en["h_" + p], protocol));
    }
    assert.deepEqual(await visible(page, FIELDS), [
      "protocol", "path", "baud", "data_bits", "parity", "stop_bits", "request", "unit", "decimals", "stable_count",
    ]);
    await page.selectOption("#scale [name=scale_link]", "network");
    assert.deepEqual(await visible(page, FIELDS), ["protocol", "host", "port", "request", "unit", "decimals", "stable_count"]);
    await page.selectOption("#scale [name=scale_link]", "simulator");
    assert.deepEqual(await visible(page, FIELDS), []);
    assert.equal(await h.hidden(page, "#protocol-help"), true);

    await page.selectOption("#scale [name=scale_link]", "serial");
    await page.selectOption("#scale [name=protocol]", "toledo");
    await page.selectOption("#scale [name=parity]", "odd");
    await page.selectOption("#scale [name=stop_bits]", "2");
    await page.selectOption("#scale [name=baud]", "19200");
    await page.fill("#scale [name=name]", " Deli ");
    await page.fill("#scale [name=path]", " /dev/ttyACM0 ");
    await submitScale(page);
    await h.waitCalls(page, "save_scale", 1);
    const [save] = await h.calls(page, "save_scale");
    assert.equal(
      JSON.stringify(save.args.scale),
      JSON.stringify({
        name: "Deli", protocol: "toledo", request: "", unit: "kg", decimals: 3, stable_count: 3,
        link: "serial", path: "/dev/ttyACM0", baud: 19200, data_bits: 7, parity: "odd", stop_bits: 2,
      }),
    );
    await page.closeAll();
  });

  test("save builds the scale of each connection, refuses a missing port and a failed save", async () => {
    const cases = [
      { what: "simulator needs no port", link: "simulator", fill: {},
        scale: { name: "Try", protocol: "cas", request: "", unit: "kg", decimals: 3, stable_count: 3, link: "simulator", grams: 355 },
        current: "Try · Simulator (no scale, for trying out)" },
      { what: "network, continuous, asked with W", link: "network", protocol: "continuous",
        fill: { host: " 10.0.0.70 ", port: "4001" }, selects: { request: "w", unit: "g", decimals: "1", stable_count: "5" },
        scale: { name: "Try", protocol: "continuous", request: "W\r", unit: "g", decimals: 1, stable_count: 5, link: "network", host: "10.0.0.70", port: 4001 },
        current: "Try · Text line (generic) · 10.0.0.70:4001" },
      { what: "serial, continuous, asked with ENQ", link: "serial", protocol: "continuous",
        fill: { path: "/dev/ttyUSB0" }, selects: { request: "enq" },
        scale: { name: "Try", protocol: "continuous", request: "\u0005", unit: "kg", decimals: 3, stable_count: 3, link: "serial", path: "/dev/ttyUSB0", baud: 9600, data_bits: 8, parity: "none", stop_bits: 1 },
        current: "Try · Text line (generic) · /dev/ttyUSB0 · 9600 8N1" },
      { what: "network without host", link: "network", fill: { host: " ", port: "4001" } },
      { what: "network without port", link: "network", fill: { host: "10.0.0.70", port: "" } },
      { what: "serial without path", link: "serial", fill: { path: "  " } },
    ];
    for (const c of cases) {
      const page = await h.openPage(h.freshState());
      await h.waitText(page, "#scale-current", "No scale.");
      await page.fill("#scale [name=name]", "Try");
      await page.selectOption("#scale [name=scale_link]", c.link);
      if (c.protocol) await page.selectOption("#scale [name=protocol]", c.protocol);
      for (const [name, value] of Object.entries(c.fill)) await page.fill(`#scale [name=${name}]`, value);
      for (const [name, value] of Object.entries(c.selects || {})) await page.selectOption(`#scale [name=${name}]`, value);
      await submitScale(page);
      if (!c.scale) {
        await h.waitText(page, "#scale-save-note", "Enter the port name, or the address and port.");
        assert.equal(await page.getAttribute("#message", "class"), "bad", c.what);
        assert.deepEqual(await h.calls(page, "save_scale"), [], c.what);
        await page.closeAll();
        continue;
      }
      await h.waitText(page, "#scale-current", c.current);
      const names = await h.commandNames(page);
      const from = names.indexOf("save_scale");
      assert.deepEqual(names.slice(from, from + 2), ["save_scale", "status"], c.what);
      assert.equal(JSON.stringify((await h.calls(page, "save_scale"))[0].args.scale), JSON.stringify(c.scale), c.what);
      assert.equal(await h.text(page, "#message"), "Scale saved. Put something on it and start the live weight.");
      await h.waitCalls(page, "scale_action", 1);
      assert.deepEqual((await h.calls(page, "scale_action"))[0].args, { action: "info" }, c.what);
      assert.equal(await h.hidden(page, "#scale-test"), false, c.what);
      await page.closeAll();
    }

    const page = await h.openPage(withScale(SERIAL_CAS));
    await h.waitText(page, "#scale-current", "Counter · CAS (ENQ / DC1, ECR type 6) · /dev/ttyUSB0 · 9600 8N1");
    await h.plan(page, "save_scale", { reject: "Permission denied (os error 13)" });
    await page.fill("#scale [name=name]", "Other");
    await page.fill("#scale [name=path]", "/dev/ttyACM0");
    await submitScale(page);
    await h.waitText(page, "#scale-save-note", "Scale not saved: Permission denied (os error 13)");
    assert.equal(await page.getAttribute("#message", "class"), "bad");
    assert.equal(await h.hidden(page, "#scale-test"), false);
    const names = await h.commandNames(page);
    assert.notEqual(names.at(-1), "status");
    await page.closeAll();
  });

  test("the current scale text", async () => {
    const cases = [
      [SERIAL_CAS, "Counter · CAS (ENQ / DC1, ECR type 6) · /dev/ttyUSB0 · 9600 8N1"],
      [{ name: "Deli", protocol: "toledo", link: "serial", path: "/dev/ttyS0", baud: 19200, data_bits: 7, parity: "even", stop_bits: 2 },
        "Deli · Mettler Toledo 8217 · /dev/ttyS0 · 19200 7E2"],
      [{ name: "Old", link: "serial", path: "/dev/ttyS1", baud: 9600 }, "Old · Text line (generic) · /dev/ttyS1 · 9600 8N1"],
      [{ name: "Net", protocol: "nci", link: "network", host: "10.0.0.70", port: 4001 }, "Net · NCI / Weigh-Tronix ECR · 10.0.0.70:4001"],
      [{ name: "Try", protocol: "cas", link: "simulator", grams: 355 }, "Try · Simulator (no scale, for trying out)"],
    ];
    const page = await h.openPage(withScale(SERIAL_CAS));
    for (const [scale, line] of cases) {
      await page.evaluate((s) => window.renderScale({ scale: s }), scale);
      assert.equal(await h.text(page, "#scale-current"), line);
    }
    await page.closeAll();
  });

  test("Tare, Zero and Clear tare show only where the scale has them", async () => {
    const cases = [
      { scale: { ...SERIAL_CAS, protocol: "toledo" }, shown: ["tare", "zero", "clear-tare"] },
      { scale: { ...SERIAL_CAS, protocol: "nci" }, shown: ["zero"] },
      { scale: SERIAL_CAS, shown: [] },
      { scale: { name: "Try", link: "simulator", grams: 355 }, shown: ["tare", "zero", "clear-tare"] },
      { scale: SERIAL_CAS, info: { reply: { ok: true, capabilities: { tare: true, zero: false } } }, shown: ["tare"] },
      { scale: { ...SERIAL_CAS, protocol: "toledo" }, info: { reject: "no_scale" }, shown: [] },
    ];
    for (const c of cases) {
      const page = await h.openPage(withScale(c.scale), { plans: c.info ? { scale_action: [c.info] } : {} });
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.command === "scale_action" && c.answeredAt));
      await page.waitForTimeout(50);
      const shown = await page.evaluate(() =>
        ["tare", "zero", "clear-tare"].filter((b) => !document.getElementById("scale-" + b).hidden),
      );
      assert.deepEqual(shown, c.shown, JSON.stringify(c));
      // Later refreshes with the same scale do not ask again.
      await page.evaluate(() => window.bridgePage.refresh());
      assert.equal((await h.calls(page, "scale_action")).length, 1);
      await page.closeAll();
    }
  });

  test("a reading shows the weight in kg with its state, an error in the card's language", async () => {
    const cases = [
      { reply: { grams: 1235, net: false, ok: true, stable: true }, weight: "1.235 kg", state: "Stable", cls: "ok" },
      { reply: { grams: 0, net: false, ok: true, stable: true }, weight: "0.000 kg", state: "Stable", cls: "ok" },
      { reply: { grams: 330, net: true, ok: true, stable: false }, weight: "0.330 kg", state: "Not stable yet · Net", cls: "muted" },
      { reply: { grams: 12345678, net: true, ok: true, stable: true }, weight: "12345.678 kg", state: "Stable · Net", cls: "ok" },
      { reply: { grams: null, net: false, ok: true, stable: false }, weight: "—", state: "Not stable yet", cls: "muted" },
      { reply: { net: false, ok: true, stable: false }, weight: "—", state: "Not stable yet", cls: "muted" },
      { reply: { error: "scale_overload", ok: false }, weight: "—", state: "Too heavy for the scale.", cls: "bad" },
      { reply: { error: "scale_offline", ok: false }, weight: "—", state: "The scale does not answer. Check the cable, the port and that the scale is on.", cls: "bad" },
      { reply: { error: "weird_code", ok: false }, weight: "—", state: "weird_code", cls: "bad" },
      { reject: "no_scale", weight: "—", state: "No scale is set up.", cls: "bad" },
      { reject: "worker failed", weight: "—", state: "worker failed", cls: "bad" },
      { locale: "pl-PL", reply: { error: "scale_overload", ok: false }, weight: "—", state: "Za ciężkie dla tej wagi.", cls: "bad" },
      { locale: "pl-PL", reply: { grams: 1500, net: true, ok: true, stable: true }, weight: "1.500 kg", state: "Stabilna · Netto", cls: "ok" },
    ];
    let page = null;
    let locale = null;
    for (const c of cases) {
      if ((c.locale || "en-GB") !== locale) {
        await page?.closeAll();
        locale = c.locale || "en-GB";
        page = await h.openPage(withScale({ ...SERIAL_CAS, protocol: "toledo" }), { locale });
        await page.locator("#scale-tare").waitFor();
      }
      // The live loop's next reading is held until the case is checked: on a slow
      // machine it would otherwise replace the one under test before it is looked at.
      await h.plan(
        page,
        "scale_action",
        { action: "read_once", ...("reject" in c ? { reject: c.reject } : { reply: c.reply }) },
        { action: "read_once", hold: "next" },
      );
      await page.click("#scale-live");
      // Weight, state and style are written together, and looked at together.
      const want = [c.weight, c.state, c.cls];
      const ok = await page
        .waitForFunction(
          (w) => {
            const state = document.getElementById("scale-state");
            const got = [document.getElementById("scale-weight").textContent, state.textContent, state.className];
            return got.every((x, i) => x === w[i]);
          },
          want,
          { timeout: 4000 },
        )
        .then(() => true, () => false);
      const seen = await page.evaluate(() => [
        document.getElementById("scale-weight").textContent,
        document.getElementById("scale-state").textContent,
        document.getElementById("scale-state").className,
      ]);
      assert.ok(ok, `${JSON.stringify(seen)} instead of ${JSON.stringify(want)}`);
      await page.click("#scale-live");
      await page.evaluate(() => window.__fake.release("next"));
    }
    await page.closeAll();
  });

  test("live weight asks again 400 ms after each answer, however slow, until stopped", async () => {
    const page = await h.openPage(withScale(SERIAL_CAS), { clock: true });
    await page.clock.runFor(100);
    const slow = [700, 50, 1300, 10, 500].map((delay) => ({ delay, action: "read_once" }));
    await h.plan(page, "scale_action", ...slow);
    await page.click("#scale-live");
    assert.equal(await h.text(page, "#scale-live"), "Stop");
    await page.clock.runFor(700 + 50 + 1300 + 10 + 500 + 4 * 400 + 50);
    await page.click("#scale-live");
    assert.equal(await h.text(page, "#scale-live"), "Live weight");
    const reads = (await h.calls(page, "scale_action")).filter((c) => c.args.action === "read_once");
    assert.equal(reads.length, 5);
    for (let i = 1; i < reads.length; i++) assert.equal(Math.round(reads[i].at - reads[i - 1].answeredAt), 400, `read ${i}`);
    await page.clock.runFor(3000);
    const after = (await h.calls(page, "scale_action")).filter((c) => c.args.action === "read_once");
    assert.equal(after.length, reads.length, "nothing after the stop");
    await page.closeAll();
  });

  test("Stop then Start while a read is on its way leaves one loop", async () => {
    const page = await h.openPage(withScale(SERIAL_CAS), { clock: true });
    await page.clock.runFor(100);
    await h.plan(page, "scale_action", { delay: 1000, action: "read_once" });
    await page.click("#scale-live");
    await page.clock.runFor(100);
    await page.click("#scale-live");
    await page.clock.runFor(100);
    await h.plan(page, "scale_action", ...Array.from({ length: 20 }, () => ({ delay: 200, action: "read_once" })));
    await page.click("#scale-live");
    await page.clock.runFor(6000);
    const reads = (await h.calls(page, "scale_action")).filter((c) => c.args.action === "read_once");
    // One loop: never two reads on their way at once after the first answer, and
    // each later read starts 400 ms after an answer.
    const later = reads.slice(2);
    assert.ok(later.length >= 8 && later.length <= 10, `${later.length} reads`);
    for (let i = 1; i < later.length; i++) {
      assert.ok(later[i].at >= later[i - 1].answeredAt + 399, `read ${i} started before the previous answer`);
    }
    await page.closeAll();
  });

  test("Tare reads once when stopped; a refused command is shown in the card's language", async () => {
    const page = await h.openPage(withScale({ ...SERIAL_CAS, protocol: "toledo" }), { locale: "de-DE" });
    await page.locator("#scale-tare").waitFor();
    await page.click("#scale-tare");
    await h.waitText(page, "#scale-weight", "1.235 kg");
    assert.deepEqual(
      (await h.calls(page, "scale_action")).map((c) => c.args.action),
      ["info", "tare", "read_once"],
    );
    await h.plan(page, "scale_action", { action: "zero", reply: { error: "scale_unstable", ok: false } });
    await page.click("#scale-zero");
    await h.waitText(page, "#message", "Das Gewicht schwankt. Warten Sie, bis es stabil ist.");
    assert.equal(await page.getAttribute("#message", "class"), "bad");
    assert.equal(await h.text(page, "#scale-note"), "Das Gewicht schwankt. Warten Sie, bis es stabil ist.");
    await h.plan(page, "scale_action", { action: "clear_tare", reject: "no_scale" });
    await page.click("#scale-clear-tare");
    await h.waitText(page, "#message", "Es ist keine Waage eingerichtet.");
    assert.deepEqual(
      (await h.calls(page, "scale_action")).map((c) => c.args.action),
      ["info", "tare", "read_once", "zero", "clear_tare"],
    );
    await page.closeAll();
  });

  test("Remove stops the live weight, clears the scale and hides the test panel", async () => {
    const page = await h.openPage(withScale(SERIAL_CAS));
    await h.waitCalls(page, "scale_action", 1);
    await page.waitForFunction(() => document.querySelectorAll("#serial-ports option").length === 2);
    await page.click("#scale-live");
    await h.waitText(page, "#scale-weight", "1.235 kg");
    await page.click("#scale-remove");
    await h.waitText(page, "#scale-current", "No scale.");
    assert.equal(await h.text(page, "#message"), "Scale removed.");
    assert.equal(await h.hidden(page, "#scale-test"), true);
    assert.equal(await h.text(page, "#scale-live"), "Live weight");
    await page.waitForFunction(() => document.querySelectorAll("#serial-ports option").length === 0);
    assert.deepEqual((await h.calls(page, "save_scale"))[0].args, { scale: null });
    const reads = (await h.calls(page, "scale_action")).length;
    await page.waitForTimeout(1000);
    assert.equal((await h.calls(page, "scale_action")).length, reads);
    await page.closeAll();
  });

  test("a status asked for before Remove and answered after it does not bring the scale back", async () => {
    const page = await h.openPage(withScale(SERIAL_CAS));
    await h.waitCalls(page, "scale_action", 1);
    await h.plan(page, "status", { delay: 500 });
    await page.evaluate(() => {
      window.bridgePage.refresh();
    });
    await page.click("#scale-remove");
    await h.waitText(page, "#scale-current", "No scale.");
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.command === "status").every((c) => c.answeredAt));
    await page.waitForTimeout(100);
    assert.equal(await h.text(page, "#scale-current"), "No scale.");
    assert.equal(await h.hidden(page, "#scale-test"), true);
    assert.equal((await h.calls(page, "scale_action")).length, 1);
    await page.closeAll();
  });

  test("a refresh without a scale stops the live weight", async () => {
    const page = await h.openPage(withScale(SERIAL_CAS));
    await h.waitCalls(page, "scale_action", 1);
    await page.click("#scale-live");
    await h.waitText(page, "#scale-weight", "1.235 kg");
    await page.evaluate(() => {
      window.__fake.state.scale = null;
      return window.bridgePage.refresh();
    });
    assert.equal(await h.hidden(page, "#scale-test"), true);
    assert.equal(await h.text(page, "#scale-live"), "Live weight");
    const reads = (await h.calls(page, "scale_action")).length;
    await page.waitForTimeout(1000);
    assert.equal((await h.calls(page, "scale_action")).length, reads);
    await page.closeAll();
  });

  test("in Arabic, weights, addresses and device paths keep their left-to-right order", async () => {
    for (const [locale, name] of [["pl-PL", "polish"], ["ar-EG", "arabic"]]) {
      const page = await h.openPage(withScale({ ...SERIAL_CAS, protocol: "toledo", name: "ميزان ١" }), { locale });
      await page.locator("#scale-tare").waitFor();
      await page.click("#scale-live");
      await page.waitForFunction(() => document.getElementById("scale-weight").textContent === "1.235 kg");
      await page.click("#scale-live");
      const isolation = await page.evaluate(() => {
        const direction = (e) => getComputedStyle(e).direction;
        const current = [...document.querySelectorAll("#scale-current bdi")];
        return {
          weight: direction(document.querySelector("#scale-weight bdi")),
          path: direction(document.querySelector("#scale [name=path]")),
          parts: current.map((b) => [b.textContent, b.dir]),
        };
      });
      assert.deepEqual(isolation, {
        weight: "ltr",
        path: "ltr",
        parts: [["ميزان ١", ""], ["/dev/ttyUSB0", "ltr"], ["9600 8N1", "ltr"]],
      });
      await h.screenshot(page, `scale-${name}`, page.locator("#scale-section"));
      await page.closeAll();
    }
  });

  test("a command that works clears the card's failure; a refused save or removal says what failed", async () => {
    const system = "Permission denied (os error 13)";
    const cases = [
      { locale: "en-GB", moving: "The weight is moving. Wait until it is stable.",
        saved: `Scale not saved: ${system}`, removed: `Scale not removed: ${system}` },
      { locale: "pl-PL", moving: "Wskazanie się zmienia. Poczekaj, aż się ustabilizuje.",
        saved: `Nie zapisano wagi: ${system}`, removed: `Nie usunięto wagi: ${system}` },
      // In the right-to-left card the system's left-to-right text is set apart.
      { locale: "ar-EG", moving: "الوزن يتغير. انتظر حتى يثبت.",
        saved: `لم يُحفظ الميزان: \u2068${system}\u2069`, removed: `لم تتم إزالة الميزان: \u2068${system}\u2069` },
    ];
    for (const c of cases) {
      const page = await h.openPage(withScale({ ...SERIAL_CAS, protocol: "toledo" }), { locale: c.locale });
      await page.locator("#scale-tare").waitFor();
      await h.plan(page, "scale_action", { action: "zero", reply: { error: "scale_unstable", ok: false } });
      await page.click("#scale-zero");
      await h.waitText(page, "#scale-note", c.moving);
      assert.equal(await h.text(page, "#message"), c.moving, c.locale);
      await page.click("#scale-tare");
      await h.waitText(page, "#scale-weight", "1.235 kg");
      assert.equal(await h.hidden(page, "#scale-note"), true, c.locale);
      assert.equal(await h.text(page, "#message"), "", c.locale);

      await h.plan(page, "save_scale", { reject: system }, { reject: system });
      await page.fill("#scale [name=name]", "Other");
      await page.fill("#scale [name=path]", "/dev/ttyACM0");
      await submitScale(page);
      await h.waitText(page, "#scale-save-note", c.saved);
      assert.equal(await h.text(page, "#message"), c.saved, c.locale);
      // The scale is gone from the program all the same, which the next status shows
      // by hiding the panel; held, it cannot come before the look below.
      await h.plan(page, "status", { hold: "after-removal" });
      await page.click("#scale-remove");
      await h.waitText(page, "#scale-save-note", c.removed);
      assert.equal(await page.getAttribute("#message", "class"), "bad", c.locale);
      if (c.locale === "ar-EG") await h.screenshot(page, "scale-remove-refused-arabic", "view");
      assert.equal(await h.hidden(page, "#scale-test"), false, c.locale);
      await page.closeAll();
    }
  });

  test("the test panel's buttons stay under the pointer when a reading or a failure arrives", async () => {
    const firsts = [
      { what: "a stable reading", reply: { grams: 1235, net: true, ok: true, stable: true }, state: "Stable · Net" },
      { what: "a failed reading", reply: { error: "scale_overload", ok: false }, state: "Too heavy for the scale." },
    ];
    const buttons = (page) =>
      page.evaluate(() =>
        ["live", "tare", "zero", "clear-tare", "remove"].map((b) => {
          const r = document.getElementById("scale-" + b).getBoundingClientRect();
          return `${b} ${Math.round(r.left)},${Math.round(r.top)}`;
        }),
      );
    for (const c of firsts) {
      const page = await h.openPage(withScale({ ...SERIAL_CAS, protocol: "toledo" }));
      await page.locator("#scale-clear-tare").waitFor();
      await page.locator("#scale-tare").scrollIntoViewIfNeeded();
      const before = await buttons(page);
      await h.plan(page, "scale_action", { action: "read_once", reply: c.reply });
      await page.click("#scale-tare");
      await h.waitText(page, "#scale-state", c.state);
      assert.deepEqual(await buttons(page), before, c.what);
      // A refused command, then one that works: the note comes and goes below them.
      await h.plan(page, "scale_action", { action: "zero", reply: { error: "scale_unstable", ok: false } });
      await page.click("#scale-zero");
      await h.waitText(page, "#scale-note", "The weight is moving. Wait until it is stable.");
      assert.deepEqual(await buttons(page), before, `${c.what}, refused`);
      await h.screenshot(page, `scale-buttons-${c.reply.ok ? "reading" : "failure"}`, "view");
      await page.click("#scale-tare");
      await page.waitForFunction(() => document.getElementById("scale-note").hidden);
      assert.deepEqual(await buttons(page), before, `${c.what}, then working`);
      await page.closeAll();
    }
  });

  // Where each button of the test panel is drawn in the window, to the fraction of a pixel.
  const buttonBoxes = (page) =>
    page.evaluate(() =>
      Object.fromEntries(
        [...document.querySelectorAll("#scale-test button")].map((b) => {
          const r = b.getBoundingClientRect();
          return [b.id, [r.left, r.top, r.width, r.height]];
        }),
      ),
    );

  test("in every language, no label, reading or failure moves a scale button", async () => {
    const languages = [
      ["en", "en-GB"], ["pl", "pl-PL"], ["tr", "tr-TR"], ["de", "de-DE"], ["es", "es-ES"],
      ["fr", "fr-FR"], ["it", "it-IT"], ["pt", "pt-PT"], ["ar", "ar-EG"],
    ];
    for (const [language, locale] of languages) {
      const page = await h.openPage(withScale({ ...SERIAL_CAS, protocol: "toledo" }), { locale });
      await page.locator("#scale-clear-tare").waitFor();
      await page.locator("#scale-remove").scrollIntoViewIfNeeded();
      const texts = await page.evaluate((l) => window.SCALE_I18N[l], language);
      // The first reading fails with this language's longest error text.
      const longest = Object.keys(texts)
        .filter((k) => k.startsWith("e_"))
        .sort((a, b) => texts[b].length - texts[a].length)[0];
      const before = await buttonBoxes(page);
      assert.equal(Object.keys(before).length, 5, language);
      const same = async (what) => assert.deepEqual(await buttonBoxes(page), before, `${language}: ${what}`);

      await h.plan(
        page,
        "scale_action",
        { action: "read_once", reply: { error: longest.slice(2), ok: false } },
        { action: "read_once", reply: { grams: 1235, net: true, ok: true, stable: true }, hold: "reading" },
        { action: "read_once", hold: "rest" },
      );
      await page.click("#scale-live");
      await h.waitText(page, "#scale-state", texts[longest]);
      assert.equal(await h.text(page, "#scale-live"), texts.stop, language);
      await same("live started, its first reading failed");
      if (["de", "it", "ar"].includes(language)) await h.screenshot(page, `scale-first-failure-${language}`, "view");

      await h.waitCalls(page, "scale_action", 3);
      await page.evaluate(() => window.__fake.release("reading"));
      await h.waitText(page, "#scale-weight", "1.235 kg");
      await same("a reading shown");

      await page.click("#scale-live");
      assert.equal(await h.text(page, "#scale-live"), texts.live, language);
      await same("live stopped");
      await page.evaluate(() => window.__fake.release("rest"));

      await h.plan(page, "scale_action", { action: "zero", reply: { error: "scale_offline", ok: false } });
      await page.click("#scale-zero");
      await h.waitText(page, "#scale-note", texts.e_scale_offline);
      await same("a refused zero");
      await page.closeAll();
    }
  });

  test("a saved, removed or changed scale shows no weight until it gives one", async () => {
    const reading = (page) =>
      page.evaluate(() => [document.getElementById("scale-weight").textContent, document.getElementById("scale-state").textContent]);
    const NONE = ["—", ""];
    const toledo = { ...SERIAL_CAS, protocol: "toledo" };
    const simulator = { name: "Try", protocol: "cas", request: "", unit: "kg", decimals: 3, stable_count: 3, link: "simulator", grams: 355 };
    const held = (page) =>
      page.waitForFunction(() => window.__fake.calls.filter((c) => c.command === "scale_action" && !c.answeredAt).length === 1);

    // Saved: the simulator's weight and the read asked of it before the save do not
    // show beside the Toledo scale saved in its place.
    let page = await h.openPage(withScale(simulator));
    await page.locator("#scale-tare").waitFor();
    await h.plan(
      page,
      "scale_action",
      { action: "read_once", reply: { grams: 355, net: false, ok: true, stable: true } },
      { action: "read_once", reply: { grams: 355, net: false, ok: true, stable: true }, hold: "late" },
    );
    await page.click("#scale-live");
    await h.waitText(page, "#scale-weight", "0.355 kg");
    await held(page);
    await page.fill("#scale [name=name]", "Deli");
    await page.selectOption("#scale [name=protocol]", "toledo");
    await page.fill("#scale [name=path]", "/dev/ttyACM0");
    await submitScale(page);
    await h.waitText(page, "#scale-current", "Deli · Mettler Toledo 8217 · /dev/ttyACM0 · 9600 7E1");
    await page.locator("#scale-tare").waitFor();
    assert.deepEqual(await reading(page), NONE, "after the save");
    await page.evaluate(() => window.__fake.release("late"));
    await page.waitForFunction(() => window.__fake.calls.every((c) => c.answeredAt));
    assert.deepEqual(await reading(page), NONE, "the old scale's late answer");
    await h.plan(page, "scale_action", { action: "read_once", reply: { error: "scale_offline", ok: false } });
    await page.click("#scale-live");
    await h.waitText(page, "#scale-state", "The scale does not answer. Check the cable, the port and that the scale is on.");
    assert.deepEqual(await reading(page), ["—", "The scale does not answer. Check the cable, the port and that the scale is on."]);
    await page.click("#scale-live");
    await page.closeAll();

    // Removed, then another scale saved: the panel comes back empty.
    page = await h.openPage(withScale(toledo));
    await page.locator("#scale-tare").waitFor();
    await page.click("#scale-tare");
    await h.waitText(page, "#scale-weight", "1.235 kg");
    await page.click("#scale-remove");
    await h.waitText(page, "#scale-current", "No scale.");
    await page.selectOption("#scale [name=scale_link]", "simulator");
    await page.fill("#scale [name=name]", "Try");
    await submitScale(page);
    await h.waitText(page, "#scale-current", "Try · Simulator (no scale, for trying out)");
    assert.equal(await h.hidden(page, "#scale-test"), false);
    assert.deepEqual(await reading(page), NONE, "after remove and save");
    await page.closeAll();

    // Changed elsewhere, seen by a refresh: the live weight goes on, but shows only
    // what the new scale answers, and the buttons are the new scale's.
    page = await h.openPage(withScale(toledo));
    await page.locator("#scale-tare").waitFor();
    await h.plan(
      page,
      "scale_action",
      { action: "read_once", reply: { grams: 1235, net: false, ok: true, stable: true } },
      { action: "read_once", reply: { grams: 1235, net: false, ok: true, stable: true }, hold: "late" },
      { action: "read_once", reply: { grams: 500, net: false, ok: true, stable: false } },
      { action: "read_once", hold: "rest" },
    );
    await page.click("#scale-live");
    await h.waitText(page, "#scale-weight", "1.235 kg");
    await held(page);
    await page.evaluate(() => window.bridgePage.refresh());
    assert.deepEqual(await reading(page), ["1.235 kg", "Stable"], "a refresh with the same scale");
    await page.evaluate(() => {
      window.__fake.state.scale = { ...window.__fake.state.scale, name: "Deli", protocol: "cas", path: "/dev/ttyACM0" };
      return window.bridgePage.refresh();
    });
    assert.equal(await h.text(page, "#scale-current"), "Deli · CAS (ENQ / DC1, ECR type 6) · /dev/ttyACM0 · 9600 8N1");
    assert.deepEqual(await reading(page), NONE, "the refresh that shows another scale");
    await page.waitForFunction(() => document.getElementById("scale-tare").hidden);
    await page.evaluate(() => window.__fake.release("late"));
    await h.waitText(page, "#scale-weight", "0.500 kg");
    assert.equal(await h.text(page, "#scale-state"), "Not stable yet");
    assert.equal(await h.text(page, "#scale-live"), "Stop");
    await page.click("#scale-live");
    await page.evaluate(() => window.__fake.release("rest"));
    const actions = (await h.calls(page, "scale_action")).map((c) => c.args.action);
    assert.deepEqual(actions.filter((a) => a === "info").length, 2, "the changed scale is asked what it can do");
    await page.closeAll();
  });

  test("a refused save or removal stays told until the next one; a working tare ends only a device failure", async () => {
    const system = "Permission denied (os error 13)";
    const refused = `Nie zapisano wagi: ${system}`;
    const page = await h.openPage(withScale({ ...SERIAL_CAS, protocol: "toledo" }), { locale: "pl-PL" });
    await page.locator("#scale-tare").waitFor();
    const told = async (what, line) => {
      assert.equal(await h.text(page, "#message"), line, what);
      assert.equal(await page.getAttribute("#message", "class"), "bad", what);
      assert.equal(await h.text(page, "#scale-save-note"), refused, what);
      assert.equal(await h.hidden(page, "#scale-save-note"), false, what);
    };

    await h.plan(page, "save_scale", { reject: system });
    await page.fill("#scale [name=name]", "Deli");
    await page.selectOption("#scale [name=protocol]", "toledo");
    await page.fill("#scale [name=path]", "/dev/ttyACM0");
    await submitScale(page);
    await h.waitText(page, "#message", refused);
    // The program keeps the refused scale in force until it stops (the file has the
    // old one): the card shows what the status says is in force.
    await page.evaluate(() => window.bridgePage.refresh());
    assert.equal(await h.text(page, "#scale-current"), "Deli · Mettler Toledo 8217 · /dev/ttyACM0 · 9600 7E1");
    await page.click("#scale-tare");
    await h.waitText(page, "#scale-weight", "1.235 kg");
    await told("a working tare", refused);
    // The scale in force was asked what it can do.
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.args.action === "info" && c.answeredAt).length === 2);

    await h.plan(page, "scale_action", { action: "zero", reply: { error: "scale_unstable", ok: false } });
    await page.click("#scale-zero");
    const moving = "Wskazanie się zmienia. Poczekaj, aż się ustabilizuje.";
    await h.waitText(page, "#scale-note", moving);
    await told("a refused zero", moving);
    await page.click("#scale-clear-tare");
    await page.waitForFunction(() => document.getElementById("scale-note").hidden);
    await told("a working clear tare after the refused zero", refused);
    await page.evaluate(() => window.bridgePage.refresh());
    await told("a refresh", refused);

    // The next save ends it; a refused removal is told until the save after it.
    await submitScale(page);
    await h.waitText(page, "#message", "Waga zapisana. Połóż coś na niej i włącz ważenie na żywo.");
    assert.equal(await h.hidden(page, "#scale-save-note"), true);
    await page.locator("#scale-tare").waitFor();
    await h.plan(page, "save_scale", { reject: system });
    await page.click("#scale-remove");
    const notRemoved = `Nie usunięto wagi: ${system}`;
    await h.waitText(page, "#scale-save-note", notRemoved);
    await page.evaluate(() => window.bridgePage.refresh());
    assert.equal(await h.text(page, "#scale-current"), "Brak wagi.");
    assert.equal(await h.text(page, "#message"), notRemoved);
    assert.equal(await h.text(page, "#scale-save-note"), notRemoved);
    await page.closeAll();
  });

  test("a refused save or removal of the scale is no longer told once a later write of the settings works", async () => {
    const system = "Permission denied (os error 13)";
    const cases = [
      { refuse: "save", then: "Add printer", line: "Printer added." },
      { refuse: "save", then: "New code", line: "New code made. Enter it on the POS again." },
      { refuse: "remove", then: "Save fiscal printer", line: "Fiscal printer saved. Use Check printer to test the connection." },
      // A write that is refused too leaves the scale's refusal true.
      { refuse: "save", then: "Add printer", thenRefused: true, line: `Not saved: ${system}` },
    ];
    const steps = {
      "Add printer": async (page) => {
        // Printer edits wait for a status newer than the refused scale save.
        await page.evaluate(() => window.bridgePage.refresh());
        await page.fill("#add [name=name]", "Back");
        await page.fill("#add [name=host]", "10.0.0.8");
        await page.click("#add [type=submit]");
      },
      "New code": (page) => page.click("#new-code"),
      "Save fiscal printer": async (page) => {
        await page.fill("#fiscal [name=name]", "Till");
        await page.fill("#fiscal [name=host]", "10.0.0.6");
        await page.fill("#fiscal [name=port]", "6666");
        await page.click("#fiscal [type=submit]");
      },
    };
    const commands = { "Add printer": "save_settings", "New code": "new_pairing_code", "Save fiscal printer": "save_fiscal" };
    for (const c of cases) {
      const what = `${c.refuse}, then ${c.then}${c.thenRefused ? " refused" : ""}`;
      const page = await h.openPage(withScale({ ...SERIAL_CAS, protocol: "toledo" }));
      await page.locator("#scale-tare").waitFor();
      await h.plan(page, "save_scale", { reject: system });
      if (c.refuse === "save") {
        await page.fill("#scale [name=name]", "Deli");
        await page.selectOption("#scale [name=protocol]", "toledo");
        await page.fill("#scale [name=path]", "/dev/ttyACM0");
        await submitScale(page);
      } else {
        await page.click("#scale-remove");
      }
      const refused = `Scale not ${c.refuse === "save" ? "saved" : "removed"}: ${system}`;
      await h.waitText(page, "#scale-save-note", refused);

      if (c.thenRefused) await h.plan(page, commands[c.then], { reject: system });
      await steps[c.then](page);
      await h.waitText(page, "#message", c.line);
      assert.equal(await h.hidden(page, "#scale-save-note"), Boolean(!c.thenRefused), what);
      if (c.refuse === "save") {
        // A working tare with the status line empty brings back only what is still true.
        await page.evaluate(() => window.bridgeSay("", false));
        await page.click("#scale-tare");
        await h.waitText(page, "#scale-weight", "1.235 kg");
        assert.equal(await h.text(page, "#message"), c.thenRefused ? refused : "", what);
      }
      assert.deepEqual(page.errors, [], what);
      await page.closeAll();
    }
  });

  test("a failed tare, zero or clear tare is no longer told once a reading staff ask for after it works", async () => {
    const moving = "The weight is moving. Wait until it is stable.";
    const offline = "The scale does not answer. Check the cable, the port and that the scale is on.";
    const page = await h.openPage(withScale({ ...SERIAL_CAS, protocol: "toledo" }));
    await page.locator("#scale-clear-tare").waitFor();
    const told = () =>
      page.evaluate(() => {
        const note = document.getElementById("scale-note");
        return [note.hidden ? null : note.textContent, document.getElementById("message").textContent];
      });
    const refuse = async (button, action) => {
      await h.plan(page, "scale_action", { action, reply: { error: "scale_unstable", ok: false } });
      await page.click(button);
      await h.waitText(page, "#scale-note", moving);
    };
    const untold = (what) =>
      page
        .waitForFunction(() => document.getElementById("scale-note").hidden, null, { timeout: 4000 })
        .catch(async () => assert.fail(`${what}: still told ${JSON.stringify(await told())}`));

    // The live weight started after a refused tare.
    await refuse("#scale-tare", "tare");
    await page.click("#scale-live");
    await h.waitText(page, "#scale-weight", "1.235 kg");
    await untold("a working reading");
    assert.deepEqual(await told(), [null, ""]);
    await page.click("#scale-live");

    // While it runs: neither the answer to a reading asked for before the refused zero
    // nor a failed reading shows that the scale works since (nor, for 5 s, a working
    // one: see the next test).
    await h.plan(page, "scale_action", { action: "read_once", hold: "asked-before" });
    await page.click("#scale-live");
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.args.action === "read_once" && !c.answeredAt));
    await refuse("#scale-zero", "zero");
    await h.plan(
      page,
      "scale_action",
      { action: "read_once", reply: { error: "scale_offline", ok: false } },
      { action: "read_once", hold: "after" },
    );
    await page.evaluate(() => window.__fake.release("asked-before"));
    await h.waitText(page, "#scale-state", offline);
    assert.deepEqual(await told(), [moving, moving]);
    await page.click("#scale-live");
    assert.deepEqual(page.errors, []);
    await page.closeAll();
  });

  test("with the live weight on, a failed tare stays told 5 s, unless staff ask for a reading or a command works", async () => {
    const moving = "The weight is moving. Wait until it is stable.";
    const restart = async (page) => {
      await page.click("#scale-live");
      await page.click("#scale-live");
    };
    const cases = [
      { end: "5 s of live weight", step: async () => {}, after: 1500 },
      { end: "a working Clear tare", step: (page) => page.click("#scale-clear-tare"), after: 0 },
      { end: "the live weight started again", step: restart, after: 0 },
    ];
    for (const c of cases) {
      const page = await h.openPage(withScale({ ...SERIAL_CAS, protocol: "toledo" }), { clock: true });
      // Time moves only when the test moves it.
      await page.clock.pauseAt(new Date("2026-03-02T10:00:10Z"));
      await page.clock.runFor(100);
      await page.locator("#scale-clear-tare").waitFor();
      const told = () =>
        page.evaluate(() => [document.getElementById("scale-note").hidden, document.getElementById("message").textContent]);
      await page.click("#scale-live");
      await page.clock.runFor(100);
      assert.equal(await h.text(page, "#scale-weight"), "1.235 kg", c.end);
      await h.plan(page, "scale_action", { action: "tare", reply: { error: "scale_unstable", ok: false } });
      await page.click("#scale-tare");
      await page.clock.runFor(10);
      assert.deepEqual(await told(), [false, moving], c.end);

      // Ten working readings and more in 4 s: the failure is still told.
      await page.clock.runFor(4000);
      const reads = (await h.calls(page, "scale_action")).filter((r) => r.args.action === "read_once" && r.answeredAt);
      assert.ok(reads.length >= 10, `${c.end}: ${reads.length} readings`);
      assert.deepEqual(await told(), [false, moving], `${c.end}: after 4 s of working readings`);

      await c.step(page);
      await page.clock.runFor(10 + c.after);
      assert.deepEqual(await told(), [true, ""], `${c.end} ends it`);
      assert.deepEqual(page.errors, [], c.end);
      await page.closeAll();
    }
  });
});
