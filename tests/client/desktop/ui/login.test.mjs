// Login card: the two-step certificate confirmation, the login arguments and
// the refill of the server field while logged out.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launch, loggedIn, openPage, status } from "./harness.mjs";

const FP1 = "a".repeat(64);
const FP2 = "b".repeat(64);
const FP3 = "c".repeat(64);
const FIRST_LABEL = "主控证书指纹(首次连接:请向管理员核对后确认)";
const CHANGED_LABEL = "现在连到的主控证书指纹";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

function confirmReply(fp, changed, old = "") {
  return { ok: { need_confirm: fp, server: "https://ctl.example:8443", cert_changed: changed, old_fingerprint: old } };
}

async function fillLogin(p, { server = "https://ctl.example:8443", user = "alice", pass = "pw", totp = "" } = {}) {
  await p.fill("#server", server);
  await p.fill("#user", user);
  await p.fill("#pass", pass);
  await p.fill("#totp", totp);
}

async function confirmBox(p) {
  return {
    shown: await p.visible("fpbox"),
    warn: await p.visible("fpwarn"),
    label: await p.text("fplabel"),
    fp: await p.text("fp"),
    old: await p.text("fpold"),
    ticked: await p.checked("fpok"),
  };
}

describe("login", () => {
  test("first contact: confirmation, an unticked press calls nothing, the ticked press sends the fingerprint", async () => {
    const p = await openPage(browser, {
      replies: { login: [confirmReply(FP1, false), { ok: { ok: true, username: "alice" } }] },
    });
    await fillLogin(p, { server: "  https://ctl.example:8443 ", user: " alice ", pass: " pw ", totp: " 1234 " });
    await p.click("#btnLogin");

    assert.deepEqual(await p.lastArgs("login"), {
      server: "https://ctl.example:8443", user: "alice", password: " pw ", totp: "1234",
      fingerprint: null, trustNewCert: false,
    });
    assert.deepEqual(await confirmBox(p), { shown: true, warn: false, label: FIRST_LABEL, fp: FP1, old: "", ticked: false });
    assert.equal(await p.page.evaluate(() => localStorage.getItem("server")), null, "nothing remembered before the confirmation");

    await p.click("#btnLogin");
    assert.equal(await p.text("loginErr"), "请先核对并勾选信任证书指纹");
    assert.equal(await p.count("login"), 1, "an unticked box calls nothing");

    await p.page.check("#fpok");
    const statusBefore = await p.count("status");
    await p.click("#btnLogin");
    assert.deepEqual(await p.lastArgs("login"), {
      server: "https://ctl.example:8443", user: "alice", password: " pw ", totp: "1234",
      fingerprint: FP1, trustNewCert: false,
    });
    assert.equal(await p.text("loginErr"), "");
    assert.equal(await p.visible("fpbox"), false);
    assert.equal(await p.value("pass"), "");
    assert.equal(await p.value("totp"), "");
    assert.equal(await p.value("user"), " alice ", "the user name stays as typed");
    assert.equal(await p.page.evaluate(() => localStorage.getItem("server")), "https://ctl.example:8443");
    assert.equal(await p.count("status"), statusBefore + 1, "a status refresh follows the login");

    // A later press starts from scratch: no fingerprint pending any more.
    await fillLogin(p);
    await p.click("#btnLogin");
    assert.equal((await p.lastArgs("login")).fingerprint, null);
    await p.close();
  });

  test("changed certificate: warning and old fingerprint; a failure keeps box and tick; a new reply replaces and unticks", async () => {
    const p = await openPage(browser, {
      replies: {
        login: [
          confirmReply(FP2, true, FP1),
          { err: "密码不对(HTTP 401 / bad_password)" },
          confirmReply(FP3, false),
          { ok: { ok: true } },
        ],
      },
    });
    await fillLogin(p);
    await p.click("#btnLogin");
    assert.deepEqual(await confirmBox(p), {
      shown: true, warn: true, label: CHANGED_LABEL, fp: FP2, old: "之前记录的指纹:" + FP1, ticked: false,
    });
    assert.match(await p.text("fpwarn"), /^注意:主控证书变了!之前记录的指纹与现在连到的不一致。/);

    await p.page.check("#fpok");
    await p.click("#btnLogin");
    const second = await p.lastArgs("login");
    assert.equal(second.fingerprint, FP2);
    assert.equal(second.trustNewCert, true);
    assert.equal(await p.text("loginErr"), "密码不对(HTTP 401 / bad_password)");
    assert.deepEqual(await confirmBox(p), {
      shown: true, warn: true, label: CHANGED_LABEL, fp: FP2, old: "之前记录的指纹:" + FP1, ticked: true,
    });
    assert.equal(await p.value("pass"), "pw", "a failed login keeps the fields");

    await p.click("#btnLogin"); // still ticked: confirms FP2 again, gets a new certificate to confirm
    assert.equal((await p.lastArgs("login")).fingerprint, FP2);
    assert.deepEqual(await confirmBox(p), { shown: true, warn: false, label: FIRST_LABEL, fp: FP3, old: "", ticked: false });
    await p.close();
  });

  test("an edit of the server field cancels the confirmation", async () => {
    const p = await openPage(browser, { replies: { login: [confirmReply(FP1, true, FP2), { err: "x" }] } });
    await fillLogin(p);
    await p.click("#btnLogin");
    await p.page.check("#fpok");
    await p.page.press("#server", "End");
    await p.page.type("#server", "/");
    assert.equal(await p.visible("fpbox"), false);
    await p.click("#btnLogin");
    const args = await p.lastArgs("login");
    assert.equal(args.fingerprint, null);
    assert.equal(args.trustNewCert, false);
    assert.equal(args.server, "https://ctl.example:8443/");
    assert.equal(args.totp, null, "an empty one-time password is sent as null");
    await p.close();
  });

  test("status refreshes wait while a login is in flight", async () => {
    const p = await openPage(browser, { replies: { login: { hold: true } } });
    await fillLogin(p);
    await p.click("#btnLogin");
    assert.equal(await p.disabled("btnLogin"), true);
    const before = await p.count("status");
    await p.tick(9000);
    assert.equal(await p.count("status"), before, "no status call while the login runs");
    await p.reply("status", loggedIn());
    await p.release("login", { ok: { ok: true } });
    await p.settle();
    assert.equal(await p.disabled("btnLogin"), false);
    assert.equal(await p.count("status"), before + 1);
    assert.equal(await p.visible("main"), true);
    assert.equal(await p.visible("login"), false);
    await p.close();
  });
});

