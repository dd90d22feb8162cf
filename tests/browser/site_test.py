"""The shipped site in headless Chromium against a running server (VELMORA_URL):
the home page and its assets, the sign-up with and without JavaScript, markup
and script payloads in the address, and screenshots at two widths. Drives
Debian's chromium through chromedriver with Debian's python3-selenium only.
Started by run.sh, which builds nothing and starts the server itself."""

import base64
import contextlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, TimeoutException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

BASE = os.environ.get("VELMORA_URL", "http://127.0.0.1:8080").rstrip("/")
ARTIFACTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "artifacts")

# The media type each kind of asset must be served with, as the whole header.
MEDIA_TYPES = {
    ".css": "text/css; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".woff2": "font/woff2",
    ".svg": "image/svg+xml",
}

# The viewport of a desktop window, and of a phone (touch, twice the pixels,
# and the page's viewport settings honoured).
SIZES = {
    "desktop": {"width": 1280, "height": 800},
    "phone": {"width": 375, "height": 812, "pixelRatio": 2, "touch": True, "mobile": True},
}

# Runs first in every document and frame: `pwn()` lets payloads report that
# they ran, and the three dialogs are recorded instead of opened (a real one
# would also be caught by `Browser.open_dialog`).
INIT_SCRIPT = """
window.__pwned = [];
window.pwn = (what) => window.__pwned.push(String(what ?? "pwned"));
window.__dialogs = [];
for (const kind of ["alert", "confirm", "prompt"]) {
  window[kind] = (message) => { window.__dialogs.push(kind + ": " + message); return null; };
}
"""


def find_program(setting, name, package):
    """The program named by the environment variable `setting`, else the
    first `name` on PATH."""
    found = os.environ.get(setting) or shutil.which(name)
    if not found:
        raise RuntimeError(f"{name} not found: install Debian's {package} package or set {setting}")
    return os.path.abspath(found)


def chromium_args(profile):
    """The command-line options every browser of the tests starts with."""
    # The machine may have no network at all: nothing may try to phone home.
    args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--hide-scrollbars", f"--user-data-dir={profile}"]
    # Chromium's sandbox cannot start as root; anyone else keeps it.
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    return args


# Chromium's own log lines: "[pid:tid:date/time.usec:LEVEL:file.cc(line)] text".
LOG_PREFIX = re.compile(r"^\[[0-9:/.]+:(FATAL|ERROR|WARNING|INFO|VERBOSE\d*):[^\]]*\] ")

# The setuid helper Debian's chromium-sandbox installs; Chromium falls back to
# it where the kernel refuses it user namespaces (containers, chroots,
# hardened kernels).
SANDBOX_HELPER = "/usr/lib/chromium/chrome-sandbox"


