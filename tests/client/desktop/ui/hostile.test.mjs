// Texts from the program and the controller are shown as text: markup in a
// node name, a note, an error, a log line or the boot-task detail never
// becomes an element and its script never runs.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launch, loggedIn, openPage, status } from "./harness.mjs";

const EVIL = '<img src=x onerror="window.__pwned=1">';
const STRIPPED = 'img src=x onerror="window.__pwned=1"';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

async function assertInert(p) {
  await p.tick(1000);
  await p.settle();
  const found = await p.page.evaluate(() => ({
    pwned: window.__pwned,
    images: document.querySelectorAll("img").length,
    scripts: document.scripts.length,
  }));
  assert.deepEqual(found, { pwned: undefined, images: 0, scripts: 1 });
}

test("main, mapping and log cards show hostile texts literally", async () => {
  const p = await openPage(browser, {
    replies: {
      status: loggedIn({
        phase: "connected", gateway: EVIL, username: EVIL, server: EVIL, tunnel_ip: EVIL, last_error: EVIL,
        log: [EVIL, "second"], log_path: EVIL, maps: [{ id: 1 }],
        map_stats: { rejected: [{ id: 2, error: EVIL }] },
      }),
      exits: { ok: { exits: [{ member_id: 3, node_name: EVIL, network_name: EVIL, subnet: EVIL, online: true, is_egress: false }], current: 3 } },
      get_autostart: { ok: { supported: true, enabled: true, member_id: 3, full_tunnel: true, detail: EVIL } },
      maps_list: { ok: { allowed: true, maps: [
        { id: 1, mesh_addr: EVIL, lan_addr: EVIL, prefix_len: 32, addr_count: 1, note: EVIL, expires_at: "", remaining_secs: 60 },
        { id: 2, mesh_addr: "100.64.9.2", lan_addr: "192.168.50.2", prefix_len: 32, addr_count: 1, note: "", expires_at: "", remaining_secs: 60 },
      ] } },
      set_autostart: { err: EVIL },
      map_add: { err: EVIL },
    },
  });
  assert.equal(await p.text("title"), "已连接 · " + EVIL);
  assert.equal(await p.text("who"), `${EVIL} @ ${EVIL} · 隧道地址 ${EVIL}`);
  assert.equal(await p.text("mainErr"), EVIL);
  assert.equal(await p.text("log"), EVIL + "\nsecond");
  assert.equal(await p.text("logpath"), "日志文件:" + EVIL);
  assert.equal(await p.text("autostartInfo"), `开机后自动连接(出口 3,全隧道);${EVIL}`);
  assert.equal(await p.page.evaluate(() => document.getElementById("exits").options[0].textContent),
    `${EVIL} · ${EVIL} ${EVIL} 在线`);
  const cells = await p.page.evaluate(() => [...document.querySelectorAll("#mapsTable tbody tr")].map((tr) => [...tr.cells].map((c) => c.textContent)));
  assert.deepEqual(cells[0].slice(0, 3), [EVIL, EVIL, STRIPPED + "剩 1 分 · 生效中"]);
  assert.equal(cells[1][2], "剩 1 分 · 未生效:" + STRIPPED);

  await p.click("#autostart");
  assert.equal(await p.text("opErr"), EVIL);
  await p.fill("#mapTarget", "192.168.50.10");
  await p.click("#btnMapAdd");
  assert.equal(await p.text("mapErr"), EVIL);
  await p.reply("status", { hold: true });
  await p.emit("tunnel-exited", EVIL);
  assert.equal(await p.text("mainErr"), "隧道已退出:" + EVIL);
  await p.release("status", { err: EVIL });
  await p.settle();
  assert.equal(await p.text("mainErr"), EVIL);
  await assertInert(p);
  await p.close();
});

test("login card shows hostile fingerprints and errors literally", async () => {
  const p = await openPage(browser, {
    replies: {
      status: status(),
      login: [{ ok: { need_confirm: EVIL, cert_changed: true, old_fingerprint: EVIL, server: "" } }, { err: EVIL }],
    },
  });
  await p.fill("#server", "https://ctl.example");
  await p.click("#btnLogin");
  assert.equal(await p.text("fp"), EVIL);
  assert.equal(await p.text("fpold"), "之前记录的指纹:" + EVIL);
  await p.page.check("#fpok");
  await p.click("#btnLogin");
  assert.equal((await p.lastArgs("login")).fingerprint, EVIL);
  assert.equal(await p.text("loginErr"), EVIL);
  await assertInert(p);
  await p.close();
});
