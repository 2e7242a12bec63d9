// Main card: the exit list, connect, disconnect, logout and the boot task.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launch, loggedIn, openPage, status } from "./harness.mjs";

const NO_EXITS = "主控上还没有开了「客户端接入」的网关(管理员在 组网 → 成员 → 客户端接入 开启);点「刷新」重试";

const EXITS = [
  { member_id: 3, node_id: 11, node_name: "gw-sh", network_name: "上海办公室", vni: 7, subnet: "10.1.0.0/16",
    endpoint: "203.0.113.1:7000", endpoint_v6: "", is_egress: true, online: true },
  { member_id: 5, node_id: 12, node_name: "gw-bj", network_name: "北京机房", vni: 8, subnet: "10.2.0.0/16",
    endpoint: "203.0.113.2:7000", endpoint_v6: "", is_egress: false, online: false },
];

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

function exitsReply(exits, current = 0) {
  return { ok: { exits, current } };
}

async function choices(p) {
  return p.page.evaluate(() => {
    const sel = document.getElementById("exits");
    return { options: [...sel.options].map((o) => [o.value, o.textContent]), selected: sel.selectedIndex };
  });
}

describe("exit list", () => {
  test("one choice per exit, in order, with its text", async () => {
    const p = await openPage(browser, { replies: { status: loggedIn(), exits: exitsReply(EXITS) } });
    assert.deepEqual((await choices(p)).options, [
      ["3", "gw-sh · 上海办公室 10.1.0.0/16 在线 · 可上网"],
      ["5", "gw-bj · 北京机房 10.2.0.0/16 离线"],
    ]);
    assert.equal(await p.text("opErr"), "");
    assert.equal(await p.count("exits"), 1);
    await p.tick(6000);
    assert.equal(await p.count("exits"), 1, "loaded once per login");
    await p.close();
  });

  const selections = [
    { current: 5, last: 3, selected: 1 },
    { current: 0, last: 5, selected: 1 },
    { current: 0, last: 0, selected: 0 },
    { current: 9, last: 3, selected: -1 },
    { current: 0, last: 9, selected: -1 },
  ];
  for (const c of selections) {
    test(`selection: current ${c.current}, last_member_id ${c.last} -> index ${c.selected}`, async () => {
      const p = await openPage(browser, {
        replies: { status: loggedIn({ last_member_id: c.last }), exits: exitsReply(EXITS, c.current) },
      });
      assert.equal((await choices(p)).selected, c.selected);
      await p.click("#btnConnect");
      const wantId = c.selected < 0 ? 0 : EXITS[c.selected].member_id;
      assert.deepEqual(await p.lastArgs("connect"), { memberId: wantId, fullTunnel: true });
      await p.close();
    });
  }

  test("an empty list: the gateway message; connect sends 0, an autostart change null", async () => {
    const p = await openPage(browser, { replies: { status: loggedIn({ last_member_id: 4 }), exits: exitsReply([], 0) } });
    assert.deepEqual(await choices(p), { options: [], selected: -1 });
    assert.equal(await p.text("opErr"), NO_EXITS);
    await p.page.uncheck("#full");
    await p.click("#btnConnect");
    assert.deepEqual(await p.lastArgs("connect"), { memberId: 0, fullTunnel: false });
    await p.click("#autostart");
    assert.deepEqual(await p.lastArgs("set_autostart"), { on: true, memberId: null, fullTunnel: false });
    await p.close();
  });

  test("刷新 reloads the list and is disabled meanwhile; a failure goes to the operation line", async () => {
    const p = await openPage(browser, { replies: { status: loggedIn(), exits: exitsReply([], 0) } });
    await p.reply("exits", { hold: true });
    await p.click("#btnExits");
    assert.equal(await p.disabled("btnExits"), true);
    await p.release("exits", exitsReply(EXITS, 3));
    await p.settle();
    assert.equal(await p.disabled("btnExits"), false);
    assert.equal((await choices(p)).options.length, 2);
    assert.equal(await p.text("opErr"), "");

    await p.reply("exits", { err: "还没登录" });
    await p.click("#btnExits");
    assert.equal(await p.text("opErr"), "还没登录");
    assert.equal((await choices(p)).options.length, 2, "a failure keeps the list");
    await p.tick(3000);
    assert.equal(await p.text("opErr"), "还没登录", "status polls never touch the operation line");
    await p.close();
  });

  test("a logout and a logged-out reply mark the list to be loaded again", async () => {
    const p = await openPage(browser, { replies: { status: loggedIn(), exits: exitsReply(EXITS) } });
    assert.equal(await p.count("exits"), 1);
    await p.reply("status", status());
    await p.tick(3000);
    await p.reply("status", loggedIn());
    await p.tick(3000);
    assert.equal(await p.count("exits"), 2);
    await p.click("#btnLogout");
    assert.equal(await p.count("exits"), 3, "the refresh after a logout loads the list again");
    await p.close();
  });
});