def chromium_start_problem():
    """None when Chromium starts headless with the tests' options and loads a
    page; otherwise one line saying why it does not. The driver, failing the
    same way, says only that the session was not created."""
    chromium = find_program("CHROMIUM_PATH", "chromium", "chromium")
    profile = tempfile.mkdtemp(prefix="velmora-chromium.")
    try:
        run = subprocess.run([chromium, *chromium_args(profile), "--dump-dom", "about:blank"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             errors="replace", timeout=120)
    except subprocess.TimeoutExpired:
        return f"{chromium} did not load about:blank within 120 s"
    except OSError as e:
        return f"{chromium} cannot be run: {e.strerror}"
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    if run.returncode == 0 and "<html" in run.stdout:
        return None
    lines = [line.strip() for line in run.stderr.splitlines() if line.strip()]
    fatal = [line for line in lines if re.match(r"^\[[^\]]*:(FATAL|ERROR):", line)]
    reason = (fatal or lines or [f"exit status {run.returncode}, nothing on standard error"])[0]
    reason = LOG_PREFIX.sub("", reason)
    if reason.startswith("No usable sandbox!") and not os.path.exists(SANDBOX_HELPER):
        # The rest of that message points at Chromium's developer docs and at
        # --no-sandbox; what a Debian user needs is the package.
        return ("No usable sandbox! The kernel refuses it user namespaces here (a container, a chroot "
                f"or a hardened kernel), and its setuid helper {SANDBOX_HELPER} is missing: install "
                "Debian's chromium-sandbox (scripts/setup.sh test does)")
    return reason


class Browser:
    """One headless Chromium with a fresh profile, and what a test must see
    of it: the network and page events and the console's errors."""

    def __init__(self, size="desktop", script=True):
        self.profile = tempfile.mkdtemp(prefix="velmora-chromium.")
        options = webdriver.ChromeOptions()
        options.binary_location = find_program("CHROMIUM_PATH", "chromium", "chromium")
        for arg in chromium_args(self.profile):
            options.add_argument(arg)
        # Emulated by chromedriver itself, so that its clicks land where the page is.
        if SIZES[size].get("mobile"):
            options.add_experimental_option("mobileEmulation", {"deviceMetrics": SIZES[size]})
        else:
            options.add_argument("--window-size={width},{height}".format(**SIZES[size]))
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        options.set_capability("unhandledPromptBehavior", "ignore")
        service = Service(find_program("CHROMEDRIVER_PATH", "chromedriver", "chromium-driver"))
        try:
            self.driver = webdriver.Chrome(service=service, options=options)
        except Exception:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise
        self.driver.set_page_load_timeout(30)
        self.driver.set_script_timeout(30)
        self.cdp("Page.addScriptToEvaluateOnNewDocument", {"source": INIT_SCRIPT})
        if not script:
            self.cdp("Emulation.setScriptExecutionDisabled", {"value": True})
        self.events = []

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def cdp(self, method, params=None):
        return self.driver.execute_cdp_cmd(method, params or {})

    def js(self, source, *args):
        return self.driver.execute_script(source, *args)

    def watch(self):
        """Forgets what happened so far: what is seen next starts here."""
        self.driver.get_log("browser")
        self.driver.get_log("performance")
        self.events = []

    def collect(self):
        """The page and network events since `watch`, in order."""
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            self.events.append((message["method"], message.get("params", {})))
        return self.events

    def console_errors(self):
        """Console errors, uncaught exceptions and failed loads since the last call."""
        return [e["message"] for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]

    def of(self, method):
        return [params for m, params in self.collect() if m == method]

    def failed_requests(self):
        urls = {p["requestId"]: p["request"]["url"] for p in self.of("Network.requestWillBeSent")}
        return [f"{urls.get(p['requestId'], '?')}: {p['errorText']}" for p in self.of("Network.loadingFailed")]

    def wait_network_idle(self, quiet=0.5, limit=20):
        """Returns once no request has been open for `quiet` seconds."""
        deadline = time.monotonic() + limit
        open_requests, seen, quiet_since = {}, 0, time.monotonic()
        while time.monotonic() < deadline:
            events = self.collect()
            for method, params in events[seen:]:
                # Only the web's: some builds load parts of the browser's own
                # new tab page (chrome-untrusted://) and never finish them.
                if method == "Network.requestWillBeSent" and params["request"]["url"].startswith("http"):
                    open_requests[params["requestId"]] = params["request"]["url"]
                elif method in ("Network.loadingFinished", "Network.loadingFailed"):
                    open_requests.pop(params["requestId"], None)
            if len(events) > seen or open_requests:
                quiet_since = time.monotonic()
            seen = len(events)
            if time.monotonic() - quiet_since >= quiet:
                return
            time.sleep(0.05)
        raise TimeoutException(f"requests still open after {limit}s: {sorted(open_requests.values())}; "
                               f"last events: {[m for m, _ in self.events[-5:]]}")

    def click(self, selector):
        """A real click on the element. It is scrolled into view at once first:
        the site scrolls smoothly, and a click during the scroll misses."""
        element = self.driver.find_element(By.CSS_SELECTOR, selector)
        self.js("arguments[0].scrollIntoView({block: 'center', behavior: 'instant'})", element)
        element.click()

    def wait_for(self, selector, limit=10):
        return WebDriverWait(self.driver, limit).until(lambda d: d.find_elements(By.CSS_SELECTOR, selector))[0]

    def fonts_ready(self):
        self.driver.execute_async_script("document.fonts.ready.then(() => arguments[0]())")

    def finish_animations(self):
        # Finite animations (the confirmation fades in) are run to their end.
        self.js("for (const a of document.getAnimations()) { try { a.finish(); } catch (e) {} }")

    def open_dialog(self):
        """The text of a real dialog that is open (it is dismissed), else None."""
        try:
            alert = self.driver.switch_to.alert
            text = alert.text
            alert.dismiss()
            return text
        except NoAlertPresentException:
            return None

    def screenshot(self, name, clip=None):
        """Saves the whole page, or the `clip` of it, to artifacts/`name`."""
        if clip is None:
            size = self.cdp("Page.getLayoutMetrics")["cssContentSize"]
            clip = {"x": 0, "y": 0, "width": size["width"], "height": size["height"]}
        shot = self.cdp("Page.captureScreenshot",
                        {"format": "png", "captureBeyondViewport": True, "clip": {**clip, "scale": 1}})
        with open(os.path.join(ARTIFACTS, name), "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    def element_clip(self, selector):
        return self.js("""
            const r = document.querySelector(arguments[0]).getBoundingClientRect();
            return {x: r.left + scrollX, y: r.top + scrollY, width: r.width, height: r.height};""", selector)

    def overflow(self):
        """How many CSS pixels the page sticks out sideways."""
        return self.js("return document.documentElement.scrollWidth - window.innerWidth")


@contextlib.contextmanager
def opened(size, script=True):
    b = Browser(size, script)
    try:
        yield b
    finally:
        b.close()


def setUpModule():
    os.makedirs(ARTIFACTS, exist_ok=True)


class WithScript(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.b = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.b.close()

    def test_home_page_assets_and_console(self):
        """200, every asset answered with its media type, fonts usable, no console error."""
        with opened("desktop") as b:  # an empty cache: every asset is fetched
            b.watch()
            b.driver.get(f"{BASE}/")
            # Both faces must decode: a font served with wrong bytes ends in "error".
            fonts = b.driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                (async () => {
                  await document.fonts.load('400 16px "Inter"');
                  await document.fonts.load('600 16px "Inter"');
                  await document.fonts.ready;
                  return [...document.fonts].map((f) => `${f.family} ${f.weight} ${f.status}`);
                })().then(done, (e) => done([String(e)]));""")
            b.wait_network_idle()
            self.assertEqual(sorted(f.replace('"', "") for f in fonts), ["Inter 400 loaded", "Inter 600 loaded"])

            responses = [p["response"] for p in b.of("Network.responseReceived")]
            main = [r for r in responses if r["url"] == f"{BASE}/"]
            self.assertEqual(len(main), 1, "the page itself")
            self.assertEqual(main[0]["status"], 200)
            self.assertEqual(headers_of(main[0]).get("content-type"), "text/html; charset=utf-8")

            kinds = set()
            for r in responses:
                url = urllib.parse.urlsplit(r["url"])
                if f"{url.scheme}://{url.netloc}" != BASE or url.path == "/":
                    continue
                ext = os.path.splitext(url.path)[1]
                kinds.add(ext)
                self.assertEqual(r["status"], 200, f"status of {url.path}")
                self.assertIn(ext, MEDIA_TYPES, f"unexpected asset {url.path}")
                self.assertEqual(headers_of(r).get("content-type"), MEDIA_TYPES[ext], f"media type of {url.path}")
            # The page must actually have asked for each kind, or the loop above proves nothing.
            self.assertEqual(sorted(kinds), sorted(MEDIA_TYPES))
            self.assertEqual(b.console_errors(), [])
            self.assertEqual(b.failed_requests(), [])

    def test_screenshots(self):
        """The home page and the confirmation in place, at desktop and phone widths."""
        for name in SIZES:
            with self.subTest(name), opened(name) as b:
                b.driver.get(f"{BASE}/")
                b.wait_network_idle()
                b.fonts_ready()
                b.screenshot(f"home-{name}.png")
                # Nothing may stick out sideways on a narrow screen.
                self.assertLessEqual(b.overflow(), 0, f"{name}: page wider than the viewport")

                b.driver.find_element(By.ID, "email").send_keys("screenshot@example.com")
                b.click("form[data-waitlist] button[type=submit]")
                b.wait_for("[data-waitlist-region] .confirmation")
                b.wait_network_idle()
                b.finish_animations()
                self.assertLessEqual(b.overflow(), 0, f"{name}: confirmation wider than the viewport")
                b.screenshot(f"confirmation-{name}.png", b.element_clip("#waitlist"))

    def test_sign_up_in_place(self):
        """With JavaScript the confirmation replaces the form, and the page stays."""
        b = self.b
        b.driver.get(f"{BASE}/")
        b.watch()
        address = "ada.lovelace+list@example.com"
        b.driver.find_element(By.ID, "email").send_keys(address)
        b.click("form[data-waitlist] button[type=submit]")
        b.wait_for("[data-waitlist-region] .confirmation")

        posts = [p for p in b.of("Network.requestWillBeSent") if p["request"]["url"] == f"{BASE}/partials/waitlist"]
        self.assertEqual([(p["request"]["method"], p["type"]) for p in posts], [("POST", "Fetch")])
        self.assertEqual(b.driver.current_url, f"{BASE}/")
        navigations = [p for p in b.of("Page.frameNavigated") if not p["frame"].get("parentId")]
        self.assertEqual(navigations, [], "the page navigated")
        self.assertEqual(b.js("return document.querySelectorAll('form[data-waitlist]').length"), 0,
                         "the form is still there")
        got = b.js("""
            const s = document.querySelector("[data-waitlist-region] .confirmation");
            return [s.querySelector("strong").textContent, s.getAttribute("data-email"),
                    document.activeElement === s.querySelector("h2"),
                    document.querySelectorAll("link[rel=stylesheet]").length, document.title];""")
        self.assertEqual(got[:3], [address, address, True])
        # Only the section comes in: the page keeps its one stylesheet and its title.
        self.assertEqual(got[3], 1)
        self.assertIn("Velmora", got[4])
        self.assertEqual(b.console_errors(), [])

    def test_failed_sign_up_keeps_the_form(self):
        """An answer without a confirmation shows the error and gives the focus back."""
        b = self.b
        # Sent elsewhere, the same form meets a refusal, and a page that is
        # HTML but holds no confirmation.
        for action in ("/partials/nowhere", "/"):
            with self.subTest(action):
                b.driver.get(f"{BASE}/")
                b.js("document.querySelector('form[data-waitlist]').action = arguments[0]", action)
                b.driver.find_element(By.ID, "email").send_keys("lost@example.com")
                b.click("form[data-waitlist] button[type=submit]")
                WebDriverWait(b.driver, 10).until(
                    lambda d: d.find_element(By.CSS_SELECTOR, "[data-waitlist-error]").is_displayed())
                got = b.js("""
                    const form = document.querySelector("form[data-waitlist]");
                    return [document.activeElement.id, form.querySelector("button").disabled,
                            form.hasAttribute("aria-busy"), document.querySelectorAll(".confirmation").length];""")
                self.assertEqual(got, ["email", False, False, 0])
                b.console_errors()  # the refusal is logged as a failed load, as it should be

    def test_payloads_shown_as_text(self):
        """Markup and script in the address are shown as text and run nothing."""
        ways = [
            ("in place, with the page script", sign_up_in_place, "[data-waitlist-region]"),
            ("as its own page", sign_up_as_page, "html"),
        ]
        b = self.b
        for how, sign_up, scope in ways:
            with self.subTest(how):
                # The shape a plain address gives is the shape every payload must give.
                sign_up(b, "plain@example.com")
                baseline = b.js(SHAPE_OF, scope)
                problems = []
                for name, payload in PAYLOADS:
                    b.watch()
                    try:
                        sign_up(b, payload)
                        problems += [f"{name} {json.dumps(payload)}: {p}"
                                     for p in confirmation_problems(b, payload, scope, baseline)]
                    except WebDriverException as e:
                        problems.append(f"{name} {json.dumps(payload)}: {e.msg}")
                        b.open_dialog()
                self.assertEqual(problems, [])


class WithoutScript(unittest.TestCase):
    def test_sign_up_is_a_page_of_its_own(self):
        """The form posts and the confirmation is a complete, styled page at both widths."""
        for name in SIZES:
            with self.subTest(name), opened(name, script=False) as b:
                b.driver.get(f"{BASE}/")
                b.watch()
                address = f"no-script-{name}@example.com"
                # The button on the desktop, the keyboard's Enter on the phone: an
                # emulated tap with scripting off never returns from chromedriver.
                if name == "phone":
                    b.driver.find_element(By.ID, "email").send_keys(address + Keys.ENTER)
                else:
                    b.driver.find_element(By.ID, "email").send_keys(address)
                    b.click("form[data-waitlist] button[type=submit]")
                WebDriverWait(b.driver, 10).until(lambda d: d.current_url == f"{BASE}/partials/waitlist")
                b.wait_for(".confirmation")
                b.wait_network_idle()

                posts = [p for p in b.of("Network.requestWillBeSent")
                         if p["request"]["url"] == f"{BASE}/partials/waitlist"]
                self.assertEqual([(p["request"]["method"], p["type"]) for p in posts], [("POST", "Document")])
                answers = [p["response"] for p in b.of("Network.responseReceived")
                           if p["response"]["url"] == f"{BASE}/partials/waitlist"]
                self.assertEqual([a["status"] for a in answers], [200])
                got = b.js("""
                    const s = document.querySelector(".confirmation");
                    const r = s.getBoundingClientRect();
                    const viewport = document.querySelector("meta[name=viewport]");
                    return {
                      text: s.querySelector("strong").textContent,
                      mode: document.compatMode,
                      title: document.title,
                      viewport: viewport && viewport.content,
                      width: window.innerWidth,
                      styled: [...document.styleSheets].some((sheet) => sheet.cssRules.length > 0),
                      inside: r.left >= 0 && r.right <= window.innerWidth,
                      font: getComputedStyle(s).fontFamily,
                    };""")
                self.assertEqual(got["text"], address)
                # A document type (no quirks mode), a title, and a viewport that
                # makes a phone lay the page out at its own width.
                self.assertEqual(got["mode"], "CSS1Compat")
                self.assertIn("Velmora", got["title"])
                self.assertEqual(got["viewport"], "width=device-width, initial-scale=1")
                self.assertEqual(got["width"], SIZES[name]["width"])
                self.assertTrue(got["styled"], "the confirmation page has no stylesheet")
                self.assertIn("Inter", got["font"])
                self.assertTrue(got["inside"], "the confirmation sticks out of the viewport")
                self.assertLessEqual(b.overflow(), 0, f"{name}: page wider than the viewport")
                self.assertEqual(b.console_errors(), [])
                self.assertEqual(b.failed_requests(), [])
                b.fonts_ready()
                b.finish_animations()
                b.screenshot(f"noscript-confirmation-{name}.png")


# Addresses that would run script or change the markup if printed unescaped,
# in element text or in the data-email attribute of the confirmation.
PAYLOADS = [
    ("tag injection", "<img src=x onerror=alert(1)>"),
    ("tag injection calling back", '"><img src=x onerror=pwn("img")>'),
    ("svg onload", "<svg onload=alert(1)>"),
    ("double-quote attribute break", '" onmouseover="alert(1)'),
    ("single-quote attribute break", "' onfocus='alert(1)' autofocus='"),
    ("unquoted attribute break", "x onmouseover=alert(1) x="),
    ("javascript: URL", "javascript:alert(1)"),
    ("link with javascript: URL", '<a href="javascript:alert(1)">click</a>'),
    ("closing script", "</script><script>alert(1)</script>"),
    ("closing style", '</style><script>pwn("style")</script>'),
    ("iframe srcdoc", '<iframe srcdoc="<script>parent.pwn(1)</script>"></iframe>'),
    ("named entities", "&lt;script&gt;alert(1)&lt;/script&gt;"),
    ("numeric entities", "&#x3C;img src=x onerror=alert(1)&#x3E;&#60;"),
    ("ampersand and quote entities", "&quot; onmouseover=&quot;alert(1)&amp;"),
    ("comment and CDATA", "<!-- --><![CDATA[<script>alert(1)</script>]]>"),
    ("template expression", "{{.Email}}${alert(1)}"),
    ("NUL", "a\u0000<script>alert(1)</script>\u0000b"),
]


def shown(payload):
    # The HTML parser turns NUL into U+FFFD wherever it stands, so that is what
    # a faithful rendering shows for it.
    return payload.replace("\u0000", "\ufffd")


def headers_of(response):
    return {k.lower(): v for k, v in response["headers"].items()}


# Tag and attribute names of an element and everything below it: any change
# means a payload added markup.
SHAPE_OF = """
const root = document.querySelector(arguments[0]);
return [root, ...root.querySelectorAll("*")].map(
  (e) => `${e.tagName}[${[...e.attributes].map((a) => a.name).sort().join(",")}]`);
"""


def confirmation_problems(b, payload, scope, baseline):
    """What is wrong with the confirmation on the page for the payload (an
    empty list when nothing is); `scope` selects the element whose shape must
    match the baseline."""
    # Give handlers that could fire (image errors, focus, hover) their chance.
    b.wait_network_idle()
    try:
        ActionChains(b.driver).move_to_element(b.driver.find_element(By.CSS_SELECTOR, ".confirmation strong")).perform()
    except WebDriverException:
        pass
    time.sleep(0.1)
    problems = []
    dialog = b.open_dialog()
    if dialog is not None:
        problems.append(f"dialog opened: {dialog}")
    got = b.js("""
        const section = document.querySelector(".confirmation");
        const strong = section && section.querySelector("strong");
        return {
          text: strong && strong.textContent,
          attr: section && section.getAttribute("data-email"),
          pwned: window.__pwned,
          dialogs: window.__dialogs,
          scripts: document.querySelectorAll("script:not([src])").length,
        };""")
    shape = b.js(SHAPE_OF, scope)
    # Every way the payload could have got through, reported together.
    if got["text"] != shown(payload):
        problems.append(f"element text is {json.dumps(got['text'])}")
    if got["attr"] != shown(payload):
        problems.append(f"data-email is {json.dumps(got['attr'])}")
    if shape != baseline:
        problems.append(f"markup changed: {' '.join(shape)}")
    if got["pwned"]:
        problems.append(f"script ran: {got['pwned']}")
    if got["dialogs"]:
        problems.append(f"dialog: {got['dialogs']}")
    if got["scripts"]:
        problems.append(f"{got['scripts']} inline script element(s)")
    errors = b.console_errors()
    if errors:
        problems.append(f"console error: {errors}")
    return problems


def sign_up_in_place(b, address):
    """Submits the home page's form with `address` through the page's own
    script. The value is set from script because the email input would refuse it."""
    b.driver.get(f"{BASE}/")
    b.js("""
        const form = document.querySelector("form[data-waitlist]");
        form.noValidate = true;
        form.querySelector("input[name=email]").value = arguments[0];""", address)
    b.click("form[data-waitlist] button[type=submit]")
    b.wait_for("[data-waitlist-region] .confirmation")


def sign_up_as_page(b, address):
    """Posts `address` with an ordinary form submission, so the browser loads
    the confirmation as a document of its own, with scripts enabled."""
    b.driver.get(f"{BASE}/")
    b.js("""
        const form = document.createElement("form");
        form.method = "post";
        form.action = "/partials/waitlist";
        const input = document.createElement("input");
        input.name = "email";
        input.value = arguments[0];
        form.append(input);
        document.body.append(form);
        form.submit();""", address)
    WebDriverWait(b.driver, 10).until(lambda d: d.current_url == f"{BASE}/partials/waitlist")
    b.wait_for(".confirmation")


class DirectPost(unittest.TestCase):
    def test_payloads_come_back_escaped(self):
        """The same payloads through an HTTP client alone: the answer must hold
        no raw "<" in the element text and no raw quote in the attribute, the
        two characters that would let a payload open a tag or leave the attribute."""
        for name, payload in PAYLOADS:
            with self.subTest(name):
                body = urllib.parse.urlencode({"email": payload}).encode()
                with urllib.request.urlopen(f"{BASE}/partials/waitlist", data=body, timeout=10) as r:
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.headers["Content-Type"], "text/html; charset=utf-8")
                    html = r.read().decode("utf-8")
                attr = re.findall(r'data-email="([^"]*)"', html)
                self.assertEqual(len(attr), 1, f'no single data-email="..." attribute in {html}')
                self.assertNotRegex(attr[0], "[\"\u0000]", "raw character in the attribute")
                strong = re.findall(r"<strong>(.*?)</strong>", html, re.S)
                self.assertEqual(len(strong), 1, f"no single <strong> element in {html}")
                self.assertNotRegex(strong[0], "[<\u0000]", "raw character in the element text")


if __name__ == "__main__":
    if sys.argv[1:] == ["--check-browser"]:
        # Run first by run.sh: a browser that cannot start would fail every
        # test with the same unhelpful error, so say why once, and stop.
        problem = chromium_start_problem()
        if problem:
            print(f"browser test: Chromium cannot start: {problem}", file=sys.stderr)
        sys.exit(1 if problem else 0)
    unittest.main(verbosity=2)
