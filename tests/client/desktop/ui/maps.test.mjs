// Mapping card: the table drawn from the controller's list and the status,
// the timed list, add, delete and the list button.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launch, loggedIn, openPage } from "./harness.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

function entry(id, fields = {}) {
  return {
    id, mesh_addr: `100.64.9.${id}`, lan_addr: `192.168.50.${id * 16}`, prefix_len: 32, addr_count: 1,
    note: "", expires_at: "2026-03-02T08:00:00Z", remaining_secs: 7200, ...fields,
  };
}

const connected = (fields = {}) => loggedIn({ phase: "connected", gateway: "gw", ...fields });

async function rows(p) {
  return p.page.evaluate(() => [...document.querySelectorAll("#mapsTable tbody tr")].map((tr) => {
    const c = tr.cells;
    const state = c[2].querySelector(".dim span");
    return {
      mesh: c[0].textContent,
      lan: c[1].textContent,
      note: c[2].firstChild.textContent,
      line: c[2].querySelector(".dim").textContent,
      red: state.classList.contains("bad") && getComputedStyle(state).color !== getComputedStyle(c[2].querySelector(".dim")).color,
      button: [c[3].textContent, c[3].querySelector("button").dataset.id],
    };
  }));
}

describe("mapping table", () => {
  test("time left, suffix, scale and state per row", async () => {
    const maps = [
      entry(1, { remaining_secs: 90000, note: "打印机" }),
      entry(2, { remaining_secs: 86400, prefix_len: 28, addr_count: 0, lan_addr: "192.168.50.0" }),
      entry(3, { remaining_secs: 3600, prefix_len: 24, addr_count: 256 }),
      entry(4, { remaining_secs: 30, note: "<>&" }),
      entry(5, { remaining_secs: 0 }),
      entry(6, { remaining_secs: -5, note: "a<b>&c" }),
    ];
    const p = await openPage(browser, {
      replies: {
        maps_list: { ok: { allowed: true, maps } },
        status: connected({
          maps: [{ id: 1 }, { id: 2 }, { id: 5 }],
          map_stats: { accepted: 0, active: 0, failed: 0, bytes_in: 0, bytes_out: 0, non_tcp_dropped: 0,
            rejected: [{ id: 2, error: "目标 <192.168.50.0> 不在本机直连网段 & 被拒" }, { id: 2, error: "second" }] },
        }),
      },
    });
    assert.deepEqual(await rows(p), [
      { mesh: "100.64.9.1", lan: "192.168.50.16", note: "打印机", line: "剩 1 天 · 生效中", red: false, button: ["删除", "1"] },
      { mesh: "100.64.9.2/28", lan: "192.168.50.0/28", note: "", line: "剩 24 小时 · 16 台 · 未生效:目标 192.168.50.0 不在本机直连网段  被拒", red: true, button: ["删除", "2"] },
      { mesh: "100.64.9.3/24", lan: "192.168.50.48/24", note: "", line: "剩 60 分 · 256 台 · 同步中", red: false, button: ["删除", "3"] },
      { mesh: "100.64.9.4", lan: "192.168.50.64", note: "", line: "剩 1 分 · 同步中", red: false, button: ["删除", "4"] },
      { mesh: "100.64.9.5", lan: "192.168.50.80", note: "", line: "剩 1 分 · 生效中", red: false, button: ["删除", "5"] },
      { mesh: "100.64.9.6", lan: "192.168.50.96", note: "abc", line: "剩 1 分 · 同步中", red: false, button: ["删除", "6"] },
    ]);
    assert.deepEqual(
      await p.page.evaluate(() => [...document.querySelectorAll("#mapsTable th")].map((th) => th.textContent)),
      ["组网地址", "客户内网目标", "备注 / 到期", ""]);
    const mono = await p.page.evaluate(() => getComputedStyle(document.querySelector("#mapsTable tbody td")).fontFamily);
    assert.match(mono, /mono/i);
    assert.equal(await p.visible("mapsEmpty"), false);
    await p.close();
  });

  test("map_stats null: every row is 生效中 or 同步中", async () => {
    const p = await openPage(browser, {
      replies: {
        maps_list: { ok: { allowed: true, maps: [entry(1), entry(2)] } },
        status: connected({ maps: [{ id: 2 }], map_stats: null }),
      },
    });
    assert.deepEqual((await rows(p)).map((r) => r.line), ["剩 2 小时 · 同步中", "剩 2 小时 · 生效中"]);
    await p.close();
  });

  test("an empty list shows (没有生效中的映射)", async () => {
    const p = await openPage(browser, { replies: { status: connected() } });
    assert.equal(await p.visible("mapsCard"), true);
    assert.equal(await p.visible("mapsEmpty"), true);
    assert.equal(await p.text("mapsEmpty"), "(没有生效中的映射)");
    assert.deepEqual(await rows(p), []);
    await p.close();
  });

  test("the timed list replaces the table at the next status refresh; a failing one keeps it", async () => {
    const p = await openPage(browser, {
      replies: { status: connected(), maps_list: { ok: { allowed: true, maps: [entry(1)] } } },
    });
    assert.equal((await rows(p)).length, 1);
    await p.reply("maps_list", { ok: { allowed: true, maps: [entry(1), entry(2)] } });
    await p.tick(3000);
    assert.equal((await rows(p)).length, 1, "status polls redraw from the last list");
    await p.tick(12000);
    await p.tick(3000);
    assert.equal((await rows(p)).length, 2);
    await p.reply("maps_list", { err: "主控连不上" });
    await p.tick(18000);
    assert.equal((await rows(p)).length, 2);
    assert.equal(await p.text("mapErr"), "");
    await p.reply("maps_list", { ok: { allowed: true } });
    await p.tick(18000);
    assert.equal((await rows(p)).length, 0, "a reply without maps empties the list");
    assert.equal(await p.visible("mapsEmpty"), true);
    await p.close();
  });
});

