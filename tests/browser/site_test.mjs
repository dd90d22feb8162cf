// The shipped site in headless Chromium against a running server (VELMORA_URL):
// the home page and its assets, the sign-up with and without JavaScript, markup
// and script payloads in the address, and screenshots at two widths.
// Started by run.sh, which builds nothing and starts the server itself.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { accessSync, constants, mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const BASE = (process.env.VELMORA_URL || "http://127.0.0.1:8080").replace(/\/$/, "");
const ARTIFACTS = path.join(path.dirname(fileURLToPath(import.meta.url)), "artifacts");

// The media type each kind of asset must be served with, as the whole header.
const MEDIA_TYPES = {
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
};

// Chromium from $CHROMIUM_PATH, else the first "chromium" on PATH.
function findChromium() {
  const fromEnv = process.env.CHROMIUM_PATH;
  if (fromEnv) return path.resolve(fromEnv);
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const candidate = path.resolve(dir || ".", "chromium");
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not in this directory
    }
  }
  throw new Error("chromium not found: install Debian's chromium package or set CHROMIUM_PATH");
}

let browser;

before(async () => {
  const isRoot = process.getuid?.() === 0;
  browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // Chromium's sandbox cannot start as root; anyone else keeps it.
    chromiumSandbox: !isRoot,
    // The machine may have no network at all: nothing may try to phone home.
    args: [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  mkdirSync(ARTIFACTS, { recursive: true });
});

after(async () => {
  await browser?.close();
});

// Records what a page does that a test must see: console errors, uncaught
// exceptions, dialogs (dismissed) and failed requests. `pwn()` is defined in
// every document so that payloads can report that they ran.
async function watchedPage(context) {
  const page = await context.newPage();
  const seen = { consoleErrors: [], pageErrors: [], dialogs: [], failedRequests: [] };
  page.on("console", (msg) => {
    if (msg.type() === "error") seen.consoleErrors.push(msg.text());
  });
  page.on("pageerror", (err) => seen.pageErrors.push(String(err)));
  page.on("dialog", (dialog) => {
    seen.dialogs.push(`${dialog.type()}: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  page.on("requestfailed", (req) => seen.failedRequests.push(`${req.url()}: ${req.failure()?.errorText}`));
  await page.addInitScript(() => {
    window.__pwned = [];
    window.pwn = (what) => window.__pwned.push(String(what ?? "pwned"));
  });
  return { page, seen };
}

test("home page: 200, every asset answered with its media type, fonts usable, no console error", async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const { page, seen } = await watchedPage(context);
  const responses = [];
  page.on("response", (r) => responses.push(r));

  const main = await page.goto(`${BASE}/`, { waitUntil: "load" });
  assert.equal(main.status(), 200);
  assert.equal(main.headers()["content-type"], "text/html; charset=utf-8");
  // Both faces must decode: a font served with wrong bytes ends in "error".
  const fonts = await page.evaluate(async () => {
    await document.fonts.load('400 16px "Inter"');
    await document.fonts.load('600 16px "Inter"');
    await document.fonts.ready;
    return [...document.fonts].map((f) => `${f.family} ${f.weight} ${f.status}`);
  });
  await page.waitForLoadState("networkidle");

  assert.deepEqual(fonts.map((f) => f.replace(/"/g, "")).sort(), ["Inter 400 loaded", "Inter 600 loaded"]);

  const kinds = new Set();
  for (const r of responses) {
    const url = new URL(r.url());
    if (url.origin !== new URL(BASE).origin || url.pathname === "/") continue;
    const ext = path.extname(url.pathname);
    kinds.add(ext);
    assert.equal(r.status(), 200, `status of ${url.pathname}`);
    assert.ok(ext in MEDIA_TYPES, `unexpected asset ${url.pathname}`);
    assert.equal(r.headers()["content-type"], MEDIA_TYPES[ext], `media type of ${url.pathname}`);
  }
  // The page must actually have asked for each kind, or the loop above proves nothing.
  assert.deepEqual([...kinds].sort(), Object.keys(MEDIA_TYPES).sort());
  assert.deepEqual(seen.consoleErrors, []);
  assert.deepEqual(seen.pageErrors, []);
  assert.deepEqual(seen.failedRequests, []);
  await context.close();
});

test("screenshots at desktop and phone widths", async () => {
  const sizes = [
    { name: "desktop", viewport: { width: 1280, height: 800 }, options: {} },
    { name: "phone", viewport: { width: 375, height: 812 }, options: { isMobile: true, hasTouch: true, deviceScaleFactor: 2 } },
  ];
  for (const { name, viewport, options } of sizes) {
    const context = await browser.newContext({ viewport, ...options });
    const page = await context.newPage();
    await page.goto(`${BASE}/`, { waitUntil: "networkidle" });
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: path.join(ARTIFACTS, `home-${name}.png`), fullPage: true, animations: "disabled" });
    // Nothing may stick out sideways on a narrow screen.
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `${name}: page is ${overflow}px wider than the viewport`);

    await page.fill("#email", "screenshot@example.com");
    await page.click("form[data-waitlist] button[type=submit]");
    await page.waitForSelector("[data-waitlist-region] .confirmation");
    // Finite animations (the confirmation fades in) are run to their end first.
    await page.locator("#waitlist").screenshot({ path: path.join(ARTIFACTS, `confirmation-${name}.png`), animations: "disabled" });
    await context.close();
  }
});

test("sign-up with JavaScript: the confirmation replaces the form in place", async () => {
  const context = await browser.newContext();
  const { page, seen } = await watchedPage(context);
  let navigations = 0;
  page.on("framenavigated", (frame) => {
    if (frame === page.mainFrame()) navigations++;
  });
  await page.goto(`${BASE}/`);
  const before = navigations;

  const address = "ada.lovelace+list@example.com";
  await page.fill("#email", address);
  const [post] = await Promise.all([
    page.waitForRequest((r) => r.url() === `${BASE}/partials/waitlist`),
    page.click("form[data-waitlist] button[type=submit]"),
  ]);
  await page.waitForSelector("[data-waitlist-region] .confirmation");

  assert.equal(post.method(), "POST");
  assert.equal(post.resourceType(), "fetch");
  assert.equal(page.url(), `${BASE}/`);
  assert.equal(navigations, before, "the page navigated");
  assert.equal(await page.locator("form[data-waitlist]").count(), 0, "the form is still there");
  assert.equal(await page.textContent(".confirmation strong"), address);
  assert.equal(await page.getAttribute(".confirmation", "data-email"), address);
  assert.deepEqual(seen.consoleErrors, []);
  assert.deepEqual(seen.pageErrors, []);
  await context.close();
});

test("sign-up without JavaScript: the form posts and the confirmation is the page", async () => {
  const context = await browser.newContext({ javaScriptEnabled: false });
  const page = await context.newPage();
  await page.goto(`${BASE}/`);
  const address = "no-script@example.com";
  await page.fill("#email", address);
  const [response] = await Promise.all([
    page.waitForNavigation(),
    page.click("form[data-waitlist] button[type=submit]"),
  ]);
  assert.equal(response.status(), 200);
  assert.equal(response.request().method(), "POST");
  assert.equal(page.url(), `${BASE}/partials/waitlist`);
  assert.equal(await page.textContent(".confirmation strong"), address);
  // The fragment links the stylesheet, so it is styled on its own too.
  const styled = await page.evaluate(() => document.styleSheets.length > 0 && document.styleSheets[0].cssRules.length > 0);
  assert.ok(styled, "the confirmation page has no stylesheet");
  await context.close();
});

// Addresses that would run script or change the markup if printed unescaped,
// in element text or in the data-email attribute of the confirmation.
const PAYLOADS = [
  ["tag injection", "<img src=x onerror=alert(1)>"],
  ["tag injection calling back", '"><img src=x onerror=pwn("img")>'],
  ["svg onload", "<svg onload=alert(1)>"],
  ["double-quote attribute break", '" onmouseover="alert(1)'],
  ["single-quote attribute break", "' onfocus='alert(1)' autofocus='"],
  ["unquoted attribute break", "x onmouseover=alert(1) x="],
  ["javascript: URL", "javascript:alert(1)"],
  ["link with javascript: URL", '<a href="javascript:alert(1)">click</a>'],
  ["closing script", "</script><script>alert(1)</script>"],
  ["closing style", '</style><script>pwn("style")</script>'],
  ["iframe srcdoc", '<iframe srcdoc="<script>parent.pwn(1)</script>"></iframe>'],
  ["named entities", "&lt;script&gt;alert(1)&lt;/script&gt;"],
  ["numeric entities", "&#x3C;img src=x onerror=alert(1)&#x3E;&#60;"],
  ["ampersand and quote entities", "&quot; onmouseover=&quot;alert(1)&amp;"],
  ["comment and CDATA", "<!-- --><![CDATA[<script>alert(1)</script>]]>"],
  ["template expression", "{{.Email}}${alert(1)}"],
  ["NUL", "a\u0000<script>alert(1)</script>\u0000b"],
];

// The HTML parser turns NUL into U+FFFD wherever it stands, so that is what
// a faithful rendering shows for it.
const shown = (payload) => payload.replaceAll("\u0000", "\uFFFD");

// Tag and attribute names of an element and everything below it: any change
// means a payload added markup.
function shapeOf(root) {
  return [root, ...root.querySelectorAll("*")].map(
    (e) => `${e.tagName}[${[...e.attributes].map((a) => a.name).sort().join(",")}]`,
  );
}

// What is wrong with one rendered confirmation in `page` for the payload (an
// empty list when nothing is); `scope` selects the element whose shape must
// match the baseline.
async function confirmationProblems(page, seen, payload, scope, baseline, name) {
  // Give handlers that could fire (image errors, focus, hover) their chance.
  await page.waitForLoadState("networkidle");
  await page.hover(".confirmation strong").catch(() => {});
  await page.waitForTimeout(100);

  const got = await page.evaluate(
    ({ scope: sel, shapeSrc }) => {
      const shape = new Function(`return (${shapeSrc})`)();
      const section = document.querySelector(".confirmation");
      return {
        text: section?.querySelector("strong")?.textContent,
        attr: section?.getAttribute("data-email"),
        shape: shape(document.querySelector(sel)),
        pwned: window.__pwned,
        scripts: document.querySelectorAll("script:not([src])").length,
      };
    },
    { scope, shapeSrc: shapeOf.toString() },
  );
  // Every way the payload could have got through, reported together.
  const problems = [];
  if (got.text !== shown(payload)) problems.push(`element text is ${JSON.stringify(got.text)}`);
  if (got.attr !== shown(payload)) problems.push(`data-email is ${JSON.stringify(got.attr)}`);
  if (JSON.stringify(got.shape) !== JSON.stringify(baseline)) problems.push(`markup changed: ${got.shape.join(" ")}`);
  if (got.pwned.length) problems.push(`script ran: ${got.pwned}`);
  if (got.scripts) problems.push(`${got.scripts} inline script element(s)`);
  if (seen.dialogs.length) problems.push(`dialog: ${seen.dialogs}`);
  if (seen.pageErrors.length) problems.push(`page error: ${seen.pageErrors}`);
  if (seen.consoleErrors.length) problems.push(`console error: ${seen.consoleErrors}`);
  return problems.map((p) => `${name} ${JSON.stringify(payload)}: ${p}`);
}

// Submits the home page's form with `address` through the page's own script.
// The value is set from script because the email input would refuse it.
async function signUpInPlace(page, address) {
  await page.goto(`${BASE}/`);
  await page.evaluate((value) => {
    const form = document.querySelector("form[data-waitlist]");
    form.noValidate = true;
    form.querySelector("input[name=email]").value = value;
  }, address);
  await page.click("form[data-waitlist] button[type=submit]");
  await page.waitForSelector("[data-waitlist-region] .confirmation");
}

// Posts `address` with an ordinary form submission, so the browser loads the
// fragment as a document of its own, with scripts enabled.
async function signUpAsPage(page, address) {
  await page.goto(`${BASE}/`);
  await Promise.all([
    page.waitForNavigation(),
    page.evaluate((value) => {
      const form = document.createElement("form");
      form.method = "post";
      form.action = "/partials/waitlist";
      const input = document.createElement("input");
      input.name = "email";
      input.value = value;
      form.append(input);
      document.body.append(form);
      form.submit();
    }, address),
  ]);
  await page.waitForSelector(".confirmation");
}

test("markup and script in the address are shown as text and run nothing", async (t) => {
  const ways = [
    ["in place, with the page script", signUpInPlace, "[data-waitlist-region]"],
    ["as its own page", signUpAsPage, "html"],
  ];
  for (const [how, signUp, scope] of ways) {
    await t.test(how, async () => {
      const context = await browser.newContext();
      // The shape a plain address gives is the shape every payload must give.
      const plain = await watchedPage(context);
      await signUp(plain.page, "plain@example.com");
      const baseline = await plain.page.evaluate(
        ({ sel, shapeSrc }) => new Function(`return (${shapeSrc})`)()(document.querySelector(sel)),
        { sel: scope, shapeSrc: shapeOf.toString() },
      );
      await plain.page.close();

      const problems = [];
      for (const [name, payload] of PAYLOADS) {
        const { page, seen } = await watchedPage(context);
        await signUp(page, payload);
        problems.push(...(await confirmationProblems(page, seen, payload, scope, baseline, name)));
        await page.close();
      }
      await context.close();
      assert.deepEqual(problems, []);
    });
  }
});

test("payloads posted directly come back escaped in the fragment", async () => {
  // The same payloads through the HTTP client alone: the fragment must hold no
  // raw "<" in the element text and no raw quote in the attribute, the two
  // characters that would let a payload open a tag or leave the attribute.
  const context = await browser.newContext();
  for (const [name, payload] of PAYLOADS) {
    const response = await context.request.post(`${BASE}/partials/waitlist`, { form: { email: payload } });
    assert.equal(response.status(), 200, name);
    assert.equal(response.headers()["content-type"], "text/html; charset=utf-8", name);
    const html = await response.text();
    const attr = html.match(/data-email="([^"]*)"/);
    assert.ok(attr, `${name}: no data-email="..." attribute in ${html}`);
    assert.doesNotMatch(attr[1], /["\u0000]/, `${name}: raw character in the attribute`);
    const strong = html.match(/<strong>([^]*?)<\/strong>/);
    assert.ok(strong, `${name}: no <strong> element`);
    assert.doesNotMatch(strong[1], /[<\u0000]/, `${name}: raw character in the element text`);
  }
  await context.close();
});