describe("server field refill while logged out", () => {
  const cases = [
    { name: "the status's server wins", stored: "https://saved.example", server: "https://ctl.example", typed: "", want: "https://ctl.example" },
    { name: "else the remembered server", stored: "https://saved.example", server: "", typed: "", want: "https://saved.example" },
    { name: "else it stays empty", stored: null, server: "", typed: "", want: "" },
    { name: "a field with text is left alone", stored: "https://saved.example", server: "https://ctl.example", typed: "https://mine", want: "https://mine" },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const p = await openPage(browser, {
        replies: { status: [{ hold: true }, status({ server: c.server })] },
        storage: c.stored === null ? null : { server: c.stored },
      });
      if (c.typed) await p.fill("#server", c.typed);
      await p.release("status", status({ server: c.server }));
      await p.settle();
      assert.equal(await p.value("server"), c.want);
      await p.close();
    });
  }

  test("an emptied field is filled again at the next poll; not while logged in", async () => {
    const p = await openPage(browser, { storage: { server: "https://saved.example" } });
    assert.equal(await p.value("server"), "https://saved.example");
    await p.fill("#server", "");
    await p.tick(3000);
    assert.equal(await p.value("server"), "https://saved.example");

    await p.reply("status", loggedIn());
    await p.fill("#server", "");
    await p.tick(3000);
    assert.equal(await p.value("server"), "");
    await p.close();
  });
});