describe("mapping actions", () => {
  test("durations: nine choices, 8 小时 selected", async () => {
    const p = await openPage(browser, { replies: { status: connected() } });
    const options = await p.page.evaluate(() => [...document.getElementById("mapHours").options].map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [
      ["1", "1 小时"], ["8", "8 小时"], ["24", "1 天"], ["72", "3 天"], ["168", "7 天"],
      ["720", "30 天"], ["2160", "90 天"], ["4320", "180 天"], ["8760", "365 天"],
    ]);
    assert.equal(await p.value("mapHours"), "8");
    await p.close();
  });

  test("add: trimmed arguments, fields emptied, a refresh 1500 ms later", async () => {
    const p = await openPage(browser, { replies: { status: connected(), map_add: { hold: true } } });
    await p.fill("#mapTarget", " 192.168.50.10 ");
    await p.fill("#mapMesh", "  ");
    await p.fill("#mapNote", " 打印机 ");
    await p.page.selectOption("#mapHours", "72");
    await p.page.evaluate(() => { document.getElementById("mapErr").textContent = "old"; });
    await p.click("#btnMapAdd");
    assert.equal(await p.text("mapErr"), "");
    assert.equal(await p.disabled("btnMapAdd"), true);
    assert.deepEqual(await p.lastArgs("map_add"), { target: "192.168.50.10", meshAddr: "", hours: 72, note: "打印机" });
    await p.release("map_add", { ok: entry(9) });
    await p.settle();
    assert.equal(await p.disabled("btnMapAdd"), false);
    assert.deepEqual([await p.value("mapTarget"), await p.value("mapMesh"), await p.value("mapNote"), await p.value("mapHours")],
      ["", "", "", "72"]);
    const polls = await p.count("status");
    await p.tick(1499);
    assert.equal(await p.count("status"), polls);
    await p.tick(1);
    assert.equal(await p.count("status"), polls + 1);
    await p.close();
  });

  test("a failed add keeps the fields and shows the error; the refresh still follows", async () => {
    const p = await openPage(browser, { replies: { status: connected(), map_add: { err: "目标地址「300.1.1.1」不是合法 IPv4" } } });
    await p.fill("#mapTarget", "300.1.1.1");
    await p.fill("#mapNote", "x");
    await p.click("#btnMapAdd");
    assert.equal(await p.text("mapErr"), "目标地址「300.1.1.1」不是合法 IPv4");
    assert.equal(await p.value("mapTarget"), "300.1.1.1");
    assert.equal(await p.value("mapNote"), "x");
    const polls = await p.count("status");
    await p.tick(1500);
    assert.equal(await p.count("status"), polls + 1);
    await p.close();
  });

  test("delete: the row's id, its button disabled while the call runs, a refresh after; the row stays", async () => {
    const p = await openPage(browser, {
      replies: { status: connected(), maps_list: { ok: { allowed: true, maps: [entry(1), entry(2)] } }, map_del: { hold: true } },
    });
    await p.click('#mapsTable button[data-id="2"]');
    assert.deepEqual(await p.lastArgs("map_del"), { id: 2 });
    const disabled = () => p.page.evaluate(() => [...document.querySelectorAll("#mapsTable button")].map((b) => b.disabled));
    assert.deepEqual(await disabled(), [false, true]);
    await p.tick(3000); // the table is redrawn meanwhile
    assert.deepEqual(await disabled(), [false, true]);
    const polls = await p.count("status");
    await p.release("map_del", { err: "映射不存在(HTTP 404 / not_found)" });
    await p.settle();
    assert.equal(await p.text("mapErr"), "映射不存在(HTTP 404 / not_found)");
    assert.equal(await p.count("status"), polls + 1);
    assert.deepEqual(await disabled(), [false, false]);
    assert.equal((await rows(p)).length, 2);
    await p.close();
  });

  const listButton = [
    { reply: { ok: { allowed: true, maps: [entry(1), entry(2), entry(3)] } }, want: "主控上共 3 条(本机最多 15 秒同步)" },
    { reply: { ok: { allowed: false, maps: [] } }, want: "管理员未允许该账号使用临时映射" },
    { reply: { err: "还没登录" }, want: "还没登录" },
  ];
  for (const c of listButton) {
    test(`the card's 刷新: ${c.want}; the table stays`, async () => {
      const p = await openPage(browser, {
        replies: { status: connected(), maps_list: { ok: { allowed: true, maps: [entry(1)] } } },
      });
      await p.reply("maps_list", c.reply);
      await p.click("#btnMapsRefresh");
      assert.equal(await p.text("mapErr"), c.want);
      await p.tick(3000);
      assert.equal((await rows(p)).length, 1, "the table keeps the timed list");
      await p.close();
    });
  }
});
