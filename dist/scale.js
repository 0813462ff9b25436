"use strict";
// The scale card: its settings form, the live weight and the tare, zero and
// clear-tare commands. Its texts follow the computer's language.
(() => {
  const page = window.bridgePage;
  const say = window.bridgeSay;
  const TEXTS = window.SCALE_I18N || {};
  const LIVE_PAUSE_MS = 400;
  const SIMULATOR_GRAMS = 355;
  // A failed tare, zero or clear tare is told in one note and goes when a later one
  // of them works, or a later reading staff asked for; a reading of the live weight
  // ends it only once it has been told this long. A refused save or removal is told
  // in the other note, kept until the settings are next written.
  const ACTION_NOTE = "scale-note";
  const SAVE_NOTE = "scale-save-note";
  const ACTION_FAILURE_KEPT_MS = 5000;

  // Data bits, parity and stop bits that each protocol's scales usually use.
  const PRESETS = {
    cas: ["8", "none", "1"],
    toledo: ["7", "even", "1"],
    nci: ["7", "even", "1"],
    continuous: ["8", "none", "1"],
  };
  const REQUESTS = { "": "", enq: "\u0005", w: "W\r", p: "P\r", s: "S\r" };

  const $ = (id) => document.getElementById(id);
  const own = (table, key) => table !== undefined && Object.prototype.hasOwnProperty.call(table, key);

  const language = (navigator.language || "").slice(0, 2).toLowerCase() || "en";
  const table = own(TEXTS, language) ? TEXTS[language] : TEXTS.en;
  const english = TEXTS.en;

  function lookup(key) {
    if (own(table, key)) return table[key];
    if (own(english, key)) return english[key];
    return undefined;
  }
  const t = (key) => lookup(key) ?? key;
  const errorFor = (code) => lookup("e_" + code) ?? code;

  const card = $("scale-section");
  const form = $("scale");
  const panel = $("scale-test");
  const liveButton = $("scale-live");
  const field = (name) => form.elements.namedItem(name);

  // --- Texts and fields ----------------------------------------------------------

  card.lang = table === english ? "en" : language;
  if (language === "ar") card.dir = "rtl";
  for (const element of card.querySelectorAll("[data-t]")) element.textContent = t(element.dataset.t);
  for (const element of card.querySelectorAll("[data-ph]")) element.placeholder = t(element.dataset.ph);

  function showScaleFields() {
    const link = field("scale_link").value;
    const protocol = field("protocol").value;
    page.showFields(form, (tags) =>
      tags.includes(link) || (tags.includes("generic") && link !== "simulator" && protocol === "continuous"),
    );
    $("protocol-help").textContent = t("h_" + protocol);
  }

  field("scale_link").addEventListener("change", showScaleFields);
  field("protocol").addEventListener("change", () => {
    const [dataBits, parity, stopBits] = PRESETS[field("protocol").value] || PRESETS.continuous;
    field("data_bits").value = dataBits;
    field("parity").value = parity;
    field("stop_bits").value = stopBits;
    showScaleFields();
  });
  showScaleFields();

  // --- The configured scale ------------------------------------------------------

  // Names, addresses and device paths are set apart, so a right-to-left card does
  // not reorder their characters.
  function isolated(text, ltr) {
    const bdi = document.createElement("bdi");
    if (ltr) bdi.dir = "ltr";
    bdi.textContent = text;
    return bdi;
  }

  function writeCurrent(scale) {
    const current = $("scale-current");
    if (!scale) {
      current.textContent = t("none");
      return;
    }
    const parts = [isolated(scale.name, false)];
    if (scale.link !== "simulator") parts.push(t("p_" + (scale.protocol || "continuous")));
    if (scale.link === "simulator") {
      parts.push(t("simulator"));
    } else if (scale.link === "network") {
      parts.push(isolated(scale.host + ":" + scale.port, true));
    } else {
      const parity = (scale.parity || "none").charAt(0).toUpperCase();
      parts.push(isolated(scale.path, true));
      parts.push(isolated(scale.baud + " " + (scale.data_bits ?? 8) + parity + (scale.stop_bits ?? 1), true));
    }
    current.replaceChildren();
    parts.forEach((part, i) => current.append(...(i > 0 ? [" · ", part] : [part])));
  }

  let portsShown = null;

  function writePorts(ports) {
    const key = JSON.stringify(ports);
    if (key === portsShown) return;
    portsShown = key;
    $("serial-ports").replaceChildren(...ports.map((p) => new Option(p, p)));
  }

  // --- Readings ------------------------------------------------------------------

  function weightText(grams) {
    const sign = grams < 0 ? "-" : "";
    const whole = Math.abs(Math.trunc(grams));
    return sign + Math.floor(whole / 1000) + "." + String(whole % 1000).padStart(3, "0") + " kg";
  }

  // Counts the scales this card has shown: a reading asked of an earlier scale is
  // dropped, so a scale shows a weight only once it gave one.
  let scaleSeen = 0;

  function clearReading() {
    $("scale-weight").firstElementChild.textContent = "—";
    const state = $("scale-state");
    state.textContent = "";
    state.className = "muted";
  }

  // The refused save or removal still told, or null. It is true until the settings
  // are next written: till then the file keeps the earlier scale, which comes back at
  // the next start.
  let saveFailure = null;

  // Any write of the settings that works (this card's, a printer's, a new code) puts
  // the refused scale, still in force in the program, in the file too.
  page.onWritten(() => {
    if (saveFailure === null) return;
    const told = $(SAVE_NOTE).textContent === saveFailure;
    saveFailure = null;
    if (told) page.settle(SAVE_NOTE);
  });

  // The failed tare, zero or clear tare still told, or null; a new object for each,
  // with the time it was told.
  let actionFailure = null;

  // A device action's failure is over; a refused save is not, so the status line
  // goes back to it when it showed the failure just cleared.
  function settleAction() {
    actionFailure = null;
    page.settle(ACTION_NOTE);
    if (saveFailure !== null && $("message").textContent === "") say(saveFailure, true, SAVE_NOTE);
  }

  // Another scale (saved, removed or changed elsewhere): nothing shown belongs to it.
  function forgetScale() {
    scaleSeen += 1;
    clearReading();
    settleAction();
  }

  function showReply(reply) {
    const weight = $("scale-weight").firstElementChild;
    const state = $("scale-state");
    if (!reply || reply.ok !== true) {
      weight.textContent = "—";
      state.textContent = errorFor(reply && reply.error);
      state.className = "bad";
      return;
    }
    weight.textContent = reply.grams === null || reply.grams === undefined ? "—" : weightText(reply.grams);
    const stable = reply.stable === true;
    state.textContent = t(stable ? "stable" : "unstable") + (reply.net === true ? " · " + t("net") : "");
    state.className = stable ? "ok" : "muted";
  }

  const failed = (e) => ({ ok: false, error: page.errorText(e) });

  async function scaleAction(action) {
    try {
      return await page.call("scale_action", { action });
    } catch (e) {
      return failed(e);
    }
  }

  // --- Live weight ---------------------------------------------------------------
  //
  // `live` is the running loop, or null. A loop that was stopped keeps no timer and
  // never schedules again, even when its last read answers after a new loop started:
  // Stop then Start leaves one loop.

  let live = null;

  // `asked`: staff asked for this reading (not the live weight's next one).
  async function readOnce(loop, asked) {
    const seen = scaleSeen;
    // Only a reading asked for after a failed action was told shows that the scale
    // works since. The live weight reads a scale that refuses a tare as well as any
    // other: its readings would take the failure away before anyone could read it.
    const failureBefore = actionFailure;
    const reply = await scaleAction("read_once");
    if (seen === scaleSeen) {
      showReply(reply);
      const works = reply && reply.ok === true && actionFailure !== null && actionFailure === failureBefore;
      if (works && (asked || performance.now() - actionFailure.at >= ACTION_FAILURE_KEPT_MS)) settleAction();
    }
    if (loop !== null && loop === live) {
      loop.timer = setTimeout(() => {
        loop.timer = null;
        if (loop === live) readOnce(loop, false);
      }, LIVE_PAUSE_MS);
    }
  }

  // The button keeps the room of its wider label (the other one is laid out unseen
  // by the style sheet), so the buttons after it stay where they are.
  function labelLive(running) {
    liveButton.textContent = t(running ? "stop" : "live");
    liveButton.dataset.other = t(running ? "live" : "stop");
  }

  function startLive() {
    live = { timer: null };
    labelLive(true);
    readOnce(live, true);
  }

  function stopLive() {
    if (live && live.timer !== null) clearTimeout(live.timer);
    live = null;
    labelLive(false);
  }
  labelLive(false);

  liveButton.addEventListener("click", () => (live ? stopLive() : startLive()));

  async function command(action) {
    const reply = await scaleAction(action);
    if (!reply || reply.ok !== true) {
      actionFailure = { at: performance.now() };
      say(errorFor(reply && reply.error), true, ACTION_NOTE);
      return;
    }
    settleAction();
    if (!live) readOnce(null, true);
  }

  $("scale-tare").addEventListener("click", () => command("tare"));
  $("scale-zero").addEventListener("click", () => command("zero"));
  $("scale-clear-tare").addEventListener("click", () => command("clear_tare"));

  // --- Rendering -----------------------------------------------------------------

  let infoAsked = 0;
  let scaleShown;

  function showCommands(capabilities) {
    $("scale-tare").hidden = capabilities.tare !== true;
    $("scale-zero").hidden = capabilities.zero !== true;
    $("scale-clear-tare").hidden = capabilities.clear_tare !== true;
  }

  async function renderScale(status) {
    const scale = (status && status.scale) || null;
    writeCurrent(scale);
    writePorts((status && status.serial_ports) || []);
    const wasShown = !panel.hidden;
    panel.hidden = !scale;
    const key = JSON.stringify(scale);
    const changed = key !== scaleShown;
    scaleShown = key;
    if (changed) forgetScale();
    if (!scale) {
      stopLive();
      return;
    }
    if (wasShown && !changed) return;
    // The panel has just appeared (first scale, or the one just saved), or another
    // scale is in force: ask it what it can do. Only the latest question's answer
    // counts. A panel in view keeps its buttons until the answer, so they move once.
    const asking = ++infoAsked;
    if (!wasShown) showCommands({});
    let reply;
    try {
      reply = await page.call("scale_action", { action: "info" });
    } catch {
      reply = {};
    }
    if (asking !== infoAsked) return;
    showCommands((reply && reply.capabilities) || {});
  }
  window.renderScale = renderScale;

  // --- Save and remove -----------------------------------------------------------

  // What failed in the card's language, then the system's own words, set apart in a
  // right-to-left card so its signs stay in their order.
  function sayFailed(key, e) {
    const reason = errorFor(page.errorText(e));
    saveFailure = t(key) + " " + (card.dir === "rtl" ? "\u2068" + reason + "\u2069" : reason);
    say(saveFailure, true, SAVE_NOTE);
  }

  function readForm() {
    const link = field("scale_link").value;
    const scale = {
      name: field("name").value.trim(),
      protocol: field("protocol").value,
      request: REQUESTS[field("request").value] ?? "",
      unit: field("unit").value,
      decimals: Number(field("decimals").value),
      stable_count: Number(field("stable_count").value),
    };
    if (link === "simulator") return Object.assign(scale, { link: "simulator", grams: SIMULATOR_GRAMS });
    if (link === "network") {
      return Object.assign(scale, { link: "network", host: field("host").value.trim(), port: Number(field("port").value) });
    }
    return Object.assign(scale, {
      link: "serial",
      path: field("path").value.trim(),
      baud: Number(field("baud").value),
      data_bits: Number(field("data_bits").value),
      parity: field("parity").value,
      stop_bits: Number(field("stop_bits").value),
    });
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const scale = readForm();
    const complete =
      scale.link === "simulator" || (scale.link === "network" ? scale.host !== "" && Boolean(scale.port) : scale.path !== "");
    if (!complete) {
      say(t("need_port"), true, SAVE_NOTE);
      return;
    }
    saveFailure = null;
    stopLive();
    // Whether or not the file takes it, the scale in force may change now.
    forgetScale();
    try {
      await page.change("save_scale", { scale });
    } catch (e) {
      sayFailed("not_saved", e);
      return;
    }
    // Hidden, so the render that follows asks the new scale what it can do.
    panel.hidden = true;
    say(t("saved"), false, SAVE_NOTE);
    page.refresh().catch(() => {});
  });

  $("scale-remove").addEventListener("click", async () => {
    saveFailure = null;
    stopLive();
    forgetScale();
    try {
      await page.change("save_scale", { scale: null });
    } catch (e) {
      sayFailed("not_removed", e);
      return;
    }
    say(t("removed"), false, SAVE_NOTE);
    panel.hidden = true;
    renderScale({});
  });

  const shown = page.shown();
  if (shown) renderScale(shown).catch(() => {});
})();
