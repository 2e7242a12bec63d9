// Shared set-up of the page tests: Debian's chromium driven by playwright-core,
// the page served from memory at a loopback address (every other request is
// refused and recorded), a scripted stand-in for window.qfc and a fake clock.
import { chromium } from "playwright-core";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const PAGE_FILE = path.resolve(here, "../../../../client/desktop/ui/index.html");
export const PAGE_URL = "http://127.0.0.1:9/index.html";
const T0 = new Date("2026-03-01T08:00:00Z");

export const SHOTS_DIR = process.env.QF_PAGE_SHOTS || path.join(os.tmpdir(), "qf-page-shots");

const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function launch() {
  return chromium.launch({
    executablePath: process.env.QF_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

// Replies of a logged-out program with nothing configured.
export const LOGGED_OUT = {
  logged_in: false, phase: "idle", gateway: "", username: "", server: "", tunnel_ip: "",
  log_path: "/var/lib/qfc/qfc.log", last_error: null, privileged: true, log: [],
  last_member_id: 0, maps: [], map_stats: null,
};

export function status(fields = {}) {
  return { ok: { ...LOGGED_OUT, ...fields } };
}

export function loggedIn(fields = {}) {
  return status({ logged_in: true, username: "alice", server: "https://ctl.example:8443", tunnel_ip: "100.64.0.7", ...fields });
}

export const DEFAULT_REPLIES = {
  status: status(),
  get_autostart: { ok: { supported: true, enabled: false, member_id: 0, full_tunnel: false, detail: "未安装" } },
  maps_list: { ok: { allowed: true, maps: [] } },
  exits: { ok: { exits: [], current: 0 } },
  connect: { ok: { ok: true } },
  disconnect: { ok: { ok: true } },
  logout: { ok: { ok: true } },
  set_autostart: { ok: { supported: true, enabled: false, member_id: 0, full_tunnel: false, detail: "" } },
  map_add: { ok: {} },
  map_del: { ok: { ok: true } },
  login: { ok: { ok: true, username: "alice", tunnel_ip: "100.64.0.7", device_id: 1 } },
};

// Runs in the page before its own script. A reply is {ok: value}, {err: text},
// {hold: true} (stays pending until released) or a list of these taken in turn,
// the last one repeating.
function installMock(replies) {
  const mock = {
    calls: [],
    replies,
    held: [],
    listeners: {},
    next(cmd) {
      const r = mock.replies[cmd];
      if (Array.isArray(r)) return r.length > 1 ? r.shift() : r[0];
      return r;
    },
    release(cmd, outcome) {
      const i = mock.held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error("nothing held for " + cmd);
      const [h] = mock.held.splice(i, 1);
      if ("err" in outcome) h.reject(outcome.err);
      else h.resolve(JSON.parse(JSON.stringify(outcome.ok)));
    },
    emit(event, payload) {
      for (const handler of mock.listeners[event] || []) handler(payload);
    },
  };
  window.qfc = {
    invoke(cmd, args) {
      mock.calls.push({ cmd, args: JSON.parse(JSON.stringify(args === undefined ? null : args)) });
      const o = mock.next(cmd);
      if (o === undefined) return Promise.reject("no reply scripted for " + cmd);
      if (o.hold) return new Promise((resolve, reject) => mock.held.push({ cmd, resolve, reject }));
      if ("err" in o) return Promise.reject(o.err);
      return Promise.resolve(JSON.parse(JSON.stringify(o.ok)));
    },
    listen(event, handler) {
      (mock.listeners[event] ||= []).push(handler);
    },
  };
  window.__mock = mock;
}

function seedStorage(items) {
  for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
}

export class Page {
  constructor(page, context, requests, errors) {
    this.page = page;
    this.context = context;
    this.requests = requests;
    this.errors = errors;
  }

  // All calls so far, or those of one command: [{cmd, args}].
  async calls(cmd) {
    const all = await this.page.evaluate(() => window.__mock.calls);
    return cmd ? all.filter((c) => c.cmd === cmd) : all;
  }

  async count(cmd) {
    return (await this.calls(cmd)).length;
  }

  async lastArgs(cmd) {
    const list = await this.calls(cmd);
    assert.ok(list.length > 0, `no ${cmd} call`);
    return list[list.length - 1].args;
  }

  reply(cmd, outcome) {
    return this.page.evaluate(([c, o]) => { window.__mock.replies[c] = o; }, [cmd, outcome]);
  }

  release(cmd, outcome) {
    return this.page.evaluate(([c, o]) => window.__mock.release(c, o), [cmd, outcome]);
  }

  emit(event, payload) {
    return this.page.evaluate(([e, p]) => window.__mock.emit(e, p), [event, payload]);
  }

  text(id) {
    return this.page.evaluate((i) => document.getElementById(i).textContent, id);
  }

  value(id) {
    return this.page.evaluate((i) => document.getElementById(i).value, id);
  }

  checked(id) {
    return this.page.evaluate((i) => document.getElementById(i).checked, id);
  }

  disabled(id) {
    return this.page.evaluate((i) => document.getElementById(i).disabled, id);
  }

  // Shown and taking room on the page.
  visible(id) {
    return this.page.evaluate((i) => document.getElementById(i).getClientRects().length > 0, id);
  }

  // Advances the fake clock, firing the timers that fall due.
  tick(ms) {
    return this.page.clock.runFor(ms);
  }

  // Lets pending replies and their follow-ups run (every reply is a resolved promise).
  settle() {
    return this.page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
  }

  click(selector) {
    return this.page.click(selector);
  }

  fill(selector, value) {
    return this.page.fill(selector, value);
  }

  async close() {
    await this.context.close();
    assert.deepEqual(this.errors, [], "script errors on the page");
    assert.deepEqual(this.requests, [], "the page made requests of its own");
  }
}

// Opens the page with scripted replies (merged over DEFAULT_REPLIES).
export async function openPage(browser, { replies = {}, locale = "zh-CN", colorScheme = "light", storage = null } = {}) {
  const context = await browser.newContext({ locale, colorScheme, viewport: { width: 440, height: 640 } });
  // Clicks and loads wait for the page as long as a busy machine needs: the
  // limit (30 s by default) only keeps a broken run from hanging.
  context.setDefaultTimeout(120000);
  context.setDefaultNavigationTimeout(120000);
  const html = fs.readFileSync(PAGE_FILE, "utf8");
  const requests = [];
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (url === PAGE_URL) return route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: html });
    requests.push(url);
    return route.abort();
  });
  await context.addInitScript(installMock, { ...structuredClone(DEFAULT_REPLIES), ...structuredClone(replies) });
  if (storage) await context.addInitScript(seedStorage, storage);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.clock.install({ time: T0 });
  await page.clock.pauseAt(new Date(T0.getTime() + 60000)); // timers run only when a test advances the clock
  await page.goto(PAGE_URL);
  const p = new Page(page, context, requests, errors);
  await p.settle();
  return p;
}

export function shotPath(name) {
  fs.mkdirSync(SHOTS_DIR, { recursive: true });
  return path.join(SHOTS_DIR, name);
}
