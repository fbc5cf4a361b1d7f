// The launcher page in a real Chromium against the real launcher.
//
//   node tests/browser/page.test.mjs <talmor-test-launcher> <talmor-gameserver> <output folder>
//
// The personal page's screenshot after its load sequence is written to <output folder>/page.png.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {after, before, describe, test} from "node:test";
import {fileURLToPath} from "node:url";

import {alive, GameServer, Launcher, SilentServer, withTimeout} from "./launcher.mjs";

const CHROMIUM = process.env.TALMOR_CHROMIUM || "/usr/bin/chromium";
const [launcherProgram, gameServerProgram, outputFolder] =
    process.argv.slice(2, 5).map((argument) => path.resolve(argument));
const here = path.dirname(fileURLToPath(import.meta.url));

function fail(message) {
  console.error(`page.test.mjs: ${message}`);
  process.exit(1);
}

if (process.argv.length < 5) {
  fail("usage: node page.test.mjs <talmor-test-launcher> <talmor-gameserver> <output folder>");
}
if (!fs.existsSync(CHROMIUM)) {
  fail(`Chromium is missing at ${CHROMIUM}; run scripts/install-deps.sh (Debian package chromium)`);
}
let chromium;
try {
  ({chromium} = await import("playwright-core"));
} catch (_) {
  fail(`playwright-core is missing in ${here}/node_modules; run scripts/install-deps.sh ` +
       "(npm ci --prefix tests/browser)");
}

const ASSET_ROUTES = new Set(["", "icon", "art"]);
const LIMIT = {timeout: 60000};

// The launcher on its own: no mirrors, no game client, and its proxies cleared, so that every
// request it makes stays on this machine.
function launcherEnvironment(extra) {
  const env = {
    TALMOR_TEST_PERSONAL: "yes",
    TALMOR_TEST_SYNC_BASES: "",
    TALMOR_TEST_SYNC_AUTH: "",
    TALMOR_TEST_SERVER_IP: "127.0.0.1",
    NO_PROXY: "*",
    no_proxy: "*",
    ...extra,
  };
  for (const name of ["http_proxy", "https_proxy", "all_proxy"]) {
    env[name] = "";
    env[name.toUpperCase()] = "";
  }
  return env;
}

function localCheckText(launcher) {
  return `Нужен комплект DaZedi для macOS с Data и fonts в ${launcher.gameRoot}/DaZedi`;
}

// Collects the texts the status line shows, in order, from the first one on.
function recordStatusTexts() {
  window.statusTexts = [];
  const record = () => {
    const line = document.getElementById("status");
    const texts = window.statusTexts;
    if (line && line.textContent !== "" && texts[texts.length - 1] !== line.textContent) {
      texts.push(line.textContent);
    }
  };
  new MutationObserver(record).observe(document, {
    subtree: true, childList: true, characterData: true,
  });
}

let browser;
let gameServer;
const cleanups = [];

before(async () => {
  browser = await chromium.launch({executablePath: CHROMIUM, headless: true});
  gameServer = await GameServer.start(gameServerProgram);
});

after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
  await browser?.close();
  await gameServer?.stop();
});

async function startLauncher(env = {}) {
  const launcher = await Launcher.start(launcherProgram, launcherEnvironment(env));
  cleanups.push(() => launcher.stop());
  return launcher;
}

/// Opens the launcher's page in a fresh 1180 x 780 window. `prepare` runs before the page loads
/// (routes, clock). `requests` lists every request to the launcher as {route, request}.
async function openPage(launcher, prepare = async () => {}) {
  const context = await browser.newContext({viewport: {width: 1180, height: 780}});
  cleanups.push(() => context.close());
  const page = await context.newPage();
  const requests = [];
  const problems = [];
  page.on("request", (request) => {
    if (request.url().startsWith(launcher.url)) {
      requests.push({route: request.url().slice(launcher.url.length), request});
    }
  });
  // Script errors and blocked loads; an error status of a route is an answer, not a problem.
  page.on("console", (message) => {
    const answered = /^Failed to load resource: the server responded with a status of/;
    if (message.type() === "error" && !answered.test(message.text())) {
      problems.push(message.text());
    }
  });
  page.on("pageerror", (error) => problems.push(error.message));
  await page.addInitScript(recordStatusTexts);
  await prepare(page);
  await page.goto(launcher.url);
  const actions = () => requests.filter(({route}) => !ASSET_ROUTES.has(route));
  return {page, requests, actions, problems};
}

