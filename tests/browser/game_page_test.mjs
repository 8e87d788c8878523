// Loads the game page from the sandbox's origin in the system's Chromium and
// checks, from the browser's side, what the page got from the proxy.
//
// Usage: node game_page_test.mjs PROXY_URL   (e.g. https://localhost:41214)
// Environment: CHROMIUM (default /usr/bin/chromium); HOME holds the NSS
// database that trusts the sandbox's CAs.
import assert from "node:assert/strict";
import process from "node:process";
import puppeteer from "puppeteer-core";

const proxy = process.argv[2];
const page_url = `https://cdn.quillmere.example/game/index.html?proxy=${encodeURIComponent(proxy)}`;
const level = { level: "harbour", tiles: ["textures/checker.png"], spawn: [4, 7] };

let failures = 0;
function check(description, fn) {
  try {
    fn();
    console.log(`ok: ${description}`);
  } catch (e) {
    failures += 1;
    console.log(`FAILED: ${description}\n${e.message}`);
  }
}

const args = ["--no-first-run", "--no-default-browser-check", "--disable-gpu", "--disable-extensions"];
// Chromium's own sandbox needs user namespaces that a root process inside the
// test sandbox cannot have; the test sandbox is the isolation here.
if (process.getuid() === 0) args.push("--no-sandbox");

const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args,
  userDataDir: `${process.env.HOME}/chromium-profile`,
  protocolTimeout: 120_000,
});
try {
  const page = await browser.newPage();
  const devtools = await page.createCDPSession();
  const answers = [];
  devtools.on("Network.responseReceived", ({ type, response }) => {
    if (response.url.startsWith(`${proxy}/`)) {
      answers.push({ type, url: response.url, status: response.status, protocol: response.protocol });
    }
  });
  await devtools.send("Network.enable");
  page.on("console", (message) => console.log(`page: ${message.text()}`));

  const loaded = await page.goto(page_url, { waitUntil: "load", timeout: 60_000 });
  assert.equal(loaded.status(), 200, `the game page did not load from ${page_url}`);
  const steps = await page.evaluate(() => window.gameDone);
  console.log(JSON.stringify(steps, null, 1));

  check("a simple fetch of a JSON asset", () => assert.deepEqual(steps.level, { status: 200, body: level }));
  check("a fetch with the Release header, after a preflight", () =>
    assert.deepEqual(steps.releaseHeader, { status: 200, body: level }));
  check("a header the proxy does not allow is refused by the browser", () =>
    assert.equal(steps.unlistedHeader.refused, true));
  check("a cross-origin texture drawn into a canvas reads back the same pixels", () =>
    assert.deepEqual(steps.texture, { length: 32 * 32 * 4, same: true }));
  check("the administration API lists, invalidates by URL and forgets the level", () =>
    assert.deepEqual(steps.administration, {
      listedBefore: true,
      invalidated: { status: 200, body: { ok: true } },
      listedAfter: false,
    }));
  check("a destination outside the asset domain is forbidden", () =>
    assert.deepEqual(steps.foreignDestination, { status: 403 }));

  // What the browser saw of the proxy: every answer over HTTP/2.
  const expected = [
    ["/_proxy/https://assets.quillmere.example/game/level.json", 200],
    ["/_proxy/https://assets.quillmere.example/game/level.json?release", 200],
    ["/_proxy/https://assets.quillmere.example/textures/checker.png", 200],
    ["/rpc/WebServerAPI/GetCachedFileHashes", 200],
    ["/rpc/WebServerAPI/InvalidateCachedFilesByURL", 200],
    ["/_proxy/https://example.com/level.json", 403],
  ];
  // The page's last answer may resolve its promise before DevTools reports
  // that answer's event: wait for the events, within a bound.
  const received = ([path, status]) => answers.some((a) => a.url === proxy + path && a.status === status);
  for (const deadline = Date.now() + 10_000; !expected.every(received) && Date.now() < deadline; ) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  for (const [path, status] of expected) {
    check(`the browser received ${path} (${status})`, () =>
      assert.ok(received([path, status]), JSON.stringify(answers)));
  }
  check("every answer of the proxy arrived over h2", () => {
    assert.ok(answers.length >= expected.length);
    for (const answer of answers) assert.equal(answer.protocol, "h2", JSON.stringify(answer));
  });
  check("the preflight was answered too", () =>
    assert.ok(answers.some((a) => a.type === "Preflight" && a.url.endsWith("?release")), JSON.stringify(answers)));
} finally {
  await browser.close();
}
process.exit(failures === 0 ? 0 : 1);