describe("connect and disconnect", () => {
  const prefixes = [
    { locale: "zh-CN", want: "连接失败:需要管理员权限" },
    { locale: "en-US", want: "Connect failed: 需要管理员权限" },
  ];
  for (const c of prefixes) {
    test(`a failed connect in ${c.locale}`, async () => {
      const p = await openPage(browser, {
        locale: c.locale, replies: { status: loggedIn(), exits: exitsReply(EXITS, 5), connect: { err: "需要管理员权限" } },
      });
      await p.page.uncheck("#full");
      await p.click("#btnConnect");
      assert.deepEqual(await p.lastArgs("connect"), { memberId: 5, fullTunnel: false });
      assert.equal(await p.text("opErr"), c.want);
      await p.close();
    });
  }

  test("connect: operation line cleared, button disabled, 正在连接… while the call runs, then a refresh", async () => {
    const p = await openPage(browser, { replies: { status: loggedIn(), exits: exitsReply([]) } });
    assert.equal(await p.text("opErr"), NO_EXITS);
    await p.reply("connect", { hold: true });
    await p.click("#btnConnect");
    assert.equal(await p.text("opErr"), "");
    assert.equal(await p.disabled("btnConnect"), true);
    assert.equal(await p.text("title"), "正在连接…");
    await p.reply("status", loggedIn({ phase: "connecting" }));
    await p.tick(3000); // polls go on during the call
    assert.equal(await p.text("title"), "正在连接…");
    const polls = await p.count("status");
    await p.reply("status", loggedIn({ phase: "connected", gateway: "gw-sh" }));
    await p.release("connect", { ok: { ok: true } });
    await p.settle();
    assert.equal(await p.count("status"), polls + 1);
    assert.equal(await p.text("title"), "已连接 · gw-sh");
    await p.close();
  });

  test("disconnect: 正在断开… while the call runs; its failure in the operation line", async () => {
    const p = await openPage(browser, { replies: { status: loggedIn({ phase: "connected", gateway: "gw" }) } });
    await p.reply("disconnect", { hold: true });
    await p.click("#btnDisconnect");
    assert.equal(await p.disabled("btnDisconnect"), true);
    assert.equal(await p.text("title"), "正在断开…");
    const polls = await p.count("status");
    await p.release("disconnect", { err: "隧道 15s 内还没退出,仍在断开中(路由撤干净后界面会变成未连接)" });
    await p.settle();
    assert.equal(await p.text("opErr"), "隧道 15s 内还没退出,仍在断开中(路由撤干净后界面会变成未连接)");
    assert.equal(await p.count("status"), polls + 1);
    await p.close();
  });
});

describe("logout", () => {
  test("a failing logout shows its error in both lines, after the refresh", async () => {
    const err = "本地已退出登录,但主控侧注销设备失败:超时。请管理员在「组网拓扑 → 客户端设备」里撤销该设备";
    const p = await openPage(browser, { replies: { status: loggedIn(), logout: { hold: true } } });
    await p.click("#btnLogout");
    assert.equal(await p.disabled("btnLogout"), true);
    await p.reply("status", status());
    await p.release("logout", { err });
    await p.settle();
    assert.equal(await p.disabled("btnLogout"), false);
    assert.equal(await p.text("loginErr"), err);
    assert.equal(await p.text("opErr"), err);
    assert.equal(await p.visible("login"), true, "the refresh left the login card visible");
    await p.close();
  });
});

describe("boot task", () => {
  const lines = [
    { reply: { enabled: true, member_id: 3, full_tunnel: true, detail: "计划任务「Quillfern Mesh AutoConnect」(开机即运行,SYSTEM 权限)" },
      want: "开机后自动连接(出口 3,全隧道);计划任务「Quillfern Mesh AutoConnect」(开机即运行,SYSTEM 权限)", ticked: true },
    { reply: { enabled: true, member_id: 5, full_tunnel: false, detail: "d" }, want: "开机后自动连接(出口 5,只路业务网段);d", ticked: true },
    { reply: { enabled: false, member_id: 0, full_tunnel: false, detail: "未安装(计划任务「Quillfern Mesh AutoConnect」)" }, want: "", ticked: false },
  ];
  for (const c of lines) {
    test(`line at load and after a change: enabled ${c.reply.enabled}, full ${c.reply.full_tunnel}`, async () => {
      const reply = { ok: { supported: true, ...c.reply } };
      const p = await openPage(browser, { replies: { status: loggedIn(), get_autostart: reply, set_autostart: reply } });
      assert.equal(await p.text("autostartInfo"), c.want);
      assert.equal(await p.checked("autostart"), c.ticked);
      await p.page.evaluate(() => { document.getElementById("autostartInfo").textContent = "stale"; });
      await p.click("#autostart"); // the reply, not the click, decides the box
      assert.equal(await p.text("autostartInfo"), c.want);
      assert.equal(await p.checked("autostart"), c.ticked);
      await p.close();
    });
  }

  test("a failing get_autostart leaves box and line as they are", async () => {
    const p = await openPage(browser, { replies: { status: loggedIn(), exits: exitsReply(EXITS), get_autostart: { err: "x" } } });
    assert.equal(await p.checked("autostart"), false);
    assert.equal(await p.text("autostartInfo"), "");
    assert.equal(await p.text("opErr"), "");
    await p.close();
  });

  for (const startOn of [false, true]) {
    test(`a failing set_autostart puts the box back (${startOn ? "ticked" : "unticked"} before)`, async () => {
      const p = await openPage(browser, {
        replies: {
          status: loggedIn({ last_member_id: 5 }),
          exits: exitsReply(EXITS),
          get_autostart: { ok: { supported: true, enabled: startOn, member_id: 5, full_tunnel: true, detail: "d" } },
          set_autostart: { err: "需要管理员权限:请右键「以管理员身份运行」" },
        },
      });
      assert.equal(await p.checked("autostart"), startOn);
      await p.click("#autostart");
      assert.deepEqual(await p.lastArgs("set_autostart"), { on: !startOn, memberId: 5, fullTunnel: true });
      assert.equal(await p.checked("autostart"), startOn);
      assert.equal(await p.text("opErr"), "需要管理员权限:请右键「以管理员身份运行」");
      await p.close();
    });
  }
});