function answerOf(page, launcher, route) {
  return page.waitForResponse((response) => response.url() === launcher.url + route,
                              {timeout: 20000});
}

function isRoute(launcher, route) {
  return (url) => url.href === launcher.url + route;
}

async function statusLine(page) {
  return page.locator("#status").textContent();
}

async function waitForStatus(page, text) {
  await page.waitForFunction((expected) => document.getElementById("status").textContent ===
                                           expected, text, {timeout: 20000});
}

async function buttonsDisabled(page) {
  return page.$$eval("button[data-id]", (buttons) => buttons.map((button) => button.disabled));
}

async function waitForButtons(page, enabled) {
  await page.waitForFunction((wanted) => [...document.querySelectorAll("button[data-id]")]
                                 .every((button) => button.disabled === !wanted),
                             enabled, {timeout: 20000});
}

async function barState(page) {
  return page.evaluate(() => ({
    hidden: document.getElementById("bar").hidden,
    visible: document.getElementById("bar").offsetHeight > 0,
    width: document.getElementById("fill").style.width,
  }));
}

// Ends the launcher, lets the page's clock reach the next ping, and expects the page to say at
// once that the launcher is gone, with its bar hidden and every button disabled.
async function expectGoneAfterTheNextPing(page, launcher) {
  await launcher.stop();
  const failedPing = page.waitForEvent("requestfailed",
                                       (request) => request.url() === launcher.url + "ping");
  await page.clock.runFor(20000);
  await failedPing;
  await waitForStatus(page, "Открой программу Talmor заново.");
  assert.deepEqual(await buttonsDisabled(page), [true, true, true, true]);
  assert.equal((await barState(page)).visible, false);
}

async function expectRequestsFromThePage(actions, launcher) {
  for (const {route, request} of actions) {
    const headers = await request.allHeaders();
    assert.equal(request.method(), "POST", route);
    assert.equal(headers["x-talmor"], "1", route);
    assert.equal(headers.origin, launcher.origin, route);
    assert.equal(headers.referer, undefined, route);
    assert.equal(request.postData(), null, route);
  }
}

