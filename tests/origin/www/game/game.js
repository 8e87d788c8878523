// Loads what a level needs through the local assets proxy, the way the game
// does: ?proxy=https://localhost:<port> names the proxy. Each step's outcome
// lands in window.gameSteps; window.gameDone settles when all have run.
"use strict";

const proxy = new URLSearchParams(location.search).get("proxy");
const assetServer = "https://assets.quillmere.example";
const viaProxy = (url) => `${proxy}/_proxy/${url}`;

async function sha256Hex(text) {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

async function admin(operation, body) {
  const response = await fetch(`${proxy}/rpc/WebServerAPI/${operation}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}

function pixels(image) {
  const canvas = document.getElementById("board");
  const context = canvas.getContext("2d", { willReadFrequently: true });
  context.clearRect(0, 0, canvas.width, canvas.height);
  context.drawImage(image, 0, 0);
  // Throws a SecurityError when the image tainted the canvas.
  return Array.from(context.getImageData(0, 0, canvas.width, canvas.height).data);
}

async function loadImage(src, crossOrigin) {
  const image = new Image();
  if (crossOrigin) image.crossOrigin = crossOrigin;
  image.src = src;
  await image.decode();
  return image;
}

const steps = {
  // A simple request: no preflight.
  async level() {
    const response = await fetch(viaProxy(`${assetServer}/game/level.json`));
    return { status: response.status, body: await response.json() };
  },
  // A header outside the safelisted ones: the browser asks first.
  async releaseHeader() {
    const response = await fetch(viaProxy(`${assetServer}/game/level.json?release`), {
      headers: { Release: "v1.2.1" },
    });
    return { status: response.status, body: await response.json() };
  },
  // The proxy allows only its own request headers: the browser must refuse.
  async unlistedHeader() {
    try {
      await fetch(viaProxy(`${assetServer}/game/level.json?cheat`), { headers: { "X-Cheat": "1" } });
      return { refused: false };
    } catch (e) {
      return { refused: true, error: String(e) };
    }
  },
  // A texture drawn into a canvas and read back, compared with the same
  // picture loaded from the page's own server.
  async texture() {
    const proxied = pixels(await loadImage(viaProxy(`${assetServer}/textures/checker.png`), "anonymous"));
    const direct = pixels(await loadImage("/textures/checker.png"));
    return { length: proxied.length, same: JSON.stringify(proxied) === JSON.stringify(direct) };
  },
  async administration() {
    const url = `${assetServer}/game/level.json`;
    const hash = await sha256Hex(url);
    const before = await admin("GetCachedFileHashes", {});
    const invalidated = await admin("InvalidateCachedFilesByURL", { uris: [url] });
    const after = await admin("GetCachedFileHashes", {});
    return {
      listedBefore: before.body.sha256Hashes.includes(hash),
      invalidated,
      listedAfter: after.body.sha256Hashes.includes(hash),
    };
  },
  async foreignDestination() {
    const response = await fetch(viaProxy("https://example.com/level.json"));
    return { status: response.status };
  },
};

window.gameSteps = {};
window.gameDone = (async () => {
  for (const [name, step] of Object.entries(steps)) {
    try {
      window.gameSteps[name] = await step();
    } catch (e) {
      window.gameSteps[name] = { failed: String(e) };
    }
  }
  return window.gameSteps;
})();
