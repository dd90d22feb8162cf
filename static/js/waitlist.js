// Sends the waiting-list form in the background and shows the server's
// confirmation where the form was. The answer is a small page of its own:
// without this script (or without fetch) the form posts normally and the
// browser shows that page; with it, only its confirmation section is taken.
(function () {
  "use strict";

  var TIMEOUT_MS = 15000;
  var FAILURE_TEXT =
    "Sorry, we couldn\u2019t add you just now. Please try again in a moment.";

  if (!window.fetch || !window.FormData || !window.URLSearchParams || !window.DOMParser) {
    return;
  }

  // The confirmation section of the answer, made part of this document; null
  // when the answer holds none. The parsed page is inert (its scripts never
  // run, its images never load) and its head is left behind: this page has
  // its own title and stylesheet.
  function parseConfirmation(html) {
    var page = new DOMParser().parseFromString(html, "text/html");
    var section = page.querySelector("body .confirmation");
    return section ? document.importNode(section, true) : null;
  }

  function enhance(form) {
    var region = form.closest("[data-waitlist-region]") || form.parentNode;
    var button = form.querySelector("button[type=submit], button:not([type])");
    var input = form.querySelector("input[name=email]");
    var errorBox = form.querySelector("[data-waitlist-error]");
    var idleLabel = button ? button.textContent : "";
    var busy = false;

    function setBusy(on) {
      busy = on;
      if (on) {
        form.setAttribute("aria-busy", "true");
      } else {
        form.removeAttribute("aria-busy");
      }
      if (button) {
        button.disabled = on;
        button.textContent = on ? "Sending\u2026" : idleLabel;
      }
    }

    function showError(text) {
      if (!errorBox) {
        errorBox = document.createElement("p");
        errorBox.className = "form-error";
        form.appendChild(errorBox);
      }
      errorBox.textContent = text;
      errorBox.hidden = !text;
    }

    function showConfirmation(confirmation) {
      region.textContent = "";
      region.appendChild(confirmation);
      var heading = region.querySelector("h1, h2, h3");
      if (heading) {
        if (!heading.hasAttribute("tabindex")) {
          heading.setAttribute("tabindex", "-1");
        }
        heading.focus();
      }
    }

    form.addEventListener("submit", function (event) {
      event.preventDefault();
      if (busy) {
        return;
      }
      showError("");
      setBusy(true);

      var controller = window.AbortController ? new AbortController() : null;
      var timer = controller
        ? setTimeout(function () {
            controller.abort();
          }, TIMEOUT_MS)
        : 0;

      fetch(form.action, {
        method: "POST",
        headers: {
          "Content-Type": "application/x-www-form-urlencoded;charset=UTF-8",
          Accept: "text/html",
        },
        body: new URLSearchParams(new FormData(form)).toString(),
        credentials: "same-origin",
        signal: controller ? controller.signal : undefined,
      })
        .then(function (response) {
          var type = response.headers.get("Content-Type") || "";
          if (!response.ok || type.indexOf("text/html") === -1) {
            throw new Error("unexpected answer " + response.status);
          }
          return response.text();
        })
        .then(function (html) {
          // A failed render still answers 200, with an empty or cut-off body.
          var confirmation = parseConfirmation(html);
          if (!confirmation) {
            throw new Error("no confirmation in the answer");
          }
          clearTimeout(timer);
          showConfirmation(confirmation);
        })
        .catch(function () {
          clearTimeout(timer);
          setBusy(false);
          showError(FAILURE_TEXT);
          if (input) {
            input.focus();
          }
        });
    });
  }

  function init() {
    var forms = document.querySelectorAll("form[data-waitlist]");
    for (var i = 0; i < forms.length; i++) {
      enhance(forms[i]);
    }
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", init);
  } else {
    init();
  }
})();