describe("the personal page", () => {
  test("updates, checks the status and plays at load, and shows each answer",
       LIMIT, async () => {
    const launcher = await startLauncher({TALMOR_TEST_SERVER_IP: gameServer.address});
    let status;
    let play;
    let art;
    const {page, actions, problems} = await openPage(launcher, async (page) => {
      status = answerOf(page, launcher, "status");
      play = answerOf(page, launcher, "play");
      art = answerOf(page, launcher, "art");
    });
    const statusText = await (await status).text();
    const playText = await (await play).text();
    assert.equal(statusText, `TALMOR онлайн · каналов: 3 · ${localCheckText(launcher)}`);
    assert.equal(playText, localCheckText(launcher));
    await waitForStatus(page, playText);
    await waitForButtons(page, true);

    assert.deepEqual(await page.evaluate(() => window.statusTexts),
                     ["Подключение…", "Проверка…", statusText, "Проверка обновлений…", playText]);
    assert.deepEqual(actions().map(({route}) => route).filter((route) => route !== "progress"),
                     ["update", "status", "play"]);
    assert.equal(actions()[0].route, "progress");
    await expectRequestsFromThePage(actions(), launcher);
    assert.equal(await page.locator("#folder").textContent(), `Папка игры: ${launcher.gameRoot}`);
    assert.equal(await page.locator("footer").isVisible(), false);
    assert.equal((await barState(page)).visible, false);
    assert.equal((await art).status(), 200);
    assert.equal((await art).headers()["content-type"], "image/webp");
    assert.deepEqual(problems, []);

    await page.waitForFunction(() => document.getAnimations().every(
        (animation) => animation.playState === "finished"));
    fs.mkdirSync(outputFolder, {recursive: true});
    await page.screenshot({path: path.join(outputFolder, "page.png")});
  });

  test("shows the bar and the folder from each progress answer", LIMIT, async () => {
    const launcher = await startLauncher();
    let answer = {dir: "/srv/Игры/Talmor", pct: -1, text: ""};
    let polls = 0;
    let releaseUpdate;
    const updateHeld = new Promise((resolve) => {
      releaseUpdate = resolve;
    });
    let play;
    const {page} = await openPage(launcher, async (page) => {
      await page.route(isRoute(launcher, "progress"), (route) => {
        ++polls;
        const body = typeof answer === "string" ? answer : `${JSON.stringify(answer)}\n`;
        return route.fulfill({status: 200, contentType: "application/json", body});
      });
      await page.route(isRoute(launcher, "update"), async (route) => {
        await updateHeld;
        await route.continue();
      });
      play = answerOf(page, launcher, "play");
    });
    const nextPolls = async (count) => {
      const target = polls + count;
      while (polls < target) await page.waitForTimeout(50);
    };

    await page.waitForFunction(() => document.getElementById("folder").textContent ===
                                     "Папка игры: /srv/Игры/Talmor");
    assert.equal(await statusLine(page), "Подключение…");
    assert.deepEqual(await barState(page), {hidden: true, visible: false, width: ""});
    // The buttons are disabled while the launcher looks for an update: a click could only be
    // refused.
    assert.deepEqual(await buttonsDisabled(page), [true, true, true, true]);

    answer = {dir: "", pct: 40, text: "Загрузка: 136 из 340 МБ (40%)"};
    await waitForStatus(page, "Загрузка: 136 из 340 МБ (40%)");
    assert.deepEqual(await barState(page), {hidden: false, visible: true, width: "40%"});
    assert.equal(await page.locator("#folder").textContent(), "Папка игры: /srv/Игры/Talmor");

    answer = "not json";
    await nextPolls(2);
    assert.deepEqual(await barState(page), {hidden: false, visible: true, width: "40%"});

    answer = {dir: "", pct: -1, text: ""};
    await page.waitForFunction(() => document.getElementById("bar").hidden);
    assert.equal(await statusLine(page), "Загрузка: 136 из 340 МБ (40%)");

    answer = {dir: "", pct: 0, text: "Проверка файлов"};
    await waitForStatus(page, "Проверка файлов");
    assert.deepEqual(await barState(page), {hidden: false, visible: true, width: "0%"});

    // The answer hides the bar, and no later poll brings it back.
    releaseUpdate();
    const playText = await (await play).text();
    await waitForStatus(page, playText);
    await page.waitForTimeout(800);
    assert.equal((await barState(page)).hidden, true);
    assert.equal(await statusLine(page), playText);
  });

  test("disables the buttons while the update at load runs", LIMIT, async () => {
    const mirror = await SilentServer.start();
    cleanups.push(() => mirror.stop());
    const launcher = await startLauncher({
      TALMOR_TEST_SYNC_BASES: `https://127.0.0.1:${mirror.port}/client/`,
    });
    let update;
    const {page, actions} = await openPage(launcher, async (page) => {
      update = answerOf(page, launcher, "update");
    });
    // The launcher is inside "update", waiting for the update mirror, and holds its lock.
    await withTimeout(mirror.connected, 20000, "the update's request to its mirror");
    assert.deepEqual(await buttonsDisabled(page), [true, true, true, true]);
    await page.click("button[data-id=repair]", {force: true});
    await page.waitForTimeout(300);
    assert.equal(actions().some(({route}) => route === "repair"), false);

    // Once the mirror is gone the update finds nothing, and the start-up goes on to play.
    const play = answerOf(page, launcher, "play");
    await mirror.stop();
    assert.equal((await update).status(), 204);
    const playText = await (await play).text();
    assert.ok(playText.endsWith(localCheckText(launcher)), playText);
    await waitForStatus(page, playText);
  });

  test("a refused \"Выход\" leaves the page working and its answer readable", LIMIT,
       async () => {
    const mirror = await SilentServer.start();
    cleanups.push(() => mirror.stop());
    const launcher = await startLauncher({
      TALMOR_TEST_SYNC_BASES: `https://127.0.0.1:${mirror.port}/client/`,
    });
    let update;
    const {page, actions} = await openPage(launcher, async (page) => {
      update = answerOf(page, launcher, "update");
    });
    await withTimeout(mirror.connected, 20000, "the update's request to its mirror");
    await waitForStatus(page, "Проверка версии лаунчера");
    // The buttons are disabled while the update runs; a click that still gets through (a
    // button enabled by hand here) is refused, and the refusal stays readable.
    assert.deepEqual(await buttonsDisabled(page), [true, true, true, true]);
    await page.$$eval("button[data-id]", (buttons) => {
      for (const button of buttons) button.disabled = false;
    });
    const exit = answerOf(page, launcher, "exit");
    await page.click("button[data-id=exit]");
    assert.equal((await exit).status(), 409);
    await waitForStatus(page, "Операция уже выполняется\n");
    await waitForButtons(page, true);
    // The update's polls go on meanwhile, yet the refusal stays readable for a while...
    const polled = actions().length;
    await page.waitForTimeout(1200);
    assert.ok(actions().slice(polled).some(({route}) => route === "progress"));
    assert.equal(await statusLine(page), "Операция уже выполняется\n");
    // ...and then the running check shows its progress again.
    await waitForStatus(page, "Проверка версии лаунчера");

    // The launcher still runs, and the start-up goes on once the update has found nothing.
    const status = answerOf(page, launcher, "status");
    const play = answerOf(page, launcher, "play");
    await mirror.stop();
    assert.equal((await update).status(), 204);
    await status;
    const playText = await (await play).text();
    assert.ok(playText.endsWith(localCheckText(launcher)), playText);
    await waitForStatus(page, playText);
    await waitForButtons(page, true);
  });

  test("polls progress for \"Проверить файлы\" but not for \"Обновить\"", LIMIT, async () => {
    const launcher = await startLauncher();
    let play;
    const {page, actions} = await openPage(launcher, async (page) => {
      play = answerOf(page, launcher, "play");
    });
    await play;
    await waitForButtons(page, true);

    const seen = actions().length;
    const status = answerOf(page, launcher, "status");
    await page.click("button[data-id=status]");
    const statusText = await (await status).text();
    await waitForStatus(page, statusText);
    await waitForButtons(page, true);
    assert.deepEqual((await page.evaluate(() => window.statusTexts)).slice(-3),
                     [localCheckText(launcher), "Проверка…", statusText]);
    assert.deepEqual(actions().slice(seen).map(({route}) => route), ["status"]);

    // Held for two poll periods, so that polls must happen if the page makes them.
    await page.route(isRoute(launcher, "repair"), async (route) => {
      await new Promise((resolve) => setTimeout(resolve, 1600));
      await route.continue();
    });
    const next = actions().length;
    const repair = answerOf(page, launcher, "repair");
    await page.click("button[data-id=repair]");
    assert.deepEqual(await buttonsDisabled(page), [true, true, true, true]);
    const repairText = await (await repair).text();
    assert.equal(repairText, localCheckText(launcher));
    await waitForStatus(page, repairText);
    await waitForButtons(page, true);
    const routes = actions().slice(next).map(({route}) => route);
    assert.equal(routes[0], "repair");
    assert.ok(routes.filter((route) => route === "progress").length >= 2, routes.join(" "));
  });

  test("stops for good when the launcher is being replaced", LIMIT, async () => {
    const launcher = await startLauncher();
    const {page, actions} = await openPage(launcher, async (page) => {
      await page.route(isRoute(launcher, "update"), (route) => route.fulfill({
        status: 202, contentType: "text/plain; charset=utf-8",
        body: "Лаунчер обновлён, перезапуск…",
      }));
    });
    await waitForStatus(page, "Лаунчер обновлён, перезапуск…");
    assert.deepEqual(await buttonsDisabled(page), [true, true, true, true]);
    await page.waitForTimeout(1000);
    assert.deepEqual(actions().map(({route}) => route).filter((route) => route !== "progress"),
                     ["update"]);
    assert.deepEqual(await buttonsDisabled(page), [true, true, true, true]);
    assert.equal(await statusLine(page), "Лаунчер обновлён, перезапуск…");
  });

  test("says at once that the launcher is gone when a ping gets no answer", LIMIT, async () => {
    const launcher = await startLauncher();
    let progressAnswer = {dir: "", pct: 40, text: "Загрузка: 136 из 340 МБ (40%)"};
    let play;
    const {page} = await openPage(launcher, async (page) => {
      const start = new Date("2026-01-01T00:00:00Z");
      await page.clock.install({time: start});
      await page.route(isRoute(launcher, "progress"), (route) =>
          route.fulfill({status: 200, contentType: "application/json",
                         body: JSON.stringify(progressAnswer)}));
      // The game runs: "play" stays unanswered, the bar shows the last progress.
      await page.route(isRoute(launcher, "play"), () => {});
      play = page.waitForRequest((request) => request.url() === launcher.url + "play");
    });
    await play;
    await page.clock.runFor(1400);
    await waitForStatus(page, "Загрузка: 136 из 340 МБ (40%)");
    assert.equal((await barState(page)).visible, true);
    await expectGoneAfterTheNextPing(page, launcher);
    // A late progress answer changes nothing any more.
    await page.clock.runFor(1400);
    assert.equal(await statusLine(page), "Открой программу Talmor заново.");
    assert.equal((await barState(page)).visible, false);
  });

  test("fits a long error and a long folder into an 800 x 600 window", LIMIT, async () => {
    const launcher = await startLauncher();
    const folder = "/Users/" + "очень-длинное-имя-пользователя/".repeat(3) +
                   "Library/Application Support/Talmor";
    const error = `Нужен комплект DaZedi для macOS с Data и fonts в ${folder}/DaZedi ` +
                  "Сервер обновлений недоступен. ".repeat(4);
    const context = await browser.newContext({viewport: {width: 800, height: 600}});
    cleanups.push(() => context.close());
    const page = await context.newPage();
    await page.route(isRoute(launcher, "progress"), (route) =>
        route.fulfill({status: 200, contentType: "application/json",
                       body: JSON.stringify({dir: folder, pct: -1, text: ""})}));
    await page.route(isRoute(launcher, "play"), (route) =>
        route.fulfill({status: 500, contentType: "text/plain; charset=utf-8", body: error}));
    await page.goto(launcher.url);
    await waitForStatus(page, error);
    await page.waitForFunction(() => document.getAnimations().every(
        (animation) => animation.playState === "finished"));
    const box = await page.evaluate(() => {
      const panel = document.querySelector(".panel").getBoundingClientRect();
      return {top: panel.top, bottom: panel.bottom, left: panel.left, right: panel.right,
              scrollHeight: document.documentElement.scrollHeight,
              scrollWidth: document.documentElement.scrollWidth};
    });
    assert.ok(box.top >= 0 && box.left >= 0, JSON.stringify(box));
    assert.ok(box.bottom <= 600 && box.right <= 800, JSON.stringify(box));
    assert.ok(box.scrollHeight <= 600 && box.scrollWidth <= 800, JSON.stringify(box));
    assert.equal(await page.locator("#folder").textContent(), `Папка игры: ${folder}`);
    fs.mkdirSync(outputFolder, {recursive: true});
    await page.screenshot({path: path.join(outputFolder, "page-800x600.png")});
  });

  test("\"Выход\" closes the launcher and leaves the buttons disabled", LIMIT, async () => {
    const launcher = await startLauncher();
    let play;
    const {page} = await openPage(launcher, async (page) => {
      play = answerOf(page, launcher, "play");
    });
    await play;
    await waitForButtons(page, true);
    const browserPid = launcher.browserPid();
    assert.ok(browserPid !== null && alive(browserPid));

    await page.click("button[data-id=exit]");
    await waitForStatus(page, "Закрыто");
    assert.deepEqual(await buttonsDisabled(page), [true, true, true, true]);
    assert.deepEqual(await launcher.waitForExit(10000), {code: 0, signal: null});
    assert.equal(alive(browserPid), false);
    assert.deepEqual(await buttonsDisabled(page), [true, true, true, true]);
    assert.equal(await statusLine(page), "Закрыто");
  });
});

