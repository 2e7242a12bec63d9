// Status display: load order and timers, the phase table, the cards, the
// error and log lines, the export note and the "tunnel-exited" event.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launch, loggedIn, openPage, status } from "./harness.mjs";

const ADMIN_HINT = {
  "zh-CN": "当前没有管理员权限,连接会失败:请关闭本程序,右键程序图标选择「以管理员身份运行」(正常双击启动时 Windows 会自动弹出 UAC 确认;没弹出说明被系统策略或安全软件拦了)。",
  "en-US": "No administrator rights, so connecting will fail: close this app, then right-click its icon and choose \"Run as administrator\" (a normal double-click makes Windows show the UAC prompt automatically; if it did not, a system policy or security software blocked it).",
};

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

describe("load and timers", () => {
  test("at load: maps_list, get_autostart and status go out at once, in that order", async () => {
    const p = await openPage(browser);
    const cmds = (await p.calls()).map((c) => c.cmd);
    assert.deepEqual(cmds, ["maps_list", "get_autostart", "status"]);
    assert.deepEqual((await p.calls())[0].args, {});
    await p.close();
  });

  test("before the first status reply: login and log cards, 未连接, full tunnel ticked, 8 小时", async () => {
    const p = await openPage(browser, { replies: { status: { hold: true } } });
    assert.equal(await p.visible("login"), true);
    assert.equal(await p.visible("logCard"), true);
    assert.equal(await p.visible("main"), false);
    assert.equal(await p.visible("mapsCard"), false);
    assert.equal(await p.text("title"), "未连接");
    assert.equal(await p.checked("full"), true);
    assert.equal(await p.value("mapHours"), "8");
    assert.equal(await p.page.title(), "Quillfern 组网");
    assert.equal(await p.page.evaluate(() => document.documentElement.lang), "zh");
    await p.close();
  });

  test("status every 3000 ms and maps_list every 15000 ms, logged in or not; maps_list failures stay silent", async () => {
    const p = await openPage(browser, { replies: { maps_list: { err: "主控连不上" } } });
    await p.tick(2999);
    assert.equal(await p.count("status"), 1);
    await p.tick(1);
    assert.equal(await p.count("status"), 2);
    await p.tick(12000);
    assert.equal(await p.count("status"), 6);
    assert.equal(await p.count("maps_list"), 2);
    await p.reply("status", loggedIn());
    await p.tick(15000);
    assert.equal(await p.count("status"), 11);
    assert.equal(await p.count("maps_list"), 3);
    assert.equal(await p.text("mapErr"), "");
    assert.equal(await p.text("mainErr"), "");
    assert.equal(await p.count("get_autostart"), 1, "get_autostart only once");
    await p.close();
  });
});

describe("phase display", () => {
  const phases = [
    { phase: "idle", title: "未连接", on: false, connect: true, disconnect: false, maps: false },
    { phase: "connecting", title: "正在连接…", on: false, connect: false, disconnect: false, maps: false },
    { phase: "connected", title: "已连接 · gw-shanghai", on: true, connect: false, disconnect: true, maps: true },
    { phase: "tearing_down", title: "正在断开…", on: false, connect: false, disconnect: false, maps: false },
  ];
  test("title, mark, buttons and mapping card follow the phase", async () => {
    const p = await openPage(browser, { replies: { status: loggedIn() } });
    for (const c of phases) {
      await p.reply("status", loggedIn({ phase: c.phase, gateway: "gw-shanghai" }));
      await p.tick(3000);
      const got = {
        phase: c.phase,
        title: await p.text("title"),
        on: await p.page.evaluate(() => document.getElementById("dot").classList.contains("on")),
        connect: !(await p.disabled("btnConnect")),
        disconnect: !(await p.disabled("btnDisconnect")),
        maps: await p.visible("mapsCard"),
      };
      assert.deepEqual(got, c);
      const colour = await p.page.evaluate(() => getComputedStyle(document.getElementById("dot")).backgroundColor);
      assert.equal(colour === "rgb(22, 163, 74)", c.on, `mark colour ${colour} in ${c.phase}`);
    }
    await p.close();
  });

  test("logged out shows only the login card, even in phase connected", async () => {
    const p = await openPage(browser, { replies: { status: status({ phase: "connected", username: "bob" }) } });
    assert.equal(await p.visible("login"), true);
    assert.equal(await p.visible("main"), false);
    assert.equal(await p.visible("mapsCard"), false);
    assert.equal(await p.text("who"), "");
    await p.close();
  });

  test("who line", async () => {
    const p = await openPage(browser, { replies: { status: loggedIn() } });
    assert.equal(await p.text("who"), "alice @ https://ctl.example:8443 · 隧道地址 100.64.0.7");
    await p.close();
  });
});

