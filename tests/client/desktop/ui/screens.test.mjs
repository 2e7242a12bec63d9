// Screenshots of the page's main views, written to the build folder for a
// person to look at; the checks here are only that the views render and that
// the dark scheme is applied.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { launch, loggedIn, openPage, shotPath, status } from "./harness.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const LOG = [
  "2026-03-01T08:00:01.123456Z  INFO qfc_desktop: 连接出口 member_id=3 full_tunnel=true",
  "2026-03-01T08:00:03.456789Z  INFO qf_client::tunnel: 客户端隧道已起:qf0 100.64.0.7/10 → 网关 gw-sh(203.0.113.1:7000),mtu 1380",
  "2026-03-01T08:00:03.500000Z  INFO qf_client::maps: 映射规则已更新 live=2 rejected=1",
];

const EXITS = { ok: { current: 3, exits: [
  { member_id: 3, node_id: 1, node_name: "gw-sh", network_name: "上海办公室", vni: 7, subnet: "10.1.0.0/16",
    endpoint: "", endpoint_v6: "", is_egress: true, online: true },
] } };

const MAPS = { ok: { allowed: true, maps: [
  { id: 1, mesh_addr: "100.64.9.1", lan_addr: "192.168.50.10", prefix_len: 32, addr_count: 1, note: "财务打印机",
    expires_at: "", remaining_secs: 90000 },
  { id: 2, mesh_addr: "100.64.9.16", lan_addr: "192.168.50.0", prefix_len: 28, addr_count: 0, note: "测试机房",
    expires_at: "", remaining_secs: 5400 },
  { id: 3, mesh_addr: "100.64.9.40", lan_addr: "10.1.2.3", prefix_len: 32, addr_count: 1, note: "",
    expires_at: "", remaining_secs: 600 },
] } };

const CONNECTED = loggedIn({
  phase: "connected", gateway: "gw-sh", log: LOG, log_path: "C:\\Users\\alice\\.qfc\\qfc.log", last_member_id: 3,
  maps: [{ id: 1 }, { id: 2 }],
  map_stats: { accepted: 4, active: 1, failed: 0, bytes_in: 1024, bytes_out: 2048, non_tcp_dropped: 0,
    rejected: [{ id: 3, error: "目标 10.1.2.3 在公司网段里,不能映射" }] },
});

const AUTOSTART = { ok: { supported: true, enabled: true, member_id: 3, full_tunnel: true,
  detail: "计划任务「Quillfern Mesh AutoConnect」(开机即运行,SYSTEM 权限)" } };

async function shoot(p, name) {
  const file = shotPath(name);
  await p.page.screenshot({ path: file, fullPage: true });
  assert.ok(fs.statSync(file).size > 5000, `${file} is too small to hold the page`);
}

test("login card", async () => {
  const p = await openPage(browser, { replies: { status: status({ server: "https://ctl.example:8443" }) } });
  await p.fill("#user", "alice");
  await shoot(p, "login.png");
  await p.close();
});

test("certificate confirmation", async () => {
  const p = await openPage(browser, {
    replies: { login: { ok: { need_confirm: "9f".repeat(32), cert_changed: true, old_fingerprint: "3c".repeat(32), server: "" } } },
  });
  await p.fill("#server", "https://ctl.example:8443");
  await p.fill("#user", "alice");
  await p.fill("#pass", "secret");
  await p.click("#btnLogin");
  await p.page.check("#fpok");
  await shoot(p, "confirm.png");
  await p.close();
});

for (const scheme of ["light", "dark"]) {
  test(`connected view with mappings, ${scheme}`, async () => {
    const p = await openPage(browser, {
      colorScheme: scheme,
      replies: { status: CONNECTED, exits: EXITS, maps_list: MAPS, get_autostart: AUTOSTART },
    });
    assert.equal(await p.visible("mapsCard"), true);
    const bg = await p.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const [r, g, b] = bg.match(/\d+/g).map(Number);
    assert.equal((r + g + b) / 3 < 128, scheme === "dark", `body background ${bg} in ${scheme}`);
    await shoot(p, `connected-${scheme}.png`);
    await p.close();
  });
}