describe("the page of a build that installs signed releases", () => {
  test("shows its footer, asks only for the status, and pings every 20 seconds",
       LIMIT, async () => {
    const launcher = await startLauncher({TALMOR_TEST_PERSONAL: "no"});
    let status;
    const {page, actions, problems} = await openPage(launcher, async (page) => {
      // Time stands still until the test moves it, so the only timers that fire are those
      // the test runs into.
      const start = new Date("2026-01-01T00:00:00Z");
      await page.clock.install({time: start});
      await page.clock.pauseAt(new Date(start.getTime() + 1000));
      status = answerOf(page, launcher, "status");
    });
    const statusText = await (await status).text();
    await waitForStatus(page, statusText);
    await waitForButtons(page, true);
    assert.deepEqual(await page.evaluate(() => window.statusTexts),
                     ["Подключение…", "Проверка…", statusText]);
    assert.equal(await page.locator("footer").isVisible(), true);
    assert.equal(await page.locator("footer").textContent(),
                 "Перед каждым запуском проверяются цифровая подпись и целостность архива. " +
                 "После выхода из игры локальные файлы удаляются.");
    assert.equal(await page.locator("#folder").textContent(), "");
    assert.deepEqual(actions().map(({route}) => route), ["status"]);
    assert.deepEqual(problems, []);

    const ping = answerOf(page, launcher, "ping");
    await page.clock.runFor(19999);
    assert.deepEqual(actions().map(({route}) => route), ["status"]);
    await page.clock.runFor(1);
    assert.equal((await ping).status(), 204);
    assert.deepEqual(actions().map(({route}) => route), ["status", "ping"]);
    await expectRequestsFromThePage(actions(), launcher);

    // Once the launcher is gone the first ping without an answer says so at once, and
    // nothing on the page looks usable any more.
    await expectGoneAfterTheNextPing(page, launcher);
  });
});