describe("main error line", () => {
  const cases = [
    { locale: "zh-CN", reply: loggedIn({ last_error: "隧道线程崩溃:x", privileged: false }), want: "隧道线程崩溃:x" },
    { locale: "zh-CN", reply: loggedIn({ last_error: null, privileged: false }), want: ADMIN_HINT["zh-CN"] },
    { locale: "zh-TW", reply: loggedIn({ last_error: "", privileged: false }), want: ADMIN_HINT["zh-CN"] },
    { locale: "en-US", reply: loggedIn({ last_error: null, privileged: false }), want: ADMIN_HINT["en-US"] },
    { locale: "zh-CN", reply: status({ privileged: false }), want: "" },
    { locale: "zh-CN", reply: loggedIn({ privileged: true }), want: "" },
  ];
  for (const c of cases) {
    test(`${c.locale}, logged_in ${c.reply.ok.logged_in}, last_error ${JSON.stringify(c.reply.ok.last_error)}, privileged ${c.reply.ok.privileged}`, async () => {
      const p = await openPage(browser, { locale: c.locale, replies: { status: c.reply } });
      assert.equal(await p.text("mainErr"), c.want);
      await p.close();
    });
  }

  test("a failing status shows its error and leaves the rest of the view", async () => {
    const lines = ["INFO 隧道已起"];
    const p = await openPage(browser, { replies: { status: loggedIn({ phase: "connected", gateway: "gw", log: lines }) } });
    await p.reply("status", { err: "后台任务失败:boom" });
    await p.tick(3000);
    assert.equal(await p.text("mainErr"), "后台任务失败:boom");
    assert.equal(await p.text("title"), "已连接 · gw");
    assert.equal(await p.visible("main"), true);
    assert.equal(await p.visible("mapsCard"), true);
    assert.equal(await p.text("log"), "INFO 隧道已起");
    await p.close();
  });
});

describe("log card", () => {
  test("the last 80 lines, scrolled to the end; the placeholder when empty", async () => {
    const lines = Array.from({ length: 85 }, (_, i) => `2026-03-01 INFO line ${i + 1}`);
    const p = await openPage(browser, { replies: { status: loggedIn({ log: lines }) } });
    assert.equal(await p.text("log"), lines.slice(5).join("\n"));
    const atEnd = await p.page.evaluate(() => {
      const box = document.getElementById("log");
      return box.scrollHeight > box.clientHeight && box.scrollTop + box.clientHeight >= box.scrollHeight - 1;
    });
    assert.equal(atEnd, true, "scrolled to its end");
    const height = await p.page.evaluate(() => document.getElementById("log").getBoundingClientRect().height);
    assert.ok(height <= 160, `log box ${height} px high`);

    await p.reply("status", loggedIn({ log: [] }));
    await p.tick(3000);
    assert.equal(await p.text("log"), "(暂无日志;连接后这里会显示隧道与映射的实时状态)");
    await p.close();
  });

  test("log path line, the export note until the next poll", async () => {
    const p = await openPage(browser, { replies: { status: loggedIn({ log_path: "/root/.qfc/qfc.log" }) } });
    assert.equal(await p.text("logpath"), "日志文件:/root/.qfc/qfc.log");
    const before = (await p.calls()).length;
    await p.click("#btnExport");
    assert.equal(await p.text("logpath"), "日志文件:/root/.qfc/qfc.log(已完整落盘,把这个文件发给管理员即可)");
    assert.equal((await p.calls()).length, before, "export calls nothing");
    await p.tick(3000);
    assert.equal(await p.text("logpath"), "日志文件:/root/.qfc/qfc.log");
    await p.close();
  });
});

describe("tunnel-exited", () => {
  test("with a text: 隧道已退出 until the refresh's reply rewrites the line", async () => {
    const p = await openPage(browser, { replies: { status: loggedIn() } });
    await p.reply("status", { hold: true });
    await p.emit("tunnel-exited", "引擎失败:socket closed");
    assert.equal(await p.text("mainErr"), "隧道已退出:引擎失败:socket closed");
    assert.equal(await p.count("status"), 2, "a refresh runs");
    await p.release("status", loggedIn({ last_error: "引擎失败:socket closed" }));
    await p.settle();
    assert.equal(await p.text("mainErr"), "引擎失败:socket closed");
    await p.close();
  });

  test("with an empty text: only a refresh", async () => {
    const p = await openPage(browser, { replies: { status: loggedIn({ last_error: "旧的错误" }) } });
    await p.reply("status", { hold: true });
    await p.emit("tunnel-exited", "");
    assert.equal(await p.text("mainErr"), "旧的错误");
    assert.equal(await p.count("status"), 2);
    await p.close();
  });
});
