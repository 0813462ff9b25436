// Runs inside the page before its scripts (serialised by Playwright, so it refers to
// nothing outside itself). Stands in for the native window commands: it keeps the
// settings as the program does, changes them when a call arrives (the program runs
// its setting commands at once, in order), and answers after a delay. Every call is
// logged with the time it was made and answered; planned answers can replace the
// outcome, delay it, hold it until the test releases it, or reject it with an error text.
export function standIn(setup) {
  const state = JSON.parse(JSON.stringify(setup.state));
  const calls = [];
  const plans = JSON.parse(JSON.stringify(setup.plans));
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  let codes = 0;
  const held = {};

  // The program's own words for a site given with a user name.
  const USER_NAME_REFUSED = 'a site is entered without a user name and "@", for example https://pos.example.com';
  // A web address keeps only its origin, as the browser itself would send it; one
  // with a user name is refused.
  const cleanOrigin = (origin) => {
    let o = origin.trim();
    if (/^https?:\/\//i.test(o)) {
      if (o.slice(o.indexOf("//") + 2).split(/[/?#\\]/)[0].includes("@")) throw USER_NAME_REFUSED;
      try {
        return new URL(o).origin;
      } catch {
        // Not an address after all: kept as typed.
      }
    }
    while (o.endsWith("/")) o = o.slice(0, -1);
    return o;
  };

  const CAPABILITIES = {
    simulator: { clear_tare: true, stable_flag: true, tare: true, zero: true },
    toledo: { clear_tare: true, stable_flag: true, tare: true, zero: true },
    nci: { clear_tare: false, stable_flag: true, tare: false, zero: true },
    cas: { clear_tare: false, stable_flag: true, tare: false, zero: false },
    continuous: { clear_tare: false, stable_flag: false, tare: false, zero: false },
  };

  const commands = {
    status: () => ({
      token: state.token,
      port: state.port,
      allowed_origins: state.allowed_origins,
      printers: state.printers,
      fiscal: state.fiscal,
      scale: state.scale,
      jobs: state.jobs,
      system_printers: state.system_printers,
      serial_ports: state.serial_ports,
      listen_error: state.listen_error ?? null,
    }),
    save_settings: (a) => {
      if (!Array.isArray(a.printers)) throw "missing argument printers of command save_settings";
      if (!Array.isArray(a.allowedOrigins)) throw "missing argument allowedOrigins of command save_settings";
      const origins = a.allowedOrigins.map(cleanOrigin).filter((o) => o !== "");
      state.printers = copy(a.printers);
      state.allowed_origins = origins;
      return null;
    },
    save_fiscal: (a) => {
      state.fiscal = a.fiscal ?? null;
      return null;
    },
    save_scale: (a) => {
      state.scale = a.scale ?? null;
      return null;
    },
    new_pairing_code: () => {
      codes += 1;
      state.token = "NEWCODE" + codes;
      return state.token;
    },
    test_print: (a) => {
      const printer =
        state.printers.find((p) => p.role === a.role) || state.printers.find((p) => p.role === "receipt");
      if (!printer) throw "no_printer";
      return 1;
    },
    fiscal_status: () => {
      if (!state.fiscal) throw "no_fiscal_printer";
      return { error: "printer_offline", ok: false };
    },
    scale_action: (a) => {
      const scale = state.scale;
      if (!scale) throw "no_scale";
      const kind = scale.link === "simulator" ? "simulator" : scale.protocol || "continuous";
      if (a.action === "info") {
        return { capabilities: CAPABILITIES[kind], name: scale.name, ok: true, protocol: kind };
      }
      if (a.action === "read_once" || a.action === "read") return { grams: 1235, net: false, ok: true, stable: true };
      return { ok: true };
    },
  };

  function invoke(command, args = {}) {
    const entry = { command, args: copy(args), at: performance.now(), answeredAt: null };
    calls.push(entry);
    // A plan may name the action it is for, so a call the page makes on its own (the
    // scale card's "info" at start, however late it comes) does not take it.
    const list = plans[command] || [];
    const at = list.findIndex((p) => !p.action || p.action === args.action);
    const planned = at >= 0 ? list.splice(at, 1)[0] : {};
    let outcome;
    try {
      const handler = commands[command];
      if (!handler) throw "command " + command + " not found";
      const result = handler(args);
      outcome = "reject" in planned ? { error: planned.reject } : { value: "reply" in planned ? planned.reply : result };
    } catch (e) {
      outcome = { error: "reject" in planned ? planned.reject : e };
    }
    const delay = planned.delay ?? setup.delay;
    return new Promise((resolve, reject) => {
      const answer = () => {
        entry.answeredAt = performance.now();
        if ("error" in outcome) reject(outcome.error);
        else resolve(copy(outcome.value));
      };
      // A held answer waits for `release` of its name, however slow the test runs.
      if (planned.hold) (held[planned.hold] = held[planned.hold] || []).push(answer);
      else setTimeout(answer, delay);
    });
  }

  Object.defineProperty(window, "__DOZEZ__", { value: Object.freeze({ invoke }) });
  window.__fake = {
    state,
    calls,
    plan: (command, ...answers) => {
      (plans[command] = plans[command] || []).push(...answers);
    },
    // Answers the calls held under `name`; planned holds of that name not yet used
    // are dropped, so later calls answer as usual.
    release: (name) => {
      for (const command of Object.keys(plans)) plans[command] = plans[command].filter((p) => p.hold !== name);
      for (const answer of held[name] || []) answer();
      held[name] = [];
    },
  };
}
