"use strict";
// The settings page: pairing, printers, fiscal printer and recent jobs. Everything
// it shows comes from the `status` command, polled; it receives no events.
(() => {
  const POLL_MS = 3000;
  const SHOWN_JOBS = 20;
  const FISCAL_PROTOCOLS = {
    elzab_stx: "Elzab (STX protocol)",
    novitus_xml: "Novitus (XML)",
    posnet: "Posnet",
  };

  const $ = (id) => document.getElementById(id);

  // The shell rejects a call with its plain error text; anything else thrown on the
  // way is shown by its message.
  const errorText = (e) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

  function call(command, args) {
    const bridge = window.__DOZEZ__;
    if (!bridge || typeof bridge.invoke !== "function") return Promise.reject("window commands are not available");
    try {
      return Promise.resolve(bridge.invoke(command, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // A failure is also written in the card where the user acted: the status line at
  // the bottom of the page may be out of sight.
  function note(noteId, text) {
    const element = noteId ? $(noteId) : null;
    if (!element) return;
    element.textContent = text;
    element.hidden = text === "";
  }

  // The note of the card whose failure the status line shows, if it shows one.
  let lineFailure = null;

  // The status line; `noteId` names the note of the card the message belongs to.
  function say(text, bad, noteId) {
    const line = $("message");
    // A longer message takes more of the window's foot; the control in use, if it was
    // wholly in view, stays so.
    const focused = document.activeElement;
    const wasSeen = focused instanceof HTMLElement && focused !== document.body && wholly(focused);
    line.textContent = text;
    line.className = bad ? "bad" : "muted";
    lineFailure = bad ? noteId : null;
    note(noteId, bad ? text : "");
    if (wasSeen && !wholly(focused)) focused.scrollIntoView({ block: "nearest" });
  }

  // Whether the element is wholly in the part of the window that shows the cards.
  function wholly(element) {
    const box = element.getBoundingClientRect();
    return box.top >= 0 && box.bottom <= $("message").getBoundingClientRect().top;
  }

  // An action of a card worked without a message of its own: its earlier failure is
  // no longer true, in the card or in the status line.
  function settle(noteId) {
    note(noteId, "");
    if (lineFailure === noteId) say("", false, null);
  }

  // Shows the fields of a form whose data-show names pass `shown`. Hidden controls are
  // disabled too, so the browser's own checks never stop a form on a field the user
  // cannot see; the scripts read their values all the same.
  function showFields(form, shown) {
    for (const field of form.querySelectorAll("[data-show]")) {
      const on = shown(field.dataset.show.split(" "));
      field.hidden = !on;
      for (const control of field.querySelectorAll("input, select")) control.disabled = !on;
    }
  }

  // --- Status, and the changes made from this page -------------------------------
  //
  // Refreshes overlap (one starts every 3 s whatever the previous one does), and a
  // status asked for before a change may be answered after it. A status is shown only
  // when it is newer than the one shown and was asked for after every change this
  // page sent, so an old answer never brings back what was just removed. Printer and
  // site edits are built from the shown status, so they wait until one has arrived,
  // run one at a time, and wait again for the status that follows them.

  let last = null;
  let asked = 0;
  let shownSeq = 0;
  let changes = 0;
  let shownChanges = -1;
  let editing = false;
  // Where the focus goes when the edit under way is done and edits are possible again
  // (unless the user has moved on): back to the button pressed, which was disabled
  // meanwhile and so lost the focus, or where a removal says.
  let focusAfter = null;

  const canEdit = () => last !== null && !editing && shownChanges === changes;

  // Told of every change that the program wrote to the file. Each write puts the
  // whole of the settings in force there, earlier refused changes included.
  const writeListeners = [];

  function change(command, args) {
    changes += 1;
    updateEditControls();
    return call(command, args).then((result) => {
      for (const listener of writeListeners) listener();
      return result;
    });
  }

  function refresh() {
    const seq = ++asked;
    const after = changes;
    return call("status", {}).then((status) => {
      if (seq < shownSeq || after !== changes) return;
      shownSeq = seq;
      shownChanges = after;
      last = status;
      render(status);
    });
  }

  const poll = () => refresh().catch(() => {});

  function updateEditControls() {
    const off = !canEdit();
    $("add").querySelector('[type="submit"]').disabled = off;
    $("save-origin").disabled = off;
    for (const button of $("printers").querySelectorAll("button[data-remove]")) button.disabled = off;
    if (off || !focusAfter) return;
    const target = focusAfter();
    focusAfter = null;
    if (target && target.isConnected && (document.activeElement === document.body || document.activeElement === null)) target.focus();
  }

  // `then` (optional) tells where the focus goes afterwards.
  async function editPrinters(printers, allowedOrigins, done, then) {
    if (!canEdit()) return;
    editing = true;
    const pressed = document.activeElement instanceof HTMLButtonElement ? document.activeElement : null;
    focusAfter = then || (pressed && (() => pressed));
    try {
      await change("save_settings", { printers, allowedOrigins });
    } catch (e) {
      say("Not saved: " + errorText(e), true, "printers-note");
      return;
    } finally {
      editing = false;
      updateEditControls();
    }
    done();
    poll();
  }

  // --- Rendering -----------------------------------------------------------------

  function row(text, ...ends) {
    const li = document.createElement("li");
    const main = document.createElement("span");
    main.textContent = text;
    li.append(main, ...ends);
    return li;
  }

  // The rows of a list, or its one muted row when there is nothing to show.
  function fillList(id, emptyText, rows) {
    if (rows.length > 0) {
      $(id).replaceChildren(...rows);
      return;
    }
    const empty = row(emptyText);
    empty.className = "muted";
    $(id).replaceChildren(empty);
  }

  function button(text, onClick) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "secondary";
    b.textContent = text;
    b.addEventListener("click", onClick);
    return b;
  }

  function printerTarget(p) {
    if (p.kind === "network") return p.host + ":" + p.port;
    if (p.kind === "system") return p.queue;
    return p.path;
  }

  let printersShown = null;

  function renderPrinters(printers) {
    // Rows are rebuilt only when the list changed, so a poll never swaps a button
    // away under the pointer.
    const key = JSON.stringify(printers);
    if (key === printersShown) return;
    printersShown = key;
    fillList(
      "printers",
      "No printers yet. Add a network printer below.",
      printers.map((p, index) => {
        // Jobs and test pages of a role go to its first printer, so a later printer of
        // that role gets none: its row says where they go.
        const first = printers.find((q) => q.role === p.role);
        const takenBy = first === p ? null : first;
        const remove = button("Remove", () => removePrinter(index));
        remove.dataset.remove = "";
        const buttons = document.createElement("div");
        buttons.className = "buttons";
        buttons.append(button("Test", () => testPrint(p.role, takenBy)), remove);
        const li = row([p.name, p.role, printerTarget(p)].join(" · "), buttons);
        if (takenBy) {
          const where = document.createElement("p");
          where.className = "row-note small muted";
          where.textContent = "Its jobs go to " + takenBy.name + ", the first " + p.role + " printer.";
          li.append(where);
          li.classList.add("with-note");
        }
        return li;
      }),
    );
  }

  function renderSystemPrinters(queues) {
    const select = $("system-printers");
    if (select.options.length === queues.length) return;
    select.replaceChildren(...queues.map((q) => new Option(q, q)));
  }

  function renderFiscal(fiscal) {
    const current = $("fiscal-current");
    if (fiscal) {
      const where = fiscal.link === "network" ? fiscal.host + ":" + fiscal.port : fiscal.path + " · " + fiscal.baud;
      current.textContent = [fiscal.name, FISCAL_PROTOCOLS[fiscal.protocol] || fiscal.protocol, where].join(" · ");
    } else {
      current.textContent = "No fiscal printer.";
    }
    $("fiscal-check").hidden = !fiscal;
    $("fiscal-remove").hidden = !fiscal;
  }

  function renderJobs(jobs) {
    fillList(
      "jobs",
      "No print jobs yet.",
      jobs.slice(0, SHOWN_JOBS).map((job) => {
        const time = new Date(job.at * 1000).toLocaleTimeString();
        const outcome = document.createElement("span");
        outcome.textContent = job.ok ? "printed" : "failed: " + job.error;
        outcome.className = job.ok ? "ok" : "bad";
        return row(time + " · " + job.role + " → " + job.printer + " · " + job.bytes + " bytes", outcome);
      }),
    );
  }

  // A job server that could not listen has no address the POS could use: the line
  // says why instead, as a failure.
  function renderAddress(status) {
    const failed = typeof status.listen_error === "string" && status.listen_error !== "";
    $("address-label").textContent = failed ? "Not listening:" : "Address:";
    $("address").textContent = failed ? status.listen_error : "ws://127.0.0.1:" + status.port;
    $("address-line").className = failed ? "small bad" : "small muted";
  }

  // Pages name their site with its scheme ("https://..."), or "null" when opened from
  // a file: a site stored without one admits no page, which the card says beside the
  // field for as long as it is stored. Empty when the site is fine.
  function siteWarning(site) {
    if (site === "" || site === "null" || /^[a-z][a-z0-9+.-]*:\/\//i.test(site)) return "";
    return "Pages send their site with its scheme (for example https://pos.example.com), so \"" + site + "\" admits no page.";
  }

  function render(status) {
    $("token").textContent = status.token;
    renderAddress(status);
    const site = (status.allowed_origins || [])[0] || "";
    // A site the user has typed stays until it is saved, wherever the focus went.
    if (!originEdited) $("origin").value = site;
    note("origin-note", siteWarning(site));
    renderSystemPrinters(status.system_printers || []);
    renderPrinters(status.printers || []);
    renderFiscal(status.fiscal);
    if (typeof window.renderScale === "function") {
      Promise.resolve(window.renderScale(status)).catch(() => {});
    }
    renderJobs(status.jobs || []);
    updateEditControls();
  }

  // --- Pairing -------------------------------------------------------------------

  $("new-code").addEventListener("click", async () => {
    try {
      await change("new_pairing_code", {});
    } catch (e) {
      say("New code not saved: " + errorText(e), true, "pairing-note");
      return;
    }
    say("New code made. Enter it on the POS again.", false, "pairing-note");
    poll();
  });

  // --- Printers ------------------------------------------------------------------

  // `takenBy`: the printer that prints this role's pages when it is not the row's own.
  async function testPrint(role, takenBy) {
    try {
      await call("test_print", { role });
    } catch (e) {
      say("Printer problem" + (takenBy ? " on " + takenBy.name : "") + ": " + errorText(e), true, "printers-note");
      return;
    }
    say(takenBy ? "Test page sent to " + takenBy.name + "." : "Test page sent.", false, "printers-note");
  }

  function removePrinter(index) {
    if (!canEdit()) return;
    editPrinters(
      last.printers.filter((_, i) => i !== index),
      last.allowed_origins,
      () => note("printers-note", ""),
      // The row that takes the removed one's place, else the form below the list.
      () => $("printers").querySelectorAll("button[data-remove]")[index] || $("add").querySelector('[type="submit"]'),
    );
  }

  const addForm = $("add");
  const showPrinterFields = () => {
    const kind = addForm.elements.namedItem("kind").value;
    showFields(addForm, (tags) => tags.includes(kind));
  };
  addForm.elements.namedItem("kind").addEventListener("change", showPrinterFields);
  // With the installed-printer connection a queue must be chosen; the select is
  // disabled (and so not checked) while it is hidden.
  $("system-printers").required = true;

  addForm.addEventListener("submit", (event) => {
    event.preventDefault();
    if (!canEdit()) return;
    const field = (name) => addForm.elements.namedItem(name).value;
    const role = field("role");
    const name = field("name").trim();
    const entry =
      field("kind") === "system"
        ? { role, name, kind: "system", queue: field("system") }
        : { role, name, kind: "network", host: field("host").trim(), port: Number(field("port")) || 9100 };
    editPrinters([...last.printers, entry], last.allowed_origins, () => {
      addForm.reset();
      showPrinterFields();
      say("Printer added.", false, "printers-note");
    });
  });

  let originEdited = false;
  const origin = $("origin");
  origin.addEventListener("input", () => {
    originEdited = true;
  });

  function saveSite() {
    if (!canEdit()) return;
    const typed = origin.value;
    editPrinters(last.printers, [typed], () => {
      // Text typed while the save was on its way is still the user's.
      if (origin.value === typed) originEdited = false;
      // Stored as typed, without its blanks and final slashes.
      const warning = siteWarning(typed.trim().replace(/\/+$/, ""));
      if (warning) say(warning, true, "origin-note");
      else say("Site saved.", false, "printers-note");
    });
  }
  $("save-origin").addEventListener("click", saveSite);
  origin.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.isComposing) return;
    event.preventDefault();
    saveSite();
  });

  // --- Fiscal printer ------------------------------------------------------------

  const fiscalForm = $("fiscal");
  const showFiscalFields = () => {
    const link = fiscalForm.elements.namedItem("link").value;
    showFields(fiscalForm, (tags) => tags.includes(link));
  };
  fiscalForm.elements.namedItem("link").addEventListener("change", showFiscalFields);

  fiscalForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    const field = (name) => fiscalForm.elements.namedItem(name).value;
    const fiscal = { protocol: field("protocol"), name: field("name").trim() };
    let complete;
    if (field("link") === "serial") {
      Object.assign(fiscal, { link: "serial", path: field("path").trim(), baud: Number(field("baud")) });
      complete = fiscal.path !== "";
    } else {
      Object.assign(fiscal, { link: "network", host: field("host").trim(), port: Number(field("port")) });
      complete = fiscal.host !== "" && Boolean(fiscal.port);
    }
    if (!complete) {
      say("Enter the address and port, or the port name.", true, "fiscal-note");
      return;
    }
    try {
      await change("save_fiscal", { fiscal });
    } catch (e) {
      say("Not saved: " + errorText(e), true, "fiscal-note");
      return;
    }
    fiscalForm.reset();
    showFiscalFields();
    say("Fiscal printer saved. Use Check printer to test the connection.", false, "fiscal-note");
    poll();
  });

  function vatRates(rates) {
    return Object.entries(rates || {})
      .filter(([, rate]) => rate !== "?" && rate !== "")
      .map(([letter, rate]) => letter + " " + (rate === "=" ? "exempt" : rate + "%"))
      .join(", ");
  }

  $("fiscal-check").addEventListener("click", async () => {
    say("Asking the printer…", false, "fiscal-note");
    let reply;
    try {
      reply = await call("fiscal_status", {});
    } catch (e) {
      reply = { ok: false, error: errorText(e) };
    }
    if (!reply || reply.ok !== true) {
      const detail = reply && reply.detail ? " (" + reply.detail + ")" : "";
      say("Fiscal printer problem: " + ((reply && reply.error) || "") + detail, true, "fiscal-note");
      return;
    }
    let text = [reply.model, reply.unique_no, "VAT " + vatRates(reply.rates)].join(" · ");
    if (reply.daily_report_due === true) text += " · daily report needed";
    if (reply.paper_out === true) text += " · no paper";
    say(text, false, "fiscal-note");
  });

  $("fiscal-remove").addEventListener("click", async () => {
    try {
      await change("save_fiscal", { fiscal: null });
    } catch (e) {
      say("Not removed: " + errorText(e), true, "fiscal-note");
      return;
    }
    say("Fiscal printer removed.", false, "fiscal-note");
    poll();
  });

  // --- Start ---------------------------------------------------------------------

  window.bridgeSay = say;
  // What the scale card shares with this script.
  const onWritten = (listener) => writeListeners.push(listener);
  window.bridgePage = Object.freeze({ call, change, refresh, showFields, errorText, settle, onWritten, shown: () => last });

  // The window no longer scrolls as a whole: the keys that scrolled it go to the
  // cards, also after a click on a card's text.
  const cards = document.querySelector(".content");
  if (document.activeElement === document.body) cards.focus({ preventScroll: true });

  showPrinterFields();
  showFiscalFields();
  updateEditControls();
  poll();
  setInterval(poll, POLL_MS);
})();
